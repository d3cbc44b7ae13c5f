#include "agent-common/commonutils_text.h"

#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <QProcessEnvironment>
#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cmath>
#include <codecvt>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <istream>
#include <locale>
#include <locale.h>
#include <ostream>
#include <stdexcept>

namespace CommonUtils {

namespace {

constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kPreferredLocale = "en_US.utf8";
constexpr const char* kFallbackLocale = "C.UTF-8";

using Utf8Codec = std::wstring_convert<std::codecvt_utf8<wchar_t, 0x10FFFF>, wchar_t>;

// A UTF-8 locale object for the C library's conversions, made once. Used with
// uselocale() on the calling thread only, so the process locale never changes
// behind other threads' backs.
locale_t utf8Locale()
{
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_ALL_MASK, kPreferredLocale, static_cast<locale_t>(nullptr));
        if (!l)
            l = ::newlocale(LC_ALL_MASK, kFallbackLocale, static_cast<locale_t>(nullptr));
        return l; // may be null: conversions then run under the thread's current locale
    }();
    return loc;
}

// Switches the calling thread to the UTF-8 locale for the scope.
class ThreadUtf8Locale {
public:
    ThreadUtf8Locale()
    {
        if (locale_t l = utf8Locale())
            previous_ = ::uselocale(l);
    }
    ~ThreadUtf8Locale()
    {
        if (previous_)
            ::uselocale(previous_);
    }
    ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
    ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

bool systemToMultibyte(const std::wstring& text, std::string& out)
{
    ThreadUtf8Locale scope;
    const wchar_t* src = text.c_str();
    std::mbstate_t state{};
    const std::size_t needed = std::wcsrtombs(nullptr, &src, 0, &state);
    if (needed == static_cast<std::size_t>(-1))
        return false;
    std::string buffer(needed + 1, '\0');
    src = text.c_str();
    state = std::mbstate_t{};
    const std::size_t written = std::wcsrtombs(&buffer[0], &src, buffer.size(), &state);
    if (written == static_cast<std::size_t>(-1))
        return false;
    buffer.resize(written);
    out.swap(buffer);
    return true;
}

bool systemToWide(const std::string& text, std::wstring& out)
{
    ThreadUtf8Locale scope;
    const char* src = text.c_str();
    std::mbstate_t state{};
    const std::size_t needed = std::mbsrtowcs(nullptr, &src, 0, &state);
    if (needed == static_cast<std::size_t>(-1))
        return false;
    std::wstring buffer(needed + 1, L'\0');
    src = text.c_str();
    state = std::mbstate_t{};
    const std::size_t written = std::mbsrtowcs(&buffer[0], &src, buffer.size(), &state);
    if (written == static_cast<std::size_t>(-1))
        return false;
    buffer.resize(written);
    out.swap(buffer);
    return true;
}

bool isHex(unsigned c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when the 36 characters from `p` have the GUID shape 8-4-4-4-12.
template <typename Ch>
bool guidAt(const Ch* p)
{
    for (int i = 0; i < 36; ++i) {
        const unsigned c = static_cast<unsigned>(p[i]);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!isHex(c)) {
            return false;
        }
    }
    return true;
}

template <typename Str>
Str obscureGuidsImpl(const Str& text)
{
    Str result = text;
    std::size_t i = 0;
    while (i + 36 <= result.size()) {
        if (!guidAt(result.data() + i)) {
            ++i;
            continue;
        }
        for (std::size_t k = 8; k < 36; ++k) {
            if (result[i + k] != '-')
                result[i + k] = 'x';
        }
        i += 36;
    }
    return result;
}

template <typename Ch>
bool bracedGuid(const Ch* text)
{
    if (!text)
        return false;
    const Ch* p = text;
    if (*p != '{')
        return false;
    for (int i = 1; i <= 37; ++i) {
        if (p[i] == 0)
            return false;
    }
    return guidAt(p + 1) && p[37] == '}' && p[38] == 0;
}

template <typename Str, typename Ch>
std::vector<Str> splitImpl(const Str& text, Ch delimiter)
{
    std::vector<Str> pieces;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t d = text.find(delimiter, pos);
        if (d == Str::npos) {
            pieces.push_back(text.substr(pos));
            break;
        }
        pieces.push_back(text.substr(pos, d - pos));
        pos = d + 1;
    }
    return pieces;
}

// Glob matching with one remembered "*": on a mismatch the last star takes one
// more character. Linear in practice, O(text * pattern) at worst.
template <typename Eq>
bool globMatch(const std::wstring& text, const std::wstring& pattern, Eq eq)
{
    std::size_t t = 0, p = 0;
    std::size_t starP = std::wstring::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && (pattern[p] == L'?' || eq(pattern[p], text[t]))) {
            ++p;
            ++t;
        } else if (starP != std::wstring::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

bool hasWildcard(const std::wstring& pattern)
{
    return pattern.find_first_of(L"*?") != std::wstring::npos;
}

// ---- JSON masking ----

using Json = nlohmann::ordered_json;

constexpr std::array<const char*, 11> kSecretKeys = {"password", "email",   "appUserEmail",  "phone",
                                                      "number",   "sessionKey", "token", "authorization",
                                                      "secret",   "nodeUid", "apiKey"};

// Deeper nesting than this is not a payload of ours; refusing it keeps the
// recursive walk and the writer off the end of the stack.
constexpr int kMaxJsonDepth = 256;

bool nestingWithinLimit(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

bool parsePayload(const std::string& text, Json& out)
{
    if (!nestingWithinLimit(text))
        return false;
    out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    return !out.is_discarded();
}

template <typename KeyTest>
void maskMembers(Json& node, const KeyTest& isSecret)
{
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (isSecret(it.key())) {
                if (!it.value().is_null())
                    it.value() = kMaskedValue;
            } else {
                maskMembers(it.value(), isSecret);
            }
        }
    } else if (node.is_array()) {
        for (auto& element : node)
            maskMembers(element, isSecret);
    }
}

std::string writeCompact(const Json& node)
{
    return node.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool blank(const std::string& text)
{
    for (unsigned char c : text) {
        if (!std::isspace(c))
            return false;
    }
    return true;
}

template <typename KeyTest>
std::string maskPayload(const std::string& text, const KeyTest& isSecret)
{
    if (blank(text))
        return text;
    Json doc;
    try {
        if (!parsePayload(text, doc))
            return kMaskedValue;
        maskMembers(doc, isSecret);
        return writeCompact(doc);
    } catch (...) {
        return kMaskedValue;
    }
}

// ---- Server hosts ----

// Example deployment rows; a deployment replaces them with its own hosts.
const HostSuffixTable& primaryHosts()
{
    static const HostSuffixTable table = {
        {"app", {"rmm.example.net", true}},           {"app-au", {"rmm.example.net", false}},
        {"app-ca", {"rmm.example.net", false}},       {"app-eu", {"rmm.example.net", false}},
        {"app-uk", {"rmm.example.net", false}},       {"app-us", {"rmm.example.net", false}},
        {"ingest", {"rmm.example.net", false}},       {"ingest-eu", {"rmm.example.net", false}},
        {"portal", {"rmm.example.net", true}},        {"portal-eu", {"rmm.example.net", false}},
        {"relay", {"rmm.example.net", true}},         {"relay-eu", {"rmm.example.net", false}},
        {"status", {"rmm.example.net", false}},
    };
    return table;
}

const HostSuffixTable& stagingHosts()
{
    static const HostSuffixTable table = {
        {"demo", {"rmm-staging.example.org", false}}, {"dev", {"rmm-staging.example.org", true}},
        {"qa", {"rmm-staging.example.org", true}},    {"qa2", {"rmm-staging.example.org", false}},
        {"sandbox", {"rmm-staging.example.org", false}}, {"staging", {"rmm-staging.example.org", false}},
    };
    return table;
}

const HostSuffixTable& labHosts()
{
    static const HostSuffixTable table = {
        {"lab", {".lab.example.com", false}},
    };
    return table;
}

constexpr const char* kDefaultHostSuffix = ".rmm.example.net";

std::string joinHost(const std::string& host, const std::string& suffix)
{
    if (!suffix.empty() && suffix.front() == '.')
        return host + suffix;
    return host + "." + suffix;
}

} // namespace

// ---- Locale ----

std::string initLocale()
{
    if (const char* name = std::setlocale(LC_ALL, kPreferredLocale))
        return name;
    if (const char* name = std::setlocale(LC_ALL, kFallbackLocale))
        return name;
    return std::string();
}

// ---- Encoding conversions ----

std::wstring widen(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned lead = s[i];
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        char32_t minimum;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            cp = lead & 0x07;
            minimum = 0x10000;
        } else {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; ok && k <= extra; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (ok && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

std::string toUtf8(const std::wstring& text)
{
    Utf8Codec codec;
    std::string bytes = codec.to_bytes(text); // throws std::range_error
    std::string checked;
    if (!systemToMultibyte(text, checked)) {
        VRLOG_ERROR("Invalid multibyte sequence.");
        return bytes;
    }
    return checked;
}

std::wstring fromUtf8(const std::string& text)
{
    Utf8Codec codec;
    std::wstring wide = codec.from_bytes(text); // throws std::range_error
    std::wstring checked;
    if (!systemToWide(text, checked)) {
        VRLOG_ERROR("Invalid multibyte sequence.");
        return wide;
    }
    return checked;
}

std::string parentDirectoryUtf8(const wchar_t* path, std::size_t count)
{
    if (!path || count == 0 || path[0] == 0)
        return std::string();
    const std::filesystem::path p(toUtf8(std::wstring(path, count)));
    return p.parent_path().string();
}

// ---- Trimming, splitting, quoting, comparing ----

std::string& ltrim(std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    text.erase(0, i);
    return text;
}

std::string& rtrim(std::string& text)
{
    std::size_t n = text.size();
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1])))
        --n;
    text.erase(n);
    return text;
}

std::string& trim(std::string& text)
{
    return ltrim(rtrim(text));
}

std::wstring& ltrim(std::wstring& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])))
        ++i;
    text.erase(0, i);
    return text;
}

std::wstring& rtrim(std::wstring& text)
{
    std::size_t n = text.size();
    while (n > 0 && std::iswspace(static_cast<wint_t>(text[n - 1])))
        --n;
    text.erase(n);
    return text;
}

std::wstring& trim(std::wstring& text)
{
    return ltrim(rtrim(text));
}

std::vector<std::string> split(const std::string& text, char delimiter)
{
    return splitImpl(text, delimiter);
}

std::vector<std::wstring> split(const std::wstring& text, wchar_t delimiter)
{
    return splitImpl(text, delimiter);
}

std::string quote(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string replaceFirst(std::string& text, const std::string& from, const std::string& to)
{
    const std::size_t pos = text.find(from);
    if (pos != std::string::npos)
        text.replace(pos, from.size(), to);
    return text;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y && std::toupper(x) != std::toupper(y))
            return false;
    }
    return true;
}

std::string toLowerCopy(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimChars(std::string_view text, std::string_view set)
{
    if (set.empty())
        return text;
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos)
        return text.substr(text.size());
    const std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

std::string_view unquote(std::string_view text)
{
    if (text.size() >= 2) {
        const char f = text.front();
        if ((f == '"' || f == '\'') && text.back() == f)
            return text.substr(1, text.size() - 2);
    }
    return text;
}

// ---- Encodings ----

std::string toHex(const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::max<std::size_t>(128, bytes.size() * 2));
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

void streamToBase64(std::istream& in, std::ostream& out)
{
    std::size_t written = 0;
    unsigned bits = 0;
    int bitCount = 0;
    char c;
    while (in.get(c)) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        bitCount += 8;
        while (bitCount >= 6) {
            bitCount -= 6;
            out.put(kBase64Alphabet[(bits >> bitCount) & 0x3F]);
            ++written;
        }
        bits &= (1u << bitCount) - 1;
    }
    if (bitCount > 0) {
        out.put(kBase64Alphabet[(bits << (6 - bitCount)) & 0x3F]);
        ++written;
    }
    while (written % 4 != 0) {
        out.put('=');
        ++written;
    }
}

std::string fromBase64(const std::string& text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned bits = 0;
    int bitCount = 0;
    for (char ch : text) {
        int value;
        if (ch >= 'A' && ch <= 'Z')
            value = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            value = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            value = ch - '0' + 52;
        else if (ch == '+')
            value = 62;
        else if (ch == '/')
            value = 63;
        else
            break; // "=", a line break or anything else ends the data
        bits = (bits << 6) | static_cast<unsigned>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
            bits &= (1u << bitCount) - 1;
        }
    }
    return out;
}

std::string toBase64(const unsigned char* bytes, unsigned int length)
{
    std::string out;
    if (!bytes || length == 0)
        return out;
    out.reserve((static_cast<std::size_t>(length) + 2) / 3 * 4);
    unsigned int i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
        out.push_back(kBase64Alphabet[v & 0x3F]);
    }
    const unsigned int rest = length - i;
    if (rest == 1) {
        const unsigned v = bytes[i] << 16;
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
        out += "=";
    }
    return out;
}

// ---- Patterns and identifiers ----

void escapeRegex(std::wstring& text)
{
    static const std::wstring special = L"\\^.$|()[]*+?/{}";
    std::wstring out;
    out.reserve(text.size() + text.size() / 4);
    for (wchar_t c : text) {
        if (special.find(c) != std::wstring::npos)
            out.push_back(L'\\');
        out.push_back(c);
    }
    text.swap(out);
}

bool wildcardMatchW(const std::wstring& text, const std::wstring& pattern)
{
    if (!hasWildcard(pattern))
        return text == pattern;
    return globMatch(text, pattern, [](wchar_t a, wchar_t b) { return a == b; });
}

bool wildcardMatchNoCaseW(const std::wstring& text, const std::wstring& pattern)
{
    const std::locale loc;
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(loc);
    auto same = [&ctype](wchar_t a, wchar_t b) { return a == b || ctype.toupper(a) == ctype.toupper(b); };
    if (!hasWildcard(pattern)) {
        if (text.size() != pattern.size())
            return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!same(text[i], pattern[i]))
                return false;
        }
        return true;
    }
    return globMatch(text, pattern, same);
}

std::string obscureGuids(const std::string& text)
{
    return obscureGuidsImpl(text);
}

std::wstring obscureGuids(const std::wstring& text)
{
    return obscureGuidsImpl(text);
}

bool isGuid(const char* text)
{
    if (!text)
        return false;
    for (int i = 0; i < 36; ++i) {
        if (text[i] == 0)
            return false;
    }
    return guidAt(text) && text[36] == 0;
}

bool isBracedGuid(const char* text)
{
    return bracedGuid(text);
}

bool isBracedGuid(const wchar_t* text)
{
    return bracedGuid(text);
}

// ---- Server host names ----

std::string completeServerHost(const std::string& host)
{
    return completeServerHost(host, {&primaryHosts(), &stagingHosts(), &labHosts()}, kDefaultHostSuffix);
}

std::string completeServerHost(const std::string& host, const std::vector<const HostSuffixTable*>& tables,
                               const std::string& defaultSuffix)
{
    std::string text = host;
    const std::locale loc;
    std::use_facet<std::ctype<char>>(loc).tolower(&text[0], &text[0] + text.size());

    HostSuffixTable merged;
    for (const HostSuffixTable* table : tables) {
        if (table)
            merged.insert(table->begin(), table->end()); // keeps an earlier table's row
    }

    if (text.find('.') != std::string::npos) {
        if (merged.empty())
            return text + defaultSuffix;
        for (const auto& [name, entry] : merged) {
            if (!entry.suffix.empty() && text.find(entry.suffix) != std::string::npos)
                return text;
        }
    }
    const auto exact = merged.find(text);
    if (exact != merged.end())
        return joinHost(text, exact->second.suffix);
    for (const auto& [name, entry] : merged) {
        if (entry.prefix && text.compare(0, name.size(), name) == 0)
            return joinHost(text, entry.suffix);
    }
    return text + defaultSuffix;
}

// ---- Payloads and formatting ----

std::string maskJsonValue(const std::string& key, const std::string& text)
{
    return maskPayload(text, [&key](const std::string& name) { return iequals(name, key); });
}

std::string hideSecurePayload(const std::string& text)
{
    if (text.find("scriptVariables") != std::string::npos && text.find("SECURE") != std::string::npos)
        return kSecurePayloadText;
    return text;
}

std::string sanitizeLogPayload(const std::string& text)
{
    const std::string masked = maskPayload(text, [](const std::string& name) {
        for (const char* secret : kSecretKeys) {
            if (iequals(name, secret))
                return true;
        }
        return false;
    });
    return hideSecurePayload(masked);
}

std::string formatByteSize(std::uint64_t bytes, int precision)
{
    static constexpr std::array<const char*, 7> units = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    // Outside this range the rounding below overflows or fmt refuses the precision.
    if (precision < 0)
        precision = 0;
    if (precision > 15)
        precision = 15;
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    const double scale = std::pow(10.0, precision);
    value = std::round(value * scale) / scale;
    if (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.{}f} {}", value, precision, units[unit]);
}

std::string expandEnvVars(const std::string& text, const QProcessEnvironment& env)
{
    const QProcessEnvironment effective = env.isEmpty() ? QProcessEnvironment::systemEnvironment() : env;
    auto nameStart = [](char c) { return c == '_' || std::isalpha(static_cast<unsigned char>(c)); };
    auto nameChar = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); };
    auto lookup = [&effective](const std::string& name) {
        return effective.value(QString::fromUtf8(name.data(), static_cast<int>(name.size()))).toUtf8().toStdString();
    };

    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$' || i + 1 >= text.size()) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t begin = i + 1;
        const bool braced = text[begin] == '{';
        if (braced)
            ++begin;
        std::size_t end = begin;
        if (end < text.size() && nameStart(text[end])) {
            while (end < text.size() && nameChar(text[end]))
                ++end;
        }
        if (end == begin || (braced && (end >= text.size() || text[end] != '}'))) {
            out.push_back(text[i++]); // not a variable reference: keep the "$"
            continue;
        }
        const std::size_t next = braced ? end + 1 : end;
        const std::string value = lookup(text.substr(begin, end - begin));
        if (value.empty())
            out.append(text, i, next - i); // unset or empty: keep as written
        else
            out += value;
        i = next;
    }
    return out;
}

} // namespace CommonUtils
