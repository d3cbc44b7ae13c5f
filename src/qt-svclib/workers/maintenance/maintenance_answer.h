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

// The answer as the window reader and the worker see it, without building
// what they would never look at:
//  - an answer that is not an object: a value of the same JSON type, empty
//    (the worker only asks whether it is an object);
//  - an object: only its members "resultCode", "type", "uid", "uuid",
//    "action", "creationTime", "startTime", "endTime", "disabledOptions",
//    "enabled" and "synchronized" (the last of a name given twice, as the
//    document reader keeps it); such a member whose value is an object or
//    an array is an empty one of that kind, but for "disabledOptions",
//    which keeps its strings in order: every name the reader does not
//    know (each is warned of), and each known option name once (a repeat
//    sets no other bit). Its other elements are no option and are dropped;
//  - a malformed, too deeply nested or too large answer: a discarded value,
//    its refusal logged as every document reader logs it ("{what} refused
//    (...)", once per distinct text).
// Whatever the answer, the window read from this value is the one read from
// the whole document (the other members are never read; an object left
// empty here is completed by the deprecated-form conversion before it is
// read, as a whole one would be).
nlohmann::json readMaintenanceAnswer(std::string_view text, std::string_view what);

// At most `bytes` of the compact text of `value`, cut with the log's own
// marker: a document logged for diagnosis stays a bounded line whatever
// the server sent.
std::string jsonExcerpt(const nlohmann::json& value, std::size_t bytes);

} // namespace Corvanta::Common::MaintenanceMode
