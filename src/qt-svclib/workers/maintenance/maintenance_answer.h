#pragma once
// The server's maintenance configuration answer, read for what the worker
// uses of it.
//
// The answer is one window: a handful of members the window reader looks
// at. Built whole, a document of many small values costs about 16 bytes per
// value and more (24 times its size for an answer of 1 MiB of small
// numbers); read here, it costs what the members the worker reads hold.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace Corvanta::Common::MaintenanceMode {

// Texts held packed in one buffer, in order: each costs its bytes and one
// or two more, never a value of its own.
class PackedTexts {
public:
    void add(const std::string& text);
    std::size_t size() const { return count_; }
    // Calls `each` with every text, in the order added.
    template <class Each>
    void forEach(Each each) const
    {
        std::string text;
        for (std::size_t at = 0; at < bytes_.size();) {
            std::size_t length = 0;
            for (int shift = 0;; shift += 7) {
                const auto byte = static_cast<unsigned char>(bytes_[at++]);
                length |= static_cast<std::size_t>(byte & 0x7F) << shift;
                if (byte < 0x80)
                    break;
            }
            text.assign(bytes_, at, length);
            at += length;
            each(text);
        }
    }

private:
    std::string bytes_;
    std::size_t count_ = 0;
};

// The answer as the worker reads it.
struct MaintenanceAnswer {
    nlohmann::json document;
    // The elements of "disabledOptions" that are no option name, in order
    // (each is warned of when the window is read).
    PackedTexts unknownOptions;
};

// The answer, without building what the worker would never look at:
//  - an answer that is not an object: a value of the same JSON type, empty
//    (the worker only asks whether it is an object);
//  - an object: only its members "resultCode", "type", "uid", "uuid",
//    "action", "creationTime", "startTime", "endTime", "disabledOptions",
//    "enabled" and "synchronized" (the last of a name given twice, as the
//    document reader keeps it); such a member whose value is an object or
//    an array is an empty one of that kind, but for "disabledOptions",
//    which holds each option name it names once (a repeat sets no other
//    bit); its texts that are no option name are in `unknownOptions`, its
//    other elements are no option and are dropped;
//  - a malformed, too deeply nested or too large answer: a discarded value,
//    its refusal logged as every document reader logs it ("{what} refused
//    (...)", once per distinct text).
// Whatever the answer, the window read from `document` is the one read from
// the whole document (the other members are never read; an object left
// empty here is completed by the deprecated-form conversion before it is
// read, as a whole one would be).
MaintenanceAnswer readMaintenanceAnswer(std::string_view text, std::string_view what);

// At most `bytes` of the compact text of `value`, cut with the log's own
// marker: a document logged for diagnosis stays a bounded line whatever
// the server sent.
std::string jsonExcerpt(const nlohmann::json& value, std::size_t bytes);

} // namespace Corvanta::Common::MaintenanceMode
