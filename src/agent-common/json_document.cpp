#include "agent-common/json_document.h"

#include "agent-common/private_files.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "logging/vr_log.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Corvanta::Common {
namespace {

// Qt refuses deeper documents too (after it may have deduplicated objects
// before the point); the refusal is told here instead, also because the
// writer of the other path recurses.
constexpr std::size_t kQtMaximumNesting = kMaximumJsonNesting;

struct KeyScan {
    bool mayRepeat = false;
    int tooDeepAt = -1; // offset Qt names for a document nested too deeply
    // Members whose name holds an escape of an unpaired surrogate: the byte
    // ranges that leave each out of the text (its name, value and one
    // separating comma), in order and apart; and their names as written.
    std::vector<std::pair<int, int>> cuts;
    std::vector<std::string_view> unreadableNames; // the first kNamedNames
    std::size_t unnamed = 0;                       // and how many more
};

constexpr std::size_t kNamedNames = 10;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of the "\uXXXX" escape at name[i] (i at the backslash),
// or -1 when there is none there.
int escapedUnit(std::string_view name, std::size_t i)
{
    if (i + 6 > name.size())
        return -1;
    if (name[i] != '\\' || name[i + 1] != 'u')
        return -1;
    int unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int d = hexDigit(name[k]);
        if (d < 0)
            return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

// Whether a name as written (between its quotes) holds an escape of a
// surrogate that no escape of the other half pairs with. Qt keeps such a
// unit; no UTF-8 writer, nlohmann-json's reader or settings key can.
bool holdsUnpairedSurrogate(std::string_view name)
{
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\')
            continue;
        const int unit = escapedUnit(name, i);
        if (unit < 0) {
            ++i; // another escape: its character is no backslash
            continue;
        }
        i += 5;
        if (unit < 0xD800 || unit > 0xDFFF)
            continue;
        if (unit >= 0xDC00)
            return true; // a low half first
        const int next = escapedUnit(name, i + 1);
        if (next < 0xDC00 || next > 0xDFFF)
            return true;
        i += 6;
    }
    return false;
}

// The text of a name written with escapes (and no unpaired surrogate), as
// UTF-8: two names are one key exactly when these are equal, as Qt compares
// them. Nothing for an escape JSON does not have (Qt refuses the text).
std::optional<std::string> unescapedName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out += name[i];
            continue;
        }
        if (i + 1 >= name.size())
            return std::nullopt;
        const char e = name[i + 1];
        if (e == 'u') {
            const int unit = escapedUnit(name, i);
            if (unit < 0)
                return std::nullopt;
            i += 5;
            std::uint32_t cp = static_cast<std::uint32_t>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const int low = escapedUnit(name, i + 1);
                if (low < 0xDC00 || low > 0xDFFF)
                    return std::nullopt;
                cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                     (static_cast<std::uint32_t>(low) - 0xDC00);
                i += 6;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return std::nullopt;
            }
            Corvanta::Common::Utf8::append(out, static_cast<char32_t>(cp));
            continue;
        }
        static constexpr std::string_view from = "\"\\/bfnrt";
        static constexpr std::string_view to = "\"\\/\b\f\n\r\t";
        const auto at = from.find(e);
        if (at == std::string_view::npos)
            return std::nullopt;
        out += to[at];
        ++i;
    }
    return out;
}

KeyScan scanKeys(std::string_view text)
{
    KeyScan scan;
    // One entry per open container: for an object, the keys seen so far and
    // whether the next string is a key.
    struct Level {
        bool object = false;
        bool expectKey = false;
        std::set<std::string_view> keys;
        // The unescaped text of names written with escapes, which `keys`
        // views.
        std::deque<std::string> unescaped;
        // Where a cut of the object's last member begins: at the comma after
        // the last member kept (just inside the brace when none is kept).
        int keptEnd = 0;
        // The quote of the name of the member being read when that member
        // is left out; -1 when it is kept.
        int cutFrom = -1;
    };
    // A cut covers the cuts inside it.
    const auto cut = [&scan](int from, int to) {
        while (!scan.cuts.empty() && scan.cuts.back().first >= from)
            scan.cuts.pop_back();
        scan.cuts.emplace_back(from, to);
    };
    std::vector<Level> levels;
    const char* const data = text.data();
    const int size = static_cast<int>(text.size());
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        switch (c) {
        case '{':
        case '[':
            levels.push_back(Level{c == '{', c == '{', {}, {}, i + 1, -1});
            if (levels.size() > kQtMaximumNesting) {
                scan.tooDeepAt = i + 1;
                return scan;
            }
            break;
        case '}':
        case ']':
            if (!levels.empty()) {
                // The last member left out: with the comma before it.
                if (levels.back().object && levels.back().cutFrom >= 0)
                    cut(levels.back().keptEnd, i);
                levels.pop_back();
            }
            break;
        case ',':
            if (!levels.empty() && levels.back().object) {
                Level& level = levels.back();
                level.expectKey = true;
                if (level.cutFrom >= 0)
                    cut(level.cutFrom, i + 1); // the member and its comma
                else
                    level.keptEnd = i;
                level.cutFrom = -1;
            }
            break;
        case '"': {
            const int start = i + 1;
            bool escaped = false;
            int end = start;
            while (end < size && data[end] != '"') {
                if (data[end] == '\\') {
                    escaped = true;
                    ++end;
                }
                ++end;
            }
            i = end;
            if (levels.empty() || !levels.back().object || !levels.back().expectKey)
                break;
            Level& level = levels.back();
            level.expectKey = false;
            // An escaped key may equal another one written differently.
            const std::string_view key(data + start, static_cast<std::size_t>(std::min(end, size) - start));
            if (escaped && holdsUnpairedSurrogate(key)) {
                level.cutFrom = start - 1;
                if (scan.unreadableNames.size() < kNamedNames)
                    scan.unreadableNames.push_back(key);
                else
                    ++scan.unnamed;
                break;
            }
            if (!escaped) {
                if (!level.keys.insert(key).second)
                    scan.mayRepeat = true;
                break;
            }
            // An escaped name is compared by its text: Qt is given a text
            // whose names are all distinct, which it reads without loss.
            std::optional<std::string> text = unescapedName(key);
            if (!text) {
                scan.mayRepeat = true; // the slow path tells the error
                break;
            }
            level.unescaped.push_back(std::move(*text));
            if (!level.keys.insert(level.unescaped.back()).second)
                scan.mayRepeat = true;
            break;
        }
        default:
            break;
        }
    }
    return scan;
}

// Offset just past the bracket that opens one container too many; -1 when
// the text stays within the bound.
long tooDeepOffset(std::string_view text)
{
    std::size_t depth = 0;
    const char* const data = text.data();
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        switch (data[i]) {
        case '{':
        case '[':
            if (++depth > kMaximumJsonNesting)
                return static_cast<long>(i + 1);
            break;
        case '}':
        case ']':
            if (depth > 0)
                --depth;
            break;
        case '"':
            for (++i; i < size && data[i] != '"'; ++i)
                if (data[i] == '\\')
                    ++i;
            break;
        default:
            break;
        }
    }
    return -1;
}

bool firstRefusal(std::string_view text, std::string_view what);

// The text without the cuts of a scan, and the lines that name them.
std::string keptOf(std::string_view text, const KeyScan& scan)
{
    // Told once per distinct text: the same answer read by more than one
    // reader (or fetched again) is not named again.
    if (firstRefusal(text, "members of no text")) {
        for (const std::string_view name : scan.unreadableNames)
            VRLOG_WARN("A member of a JSON document is left out: its name \"{}\" holds an unpaired surrogate",
                       textExcerpt(name, 200));
        if (scan.unnamed > 0)
            VRLOG_WARN("{} more members of that JSON document are left out for the same reason", scan.unnamed);
    }
    std::string kept;
    kept.reserve(text.size());
    std::size_t from = 0;
    for (const auto& [begin, end] : scan.cuts) {
        kept.append(text.data() + from, static_cast<std::size_t>(begin) - from);
        from = static_cast<std::size_t>(end);
    }
    kept.append(text.data() + from, text.size() - from);
    return kept;
}

// Whether the text holds an escape that may be half of a surrogate pair
// ("\uD800" to "\uDFFF"): only such a text can name a member no text
// names, and only it is scanned for them.
bool mayHoldSurrogateEscape(std::string_view text)
{
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
        if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D'))
            return true;
    }
    return false;
}

template <class Json>
Json parseChecked(std::string_view text, bool ignoreComments)
{
    if (text.size() > kMaximumJsonBytes)
        throw nlohmann::json::parse_error::create(
            101, kMaximumJsonBytes, "syntax error: a text larger than " + std::to_string(kMaximumJsonBytes) + " bytes",
            nullptr);
    const long at = tooDeepOffset(text);
    if (at >= 0)
        throw nlohmann::json::parse_error::create(
            101, static_cast<std::size_t>(at),
            "syntax error: containers nested deeper than " + std::to_string(kMaximumJsonNesting) + " levels",
            nullptr);
    if (const std::optional<std::string> kept = withoutUnreadableMembers(text))
        return Json::parse(kept->begin(), kept->end(), nullptr, true, ignoreComments);
    return Json::parse(text.begin(), text.end(), nullptr, true, ignoreComments);
}

// True the first time a refused text is seen (by a hash of it and the
// name of the document); the memory of texts seen is bounded.
bool firstRefusal(std::string_view text, std::string_view what)
{
    static std::mutex lock;
    static std::unordered_set<std::size_t> seen;
    const std::size_t key = std::hash<std::string_view>{}(text) * 31 + std::hash<std::string_view>{}(what);
    const std::lock_guard<std::mutex> guard(lock);
    if (seen.size() >= 4096)
        seen.clear();
    return seen.insert(key).second;
}

void logRefusal(std::string_view text, std::string_view what, const char* reason)
{
    if (firstRefusal(text, what))
        VRLOG_ERROR("{} refused ({} bytes): {}", what, text.size(), textExcerpt(reason));
}

template <class Json>
Json readChecked(std::string_view text, std::string_view what)
{
    try {
        return parseChecked<Json>(text, false);
    } catch (const nlohmann::json::exception& e) {
        logRefusal(text, what, e.what());
        return Json(nlohmann::json::value_t::discarded);
    }
}

// Hands every event on and keeps the parser's reason for a refusal (the
// same error the document reader throws for the same text).
class RefusalNoting : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RefusalNoting(nlohmann::json_sax<nlohmann::json>& to) : to_(to) {}
    bool null() override { return to_.null(); }
    bool boolean(bool v) override { return to_.boolean(v); }
    bool number_integer(number_integer_t v) override { return to_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return to_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override { return to_.number_float(v, s); }
    bool string(string_t& v) override { return to_.string(v); }
    bool binary(binary_t& v) override { return to_.binary(v); }
    bool start_object(std::size_t n) override { return to_.start_object(n); }
    bool key(string_t& v) override { return to_.key(v); }
    bool end_object() override { return to_.end_object(); }
    bool start_array(std::size_t n) override { return to_.start_array(n); }
    bool end_array() override { return to_.end_array(); }
    bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) override
    {
        reason_ = e.what();
        to_.parse_error(at, token, e);
        return false;
    }
    const std::string& reason() const { return reason_; }

private:
    nlohmann::json_sax<nlohmann::json>& to_;
    std::string reason_;
};

} // namespace

namespace {

// Where an excerpt stops: whole UTF-8 sequences only.
std::size_t cutAt(std::string_view text, std::size_t maximumBytes)
{
    if (text.size() <= maximumBytes)
        return text.size();
    std::size_t keep = maximumBytes;
    // A UTF-8 character has at most three continuation bytes.
    const std::size_t limit = keep >= 3 ? keep - 3 : 0;
    while (keep > limit && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        --keep;
    return keep;
}

struct ExcerptFull {};

// Takes the serialiser's output until the excerpt is full, then stops it.
class ExcerptOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    ExcerptOutput(std::string& text, std::size_t maximumBytes) : text_(text), maximumBytes_(maximumBytes) {}
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t length) override
    {
        // One byte past the bound tells that something was cut.
        const std::size_t room = maximumBytes_ + 1 - text_.size();
        text_.append(s, std::min(room, length));
        if (text_.size() > maximumBytes_)
            throw ExcerptFull{};
    }

private:
    std::string& text_;
    std::size_t maximumBytes_;
};

template <class Json>
std::string excerptOf(const Json& value, std::size_t maximumBytes)
{
    std::string text;
    try {
        nlohmann::detail::serializer<Json> writer(std::make_shared<ExcerptOutput>(text, maximumBytes), ' ',
                                                  nlohmann::json::error_handler_t::replace);
        writer.dump(value, false, false, 0);
        return text;
    } catch (const ExcerptFull&) {
        text.resize(cutAt(text, maximumBytes));
        return text + vrlog_detail::kTruncatedMarker;
    }
}

} // namespace

std::string jsonExcerpt(const nlohmann::json& value, std::size_t maximumBytes)
{
    return excerptOf(value, maximumBytes);
}

std::string jsonExcerpt(const nlohmann::ordered_json& value, std::size_t maximumBytes)
{
    return excerptOf(value, maximumBytes);
}

std::string textExcerpt(std::string_view text, std::size_t maximumBytes)
{
    if (text.size() <= maximumBytes)
        return std::string(text);
    return std::string(text.substr(0, cutAt(text, maximumBytes))) + vrlog_detail::kTruncatedMarker;
}

bool jsonNestsTooDeep(std::string_view text)
{
    return tooDeepOffset(text) >= 0;
}

nlohmann::json parseJson(std::string_view text, bool ignoreComments)
{
    return parseChecked<nlohmann::json>(text, ignoreComments);
}

nlohmann::ordered_json parseOrderedJson(std::string_view text)
{
    return parseChecked<nlohmann::ordered_json>(text, false);
}

nlohmann::json parseJson(std::istream& in)
{
    // Read only as far as one byte past the bound: a longer stream is
    // refused as its first bytes are, never read whole first.
    std::string text;
    char chunk[64 * 1024];
    while (text.size() <= kMaximumJsonBytes && in.read(chunk, sizeof chunk).gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    return parseJson(text);
}

nlohmann::json readJson(std::string_view text, std::string_view what)
{
    return readChecked<nlohmann::json>(text, what);
}

nlohmann::json parseJsonFile(const std::string& path, std::size_t maximumBytes)
{
    std::string text;
    std::string refusal;
    switch (readFileWithin(path, std::min(maximumBytes, kMaximumJsonBytes), text, &refusal)) {
    case FileRead::Read:
        return parseJson(text);
    case FileRead::Missing:
        refusal = path + " does not exist";
        break;
    case FileRead::Refused:
        break;
    }
    throw nlohmann::json::parse_error::create(101, 0, "syntax error: " + refusal, nullptr);
}

nlohmann::json readJsonFile(const std::string& path, std::string_view what, std::size_t maximumBytes, bool* missing)
{
    std::string text;
    std::string refusal;
    const FileRead read = readFileWithin(path, std::min(maximumBytes, kMaximumJsonBytes), text, &refusal);
    if (missing)
        *missing = read == FileRead::Missing;
    switch (read) {
    case FileRead::Read:
        return readJson(text, what);
    case FileRead::Missing:
        break;
    case FileRead::Refused:
        if (firstRefusal(refusal, what))
            VRLOG_ERROR("{} refused: {}", what, refusal);
        break;
    }
    return nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::ordered_json readOrderedJson(std::string_view text, std::string_view what)
{
    return readChecked<nlohmann::ordered_json>(text, what);
}

bool readJsonEvents(std::string_view text, std::string_view what, nlohmann::json_sax<nlohmann::json>& events)
{
    // The checks of the document reader, before any event.
    try {
        if (text.size() > kMaximumJsonBytes || tooDeepOffset(text) >= 0)
            parseChecked<nlohmann::json>(text, false);
    } catch (const nlohmann::json::exception& e) {
        logRefusal(text, what, e.what());
        return false;
    }
    RefusalNoting noting(events);
    const std::optional<std::string> kept = withoutUnreadableMembers(text);
    const std::string_view read = kept ? std::string_view(*kept) : text;
    if (nlohmann::json::sax_parse(read.begin(), read.end(), &noting))
        return true;
    if (!noting.reason().empty())
        logRefusal(text, what, noting.reason().c_str());
    return false;
}

bool mayRepeatObjectKey(const QByteArray& text)
{
    return scanKeys(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))).mayRepeat;
}

std::optional<std::string> withoutUnreadableMembers(std::string_view text)
{
    if (!mayHoldSurrogateEscape(text))
        return std::nullopt;
    const KeyScan scan = scanKeys(text);
    if (scan.tooDeepAt >= 0 || scan.cuts.empty())
        return std::nullopt;
    return keptOf(text, scan);
}

QJsonDocument parseJsonDocument(const QByteArray& text, QJsonParseError* error)
{
    if (static_cast<std::size_t>(text.size()) > kMaximumJsonBytes) {
        if (error) {
            error->error = QJsonParseError::DocumentTooLarge;
            error->offset = static_cast<int>(kMaximumJsonBytes);
        }
        return QJsonDocument();
    }
    const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
    KeyScan scan = scanKeys(view);
    if (scan.tooDeepAt >= 0) {
        if (error) {
            error->error = QJsonParseError::DeepNesting;
            error->offset = scan.tooDeepAt;
        }
        return QJsonDocument();
    }
    if (!scan.cuts.empty()) {
        // A member whose name is no text (an escape of an unpaired
        // surrogate) names nothing the agent can keep or look up: a server
        // id of such a name would reach its stores as another one's. That
        // member alone is left out, and the document is read without it.
        return parseJsonDocument(QByteArray::fromStdString(keptOf(view, scan)), error);
    }
    if (!scan.mayRepeat)
        return QJsonDocument::fromJson(text, error);
    try {
        const nlohmann::json document = nlohmann::json::parse(text.constData(), text.constData() + text.size());
        return QJsonDocument::fromJson(QByteArray::fromStdString(document.dump()), error);
    } catch (const nlohmann::json::exception& e) {
        // Qt would lose memory on this text too (its objects are deduplicated
        // before the error at the end is found): the error is told here. A
        // number too large for nlohmann-json is refused as well.
        if (error) {
            const auto* parseError = dynamic_cast<const nlohmann::json::parse_error*>(&e);
            const std::size_t at = parseError ? parseError->byte : static_cast<std::size_t>(text.size());
            error->error = at > static_cast<std::size_t>(text.size()) ? QJsonParseError::UnterminatedObject
                                                                      : QJsonParseError::IllegalValue;
            error->offset = static_cast<int>(std::min<std::size_t>(at, static_cast<std::size_t>(text.size())));
        }
        return QJsonDocument();
    }
}

} // namespace Corvanta::Common
