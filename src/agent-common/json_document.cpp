#include "agent-common/json_document.h"

#include "agent-common/private_files.h"

#include <nlohmann/json.hpp>

#include "logging/vr_log.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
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
};

KeyScan scanKeys(const QByteArray& text)
{
    KeyScan scan;
    // One entry per open container: for an object, the keys seen so far and
    // whether the next string is a key.
    struct Level {
        bool object = false;
        bool expectKey = false;
        std::set<std::string_view> keys;
    };
    std::vector<Level> levels;
    const char* const data = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        switch (c) {
        case '{':
        case '[':
            levels.push_back(Level{c == '{', c == '{', {}});
            if (levels.size() > kQtMaximumNesting) {
                scan.tooDeepAt = i + 1;
                return scan;
            }
            break;
        case '}':
        case ']':
            if (!levels.empty())
                levels.pop_back();
            break;
        case ',':
            if (!levels.empty() && levels.back().object)
                levels.back().expectKey = true;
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
            if (escaped || !level.keys.insert(key).second)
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
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &noting))
        return true;
    if (!noting.reason().empty())
        logRefusal(text, what, noting.reason().c_str());
    return false;
}

bool mayRepeatObjectKey(const QByteArray& text)
{
    return scanKeys(text).mayRepeat;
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
    const KeyScan scan = scanKeys(text);
    if (scan.tooDeepAt >= 0) {
        if (error) {
            error->error = QJsonParseError::DeepNesting;
            error->offset = scan.tooDeepAt;
        }
        return QJsonDocument();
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
