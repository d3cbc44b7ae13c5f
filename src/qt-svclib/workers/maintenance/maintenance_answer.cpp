#include "qt-svclib/workers/maintenance/maintenance_answer.h"

#include "agent-common/json_document.h"
#include "logging/vr_log.h"
#include "qt-svclib/maintenance_mode/mm_json_utils.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <streambuf>
#include <vector>

namespace Corvanta::Common::MaintenanceMode {

namespace {

using nlohmann::json;

// The members the window reader and the worker look at.
constexpr std::array<const char*, 11> kReadMembers = {"resultCode", "type",      "uid",     "uuid",
                                                      "action",     "creationTime", "startTime", "endTime",
                                                      "disabledOptions", "enabled", "synchronized"};
constexpr char kOptions[] = "disabledOptions";

bool readMember(const std::string& key)
{
    return std::any_of(kReadMembers.begin(), kReadMembers.end(), [&key](const char* m) { return key == m; });
}

// Builds the answer's value as the header says, from the parser's events.
class AnswerReader : public json::json_sax_t {
public:
    AnswerReader()
    {
        // Every name the option reader takes ("NONE" adds nothing, and is
        // taken all the same).
        known_ = maintenanceOptionsToJson(static_cast<MaintenanceFlags>(0xFFFF));
        known_.emplace_back("NONE");
        kept_.assign(known_.size(), false);
    }

    MaintenanceAnswer take() { return {std::move(root_), std::move(unknown_)}; }

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool binary(binary_t&) override { return scalar(json(json::value_t::binary)); }
    bool string(string_t& v) override
    {
        if (depth_ == 2 && inOptions_) {
            option(v);
            return true;
        }
        if (depth_ == 0)
            return scalar(json(json::value_t::string));
        if (depth_ == 1 && !member_.empty())
            return scalar(json(std::move(v)));
        return true;
    }
    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override
    {
        if (depth_ == 1 && rootIsObject_) {
            member_ = readMember(k) ? std::move(k) : std::string();
            if (member_ == kOptions) {
                // A later "disabledOptions" replaces the earlier one whole.
                std::fill(kept_.begin(), kept_.end(), false);
                unknown_ = PackedTexts();
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value that is no container: the root, or a member of the root the
    // worker reads (the last one given of a name replaces the earlier).
    bool scalar(json value)
    {
        if (depth_ == 0) {
            root_ = std::move(value);
        } else if (depth_ == 1 && !member_.empty()) {
            root_[member_] = std::move(value);
            member_.clear();
        }
        return true;
    }

    bool open(json::value_t kind)
    {
        if (depth_ == 0) {
            root_ = json(kind);
            rootIsObject_ = kind == json::value_t::object;
        } else if (depth_ == 1 && !member_.empty()) {
            root_[member_] = json(kind);
            inOptions_ = kind == json::value_t::array && member_ == kOptions;
            member_.clear();
        }
        ++depth_;
        return true;
    }

    bool close()
    {
        --depth_;
        if (depth_ == 1)
            inOptions_ = false;
        return true;
    }

    void option(string_t& name)
    {
        const auto at = std::find(known_.begin(), known_.end(), name);
        if (at == known_.end()) {
            unknown_.add(name);
            return;
        }
        auto seen = kept_.begin() + (at - known_.begin());
        if (*seen)
            return;
        *seen = true;
        root_[kOptions].push_back(json(std::move(name)));
    }

    json root_;
    bool rootIsObject_ = false;
    std::size_t depth_ = 0;
    std::string member_; // the root member whose value comes next, when it is read
    bool inOptions_ = false;
    std::vector<std::string> known_;
    std::vector<bool> kept_;
    PackedTexts unknown_;
};

// Keeps the first `limit` bytes written to it and counts on past them.
class BoundedText : public std::streambuf {
public:
    explicit BoundedText(std::size_t limit) : limit_(limit) {}
    std::string text;
    bool cut = false;

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        const std::size_t room = limit_ - std::min(limit_, text.size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        text.append(s, take);
        if (take < static_cast<std::size_t>(n))
            cut = true;
        return n;
    }

private:
    std::size_t limit_;
};

// Drops a UTF-8 sequence the cut left incomplete at the end of `text`.
void endOnWholeSequence(std::string& text)
{
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && text.size() - start < 3)
        --start;
    if (start == 0)
        return;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (text.size() - (start - 1) < length)
        text.resize(start - 1);
}

} // namespace

void PackedTexts::add(const std::string& text)
{
    std::size_t length = text.size();
    do {
        const auto low = static_cast<char>(length & 0x7F);
        length >>= 7;
        bytes_.push_back(length ? static_cast<char>(low | 0x80) : low);
    } while (length);
    bytes_.append(text);
    ++count_;
}

MaintenanceAnswer readMaintenanceAnswer(std::string_view text, std::string_view what)
{
    AnswerReader reader;
    if (!readJsonEvents(text, what, reader))
        return {json(json::value_t::discarded), {}};
    return reader.take();
}

std::string jsonExcerpt(const json& value, std::size_t bytes)
{
    BoundedText out(bytes);
    {
        std::ostream stream(&out);
        try {
            stream << value;
        } catch (const json::exception&) {
            // What was written stands: it is an excerpt.
        }
    }
    if (!out.cut)
        return std::move(out.text);
    endOnWholeSequence(out.text);
    return out.text + vrlog_detail::kTruncatedMarker;
}

} // namespace Corvanta::Common::MaintenanceMode
