#pragma once
// One textual rule applied to a script's output file: empty, not empty,
// contains, does not contain, starts, ends, or matches a regular expression.
// Files are read in overlapping windows, not line by line.

#include "agent-common/text_encoding.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace boost {
template <class charT> class cpp_regex_traits;
template <class charT, class traits> class basic_regex;
} // namespace boost

namespace Corvanta::Common {

// Where a satisfied text is written: the matcher calls the converter once,
// with the source and the target, before answering true.
template <typename Text>
struct write_through_buf {
    write_through_buf(const Text* src, Text* dst) : source(src), target(dst) { target->clear(); }
    const Text* source;
    Text* target;
    std::function<void(const Text&, Text&)> m_converter = [](const Text& s, Text& t) { t = s; };
};

class TextMatch {
public:
    enum LocationQualifier : std::int32_t {
        EMPTY = 0,
        NOT_EMPTY = 1,
        CONTAINS = 2,
        DOES_NOT_CONTAIN = 3,
        STARTS = 4,
        ENDS = 5,
        REG_EXP = 6,
    };
    enum IntegrityQualifier : std::int32_t { ALL = 0, INTEGRITY_REG_EXP = 1 };

    struct StreamControlData {
        std::size_t chunkSize = 5000000;
        std::int64_t waitSeconds = 15;
        std::int64_t pollIntervalMs = 100;
        TEXTFILE_CODEC codec;
    };

    using NarrowMatcher = std::function<bool(const std::string&, write_through_buf<std::string>&)>;
    using WideMatcher = std::function<bool(const std::wstring&, write_through_buf<std::wstring>&)>;

    // Throws std::runtime_error for an unknown location and the regular
    // expression library's error for an invalid pattern.
    TextMatch(std::string pattern, LocationQualifier location, IntegrityQualifier integrity);

    bool match_regular_file(const std::string& path, StreamControlData& control, std::string& matched) const;
    bool match_ifstream(std::ifstream& stream, const StreamControlData& control, std::string& matched) const;
    bool match_empty_file(std::string& matched) const;

    const std::string& pattern() const { return pattern_; }
    LocationQualifier location() const { return location_; }
    IntegrityQualifier integrity() const { return integrity_; }

private:
    using NarrowRegex = boost::basic_regex<char, boost::cpp_regex_traits<char>>;
    using WideRegex = boost::basic_regex<wchar_t, boost::cpp_regex_traits<wchar_t>>;

    std::string pattern_;
    std::shared_ptr<NarrowRegex> regex_;
    std::wstring wpattern_;
    std::shared_ptr<WideRegex> wregex_;
    LocationQualifier location_;
    IntegrityQualifier integrity_;
    NarrowMatcher matcher = [](const std::string&, write_through_buf<std::string>&) { return false; };
    WideMatcher wmatcher = [](const std::wstring&, write_through_buf<std::wstring>&) { return false; };
};

} // namespace Corvanta::Common
