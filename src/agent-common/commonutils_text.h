#pragma once
// Stateless text and encoding helpers shared by every program: UTF-8 and wide
// text, trimming and splitting, hexadecimal and Base64, wildcard patterns,
// GUIDs, masking of secrets in logged payloads, byte sizes and environment
// variables in texts. All functions may run on any thread at once.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class QProcessEnvironment;

namespace CommonUtils {

// ---- Locale -----------------------------------------------------------------

// Sets the process locale (all categories) to "en_US.utf8", or "C.UTF-8" where
// that one is not generated. Call once from main() before any other thread
// exists: setlocale is not safe while other threads run. Returns the name that
// took effect, empty when neither exists. The UTF-8 conversions below do not
// depend on it; they use a private UTF-8 locale for the calling thread only.
std::string initLocale();

// ---- Encoding conversions ---------------------------------------------------

// Decodes UTF-8 into one wide character per code point. Never throws: a byte
// that does not start a valid sequence becomes U+FFFD.
std::wstring widen(const std::string& text);

// Strict conversions. Throw std::range_error ("wstring_convert::to_bytes" /
// "wstring_convert::from_bytes") for input the UTF-8 codec cannot convert.
// A second conversion through the C library under a UTF-8 locale checks the
// result; when it fails, "Invalid multibyte sequence." is logged and the
// codec's result is kept.
std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);

// Parent folder of the first `count` characters of `path`, in UTF-8 ("" for a
// null or empty path, "/" for a file in the root folder, "" without a slash).
std::string parentDirectoryUtf8(const wchar_t* path, std::size_t count);

// ---- Trimming, splitting, quoting, comparing ------------------------------

std::string& ltrim(std::string& text);
std::string& rtrim(std::string& text);
std::string& trim(std::string& text);
std::wstring& ltrim(std::wstring& text);
std::wstring& rtrim(std::wstring& text);
std::wstring& trim(std::wstring& text);

// Pieces between delimiters; empty pieces between adjacent delimiters are kept,
// a delimiter at the very end adds nothing, the empty text gives nothing.
std::vector<std::string> split(const std::string& text, char delimiter);
std::vector<std::wstring> split(const std::wstring& text, wchar_t delimiter);

// Double quotes around the text; nothing inside is escaped.
std::string quote(const std::string& text);
// Replaces the first occurrence of `from` in `text` (in place) and returns a copy.
std::string replaceFirst(std::string& text, const std::string& from, const std::string& to);

bool iequals(std::string_view a, std::string_view b);
std::string toLowerCopy(std::string_view text);
// The view without leading and trailing bytes that are in `set`.
std::string_view trimChars(std::string_view text, std::string_view set);
// Drops one pair of matching outer double or single quotes.
std::string_view unquote(std::string_view text);

// ---- Encodings ----------------------------------------------------------------

// Two lower-case hexadecimal digits per byte.
std::string toHex(const std::string& bytes);
// Encodes everything left in `in` as padded Base64 onto `out`.
void streamToBase64(std::istream& in, std::ostream& out);
// Decodes until the first "=", the first character outside the alphabet (a
// line break, for example) or the end; never reports an error.
std::string fromBase64(const std::string& text);
std::string toBase64(const unsigned char* bytes, unsigned int length);

// ---- Patterns and identifiers -------------------------------------------------

// Puts a backslash before every regular-expression metacharacter
// (\ ^ . $ | ( ) [ ] * + ? / { }), so that the text matches only itself.
void escapeRegex(std::wstring& text);

// Whole-text match of a pattern where "*" is any run of characters and "?" one
// character; every other character stands for itself. No regular expression
// is built, so no pattern can fail or run away.
bool wildcardMatchW(const std::wstring& text, const std::wstring& pattern);
// The same with letters compared after upper-casing in the global locale.
bool wildcardMatchNoCaseW(const std::wstring& text, const std::wstring& pattern);

// Keeps the first 8 characters of every GUID and writes its other hexadecimal
// digits as "x": 0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
std::string obscureGuids(const std::string& text);
std::wstring obscureGuids(const std::wstring& text);

// The whole text is a GUID (8-4-4-4-12 hexadecimal digits); null gives false.
bool isGuid(const char* text);
// The whole text is a GUID in braces.
bool isBracedGuid(const char* text);
bool isBracedGuid(const wchar_t* text);

// ---- Server host names ----------------------------------------------------------

struct HostSuffixEntry {
    std::string suffix; // domain appended to the short name
    bool prefix;        // the name may also match as the start of a longer name
};
using HostSuffixTable = std::map<std::string, HostSuffixEntry>;

// Completes a short server name into a full host name with the built-in tables.
std::string completeServerHost(const std::string& host);
// The same with explicit tables (merged in order, the first occurrence of a
// name wins) and default suffix.
std::string completeServerHost(const std::string& host, const std::vector<const HostSuffixTable*>& tables,
                               const std::string& defaultSuffix);

// ---- Payloads and formatting ----------------------------------------------------

// What a masked value, and a payload that cannot be read as JSON, become.
inline constexpr const char* kMaskedValue = "***********";
inline constexpr const char* kSecurePayloadText = "Secure payload, cannot be logged";

// Parses `text` as JSON and replaces the value of every member named `key`
// (compared without regard to case, at any depth) by kMaskedValue; null values
// stay. Text that is not JSON is masked whole; an empty text stays empty.
// The result is compact JSON with the members in their original order.
std::string maskJsonValue(const std::string& key, const std::string& text);
// kSecurePayloadText when the text mentions "scriptVariables" and "SECURE".
std::string hideSecurePayload(const std::string& text);
// Masks the members password, email, appUserEmail, phone, number, sessionKey,
// token, authorization, secret, nodeUid and apiKey (any case, any depth), then
// hides secure script payloads. Use it on every payload that is logged or
// written to a capture file.
std::string sanitizeLogPayload(const std::string& text);

// "1.50 KB": the count in the largest unit (B, KB ... EB, steps of 1024) that
// keeps it below 1024 after rounding to `precision` decimals.
std::string formatByteSize(std::uint64_t bytes, int precision);

// Replaces $NAME and ${NAME} by the variable's value from `env` (the process
// environment when `env` is empty). Names are [A-Za-z_][A-Za-z0-9_]*, taken
// whole; unset or empty variables stay as written. Nothing else is expanded:
// no globbing, no "~", no quotes, no word splitting, no commands.
std::string expandEnvVars(const std::string& text, const QProcessEnvironment& env);

} // namespace CommonUtils
