#include "agent-common/commonutils_text.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include <clocale>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace CommonUtils;

namespace {

// ---- UTF-8 and wide text -------------------------------------------------------

TEST(CommonUtilsEncoding, WidenDecodesUtf8AndReplacesBrokenBytes)
{
    struct Case {
        const char* name;
        std::string in;
        std::wstring out;
    } cases[] = {
        {"empty", "", L""},
        {"ascii", "file.txt", L"file.txt"},
        {"two-byte", "caf\xC3\xA9", L"caf\u00E9"},
        {"three-byte", "\xE2\x82\xAC 5", L"\u20AC 5"},
        {"four-byte", "\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"stray continuation", "a\x80z", L"a\uFFFDz"},
        {"truncated sequence", "\xE2\x82", L"\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"latin-1 byte", "\xFF", L"\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(widen(c.in), c.out) << c.name;
}

TEST(CommonUtilsEncoding, Utf8RoundTripWithoutTouchingTheProcessLocale)
{
    const std::string before = std::setlocale(LC_ALL, nullptr);
    Corvanta::Test::LogCapture log;
    const std::wstring wide = L"Gr\u00FC\u00DFe \u20AC \U0001F600";
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";

    EXPECT_EQ(toUtf8(wide), utf8);
    EXPECT_EQ(fromUtf8(utf8), wide);
    EXPECT_EQ(toUtf8(L""), "");
    EXPECT_EQ(fromUtf8(""), L"");
    // The system conversion ran under a UTF-8 locale of this thread only.
    EXPECT_FALSE(log.contains("Invalid multibyte sequence."));
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

TEST(CommonUtilsEncoding, ConversionsWorkFromManyThreadsAtOnce)
{
    const std::wstring wide = L"\u00E9t\u00E9 \u2500\u2500 \u03BC";
    const std::string utf8 = toUtf8(wide);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (toUtf8(wide) != utf8 || fromUtf8(utf8) != wide)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(CommonUtilsEncoding, StrictConversionsRaiseRangeErrors)
{
    try {
        toUtf8(std::wstring(1, static_cast<wchar_t>(0x110000)));
        FAIL() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
    }
    try {
        fromUtf8("\xC0\xAF");
        FAIL() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
    }
}

TEST(CommonUtilsEncoding, SystemConversionFailureKeepsCodecResultAndLogs)
{
    // A lone surrogate: the codec writes it, the C library refuses it.
    Corvanta::Test::LogCapture log;
    EXPECT_EQ(toUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xED\xA0\x80");
    EXPECT_TRUE(log.contains("Invalid multibyte sequence."));
}

TEST(CommonUtilsEncoding, InitLocaleSelectsAUtf8Locale)
{
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const std::string chosen = initLocale();
    // This machine may lack en_US.utf8; the fall-back must then be in force.
    ASSERT_FALSE(chosen.empty());
    EXPECT_TRUE(chosen == "en_US.utf8" || chosen == "C.UTF-8") << chosen;
    EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), chosen);
    std::setlocale(LC_ALL, before.c_str());
}

TEST(CommonUtilsEncoding, ParentDirectory)
{
    struct Case {
        const wchar_t* path;
        std::size_t count;
        std::string parent;
    } cases[] = {
        {nullptr, 5, ""},
        {L"", 0, ""},
        {L"/var/log/a.txt", 14, "/var/log"},
        {L"/var/log/a.txt", 8, "/var"}, // only the first count characters count
        {L"/a.txt", 6, "/"},
        {L"a.txt", 5, ""},
        {L"dir/sub/", 8, "dir/sub"},
        {L"/d\u00E9j\u00E0/f", 8, "/d\xC3\xA9j\xC3\xA0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parentDirectoryUtf8(c.path, c.count), c.parent) << (c.path ? toUtf8(c.path) : "null");
}

// ---- Trimming, splitting, comparing ------------------------------------------------

TEST(CommonUtilsText, TrimAndSplit)
{
    std::string blanks = " \t\r\n ";
    EXPECT_EQ(trim(blanks), "");
    std::string padded = "  a b \n";
    EXPECT_EQ(ltrim(padded), "a b \n");
    EXPECT_EQ(rtrim(padded), "a b");
    std::wstring wide = L"\t x y  ";
    EXPECT_EQ(trim(wide), L"x y");

    using V = std::vector<std::string>;
    EXPECT_EQ(split("a,,b,", ','), (V{"a", "", "b"}));
    EXPECT_EQ(split("", ','), V{});
    EXPECT_EQ(split(",", ','), V{""});
    EXPECT_EQ(split(",a", ','), (V{"", "a"}));
    EXPECT_EQ(split("abc", ','), V{"abc"});
    EXPECT_EQ(split(std::wstring(L"x;y"), L';'), (std::vector<std::wstring>{L"x", L"y"}));
}

TEST(CommonUtilsText, QuoteReplaceAndCompare)
{
    EXPECT_EQ(quote("a \"b\""), "\"a \"b\"\"");
    std::string text = "one two one";
    EXPECT_EQ(replaceFirst(text, "one", "1"), "1 two one");
    EXPECT_EQ(text, "1 two one");
    std::string front = "x";
    EXPECT_EQ(replaceFirst(front, "", "<"), "<x");
    std::string absent = "abc";
    EXPECT_EQ(replaceFirst(absent, "z", "y"), "abc");

    EXPECT_TRUE(iequals("abc", "ABC"));
    EXPECT_FALSE(iequals("abc", "abcd"));
    EXPECT_FALSE(iequals("abc", "abd"));
    EXPECT_EQ(toLowerCopy("Content-Type"), "content-type");
}

TEST(CommonUtilsText, HeaderViews)
{
    EXPECT_EQ(trimChars("  \tvalue \t", " \t"), "value");
    EXPECT_EQ(trimChars("    ", " "), "");
    EXPECT_EQ(trimChars(" x ", ""), " x ");
    EXPECT_EQ(unquote("\"quoted\""), "quoted");
    EXPECT_EQ(unquote("'single'"), "single");
    EXPECT_EQ(unquote("'mixed\""), "'mixed\"");
    EXPECT_EQ(unquote("\""), "\"");
    EXPECT_EQ(unquote("\"\""), "");
}

// ---- Hexadecimal and Base64 ------------------------------------------------------------

TEST(CommonUtilsEncodings, HexWritesTwoLowerCaseDigitsPerByte)
{
    EXPECT_EQ(toHex(std::string("\x00\x0f\xA0\xff", 4)), "000fa0ff");
    EXPECT_EQ(toHex(""), "");
}

TEST(CommonUtilsEncodings, StreamToBase64Pads)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.in);
        std::ostringstream out;
        out << "prefix:"; // padding counts only what this call wrote
        streamToBase64(in, out);
        EXPECT_EQ(out.str(), "prefix:" + c.out) << c.in;
    }
}

TEST(CommonUtilsEncodings, Base64EncodeAndDecode)
{
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\x00\xff\x10\x80", 4), "AP8QgA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toBase64(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                           static_cast<unsigned>(c.bytes.size())),
                  c.text);
        EXPECT_EQ(fromBase64(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(toBase64(nullptr, 0), "");
}

TEST(CommonUtilsEncodings, Base64DecodeStopsAtFirstNonAlphabetCharacter)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"line break", "Zm9v\nYmFy", "foo"},
        {"padding then more", "Zg==Zm9v", "f"},
        {"blank", "Zm9v YmFy", "foo"},
        {"three characters", "Zm9", "fo"},
        {"two characters", "Zm", "f"},
        {"single character", "Z", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromBase64(c.in), c.out) << c.name;
}

// ---- Patterns ---------------------------------------------------------------------

TEST(CommonUtilsPatterns, EscapeRegexEscapesEveryMetacharacter)
{
    std::wstring text = L"a\\b^.$|()[]*+?/{2}-z";
    escapeRegex(text);
    EXPECT_EQ(text, L"a\\\\b\\^\\.\\$\\|\\(\\)\\[\\]\\*\\+\\?\\/\\{2\\}-z");
}

TEST(CommonUtilsPatterns, WildcardMatching)
{
    struct Case {
        std::wstring text;
        std::wstring pattern;
        bool exact;
        bool noCase;
    } cases[] = {
        {L"file.txt", L"*.txt", true, true},
        {L"file.txt", L"file?txt", true, true},
        {L"file.txt", L"*.TXT", false, true},
        {L"FILE.TXT", L"file.txt", false, true}, // no wildcard: direct comparison
        {L"fileXtxt", L"file.txt", false, false}, // a full stop is only a full stop
        {L"file.tx", L"file.txt", false, false},
        {L"", L"*", true, true},
        {L"", L"?", false, false},
        {L"abc", L"a*c*", true, true},
        {L"abc", L"*b", false, false},
        {L"aaab", L"*a*b", true, true},
        {L"a(1)[x].log", L"a(?)[x]*", true, true}, // brackets stand for themselves
        {L"a+b", L"a+*", true, true},
        {L"a{2}b", L"a{2}*", true, true}, // braces are literal, not a quantifier
        {L"aa", L"a{2}*", false, false},
        {L"x^y$z", L"x^?$*", true, true},
        {L"C:\\dir\\f", L"C:\\*\\f", true, true},
        {L"line1\nline2", L"line1?line2", true, true},
        {L"\u00E9t\u00E9", L"?t?", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildcardMatchW(c.text, c.pattern), c.exact) << toUtf8(c.text) << " ~ " << toUtf8(c.pattern);
        EXPECT_EQ(wildcardMatchNoCaseW(c.text, c.pattern), c.noCase) << toUtf8(c.text) << " ~ " << toUtf8(c.pattern);
    }
}

TEST(CommonUtilsPatterns, PathologicalPatternStaysFast)
{
    // Exponential for a backtracking regex engine; linear-ish here.
    const std::wstring text(5000, L'a');
    const std::wstring pattern = L"*a*a*a*a*a*a*a*a*a*a*b";
    EXPECT_FALSE(wildcardMatchW(text, pattern));
    EXPECT_TRUE(wildcardMatchW(text + L"b", pattern));
}

TEST(CommonUtilsPatterns, ObscureGuids)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"no guid here", "no guid here"},
        {"id=0123ABCD-89ab-cdef-0123-456789abcdef;", "id=0123ABCD-xxxx-xxxx-xxxx-xxxxxxxxxxxx;"},
        {"a 11111111-2222-3333-4444-555555555555 b 66666666-7777-8888-9999-aaaaaaaaaaaa c",
         "a 11111111-xxxx-xxxx-xxxx-xxxxxxxxxxxx b 66666666-xxxx-xxxx-xxxx-xxxxxxxxxxxx c"},
        // nine hex digits first: the shape starts one character later
        {"a11111111-2222-3333-4444-555555555555", "a11111111-xxxx-xxxx-xxxx-xxxxxxxxxxxx"},
        {"11111111-2222-3333-4444-55555555555", "11111111-2222-3333-4444-55555555555"}, // one digit short
        {"11111111-2222-3333-4444-55555555555g", "11111111-2222-3333-4444-55555555555g"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(obscureGuids(c.in), c.out);
    EXPECT_EQ(obscureGuids(std::wstring(L"{0123abcd-89ab-cdef-0123-456789abcdef}")),
              L"{0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx}");
}

TEST(CommonUtilsPatterns, GuidRecognition)
{
    const char* guid = "0123abcd-89AB-cdef-0123-456789abcdef";
    EXPECT_TRUE(isGuid(guid));
    EXPECT_FALSE(isGuid("0123abcd-89AB-cdef-0123-456789abcdef "));
    EXPECT_FALSE(isGuid("0123abcd-89AB-cdef-0123-456789abcde"));
    EXPECT_FALSE(isGuid("0123abcd_89AB-cdef-0123-456789abcdef"));
    EXPECT_FALSE(isGuid("{0123abcd-89AB-cdef-0123-456789abcdef}"));
    EXPECT_FALSE(isGuid(""));
    EXPECT_FALSE(isGuid(nullptr));

    EXPECT_TRUE(isBracedGuid("{0123abcd-89AB-cdef-0123-456789abcdef}"));
    EXPECT_FALSE(isBracedGuid(guid));
    EXPECT_FALSE(isBracedGuid("{0123abcd-89AB-cdef-0123-456789abcdef"));
    EXPECT_FALSE(isBracedGuid("{0123abcd-89AB-cdef-0123-456789abcdef}x"));
    EXPECT_TRUE(isBracedGuid(L"{0123abcd-89AB-cdef-0123-456789abcdef}"));
    EXPECT_FALSE(isBracedGuid(L"{0123abcd-89AB-cdef-0123-456789abcdeg}"));
    EXPECT_FALSE(isBracedGuid(static_cast<const wchar_t*>(nullptr)));
}

// ---- Server hosts ------------------------------------------------------------------

TEST(CommonUtilsHosts, CompletesWithGivenTables)
{
    const HostSuffixTable first = {{"app", {"svc.example.net", true}}, {"eu", {"svc.example.net", false}}};
    const HostSuffixTable second = {{"eu", {"other.example.org", false}}, {"lab", {".lab.example.com", false}}};
    const std::vector<const HostSuffixTable*> tables = {&first, &second};
    const std::string fallback = ".default.example.net";

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"app", "app.svc.example.net"},
        {"APP", "app.svc.example.net"},             // lower-cased first
        {"app12", "app12.svc.example.net"},         // prefix row
        {"eu", "eu.svc.example.net"},               // the first table's row wins
        {"eu2", "eu2.default.example.net"},         // no prefix flag
        {"lab", "lab.lab.example.com"},             // suffix with its own dot
        {"x.svc.example.net", "x.svc.example.net"}, // already complete
        {"host.elsewhere.org", "host.elsewhere.org.default.example.net"},
        {"unknown", "unknown.default.example.net"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(completeServerHost(c.in, tables, fallback), c.out) << c.in;

    EXPECT_EQ(completeServerHost("a.b", {}, fallback), "a.b.default.example.net");
}

TEST(CommonUtilsHosts, BuiltInTablesComplete)
{
    EXPECT_EQ(completeServerHost("app"), "app.rmm.example.net");
    EXPECT_EQ(completeServerHost("qa7"), "qa7.rmm-staging.example.org");
    EXPECT_EQ(completeServerHost("app-eu.rmm.example.net"), "app-eu.rmm.example.net");
}

// ---- Byte sizes ----------------------------------------------------------------------

TEST(CommonUtilsFormat, ByteSizes)
{
    struct Case {
        std::uint64_t bytes;
        int precision;
        const char* text;
    } cases[] = {
        {0, 0, "0 B"},
        {1023, 0, "1023 B"},
        {1024, 2, "1.00 KB"},
        {1536, 1, "1.5 KB"},
        {1048575, 2, "1.00 MB"}, // rounds up into the next unit
        {1048575, 3, "1023.999 KB"},
        {1073741824ULL * 5, 0, "5 GB"},
        {std::numeric_limits<std::uint64_t>::max(), 2, "16.00 EB"},
        {1024, -3, "1 KB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatByteSize(c.bytes, c.precision), c.text) << c.bytes << " / " << c.precision;
}

// ---- Environment expansion ---------------------------------------------------------

TEST(CommonUtilsEnv, ExpandsOnlyVariableReferences)
{
    QProcessEnvironment env;
    env.insert("HOME", "/home/ann");
    env.insert("DIR", "data dir");
    env.insert("EMPTY", "");
    env.insert("U", "\xC3\xA9t\xC3\xA9");

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"$HOME/x", "/home/ann/x"},
        {"${HOME}x", "/home/annx"},
        {"$HOME $HOMEDIR", "/home/ann $HOMEDIR"}, // names are taken whole
        {"$DIR/file", "data dir/file"},           // no word splitting
        {"$UNSET/a ${UNSET}", "$UNSET/a ${UNSET}"},
        {"$EMPTY/a", "$EMPTY/a"},
        {"~root/*.txt", "~root/*.txt"},       // no tilde or glob expansion
        {"$(id) `id`", "$(id) `id`"},         // no commands
        {"\"$HOME\"", "\"/home/ann\""},       // quotes stay
        {"cost $5 and $ and $", "cost $5 and $ and $"},
        {"${HOME", "${HOME"},
        {"${}", "${}"},
        {"$U", "\xC3\xA9t\xC3\xA9"},
        {"$HOME$HOME", "/home/ann/home/ann"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expandEnvVars(c.in, env), c.out) << c.in;
}

TEST(CommonUtilsEnv, EmptyEnvironmentMeansTheProcessEnvironment)
{
    Corvanta::Test::ScopedEnv var("CORVANTA_TEST_EXPAND", "/srv/a b");
    EXPECT_EQ(expandEnvVars("${CORVANTA_TEST_EXPAND}/c", QProcessEnvironment()), "/srv/a b/c");
}

} // namespace
