#include "agent-common/text_match.h"

#include "agent-common/held_folder.h"
#include "agent-common/private_files.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <boost/regex.hpp>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Corvanta::Common {
namespace {

// strstr semantics: both texts end at their first NUL.
template <typename Text>
bool containsCString(const Text& text, const Text& pattern)
{
    using Char = typename Text::value_type;
    const Char* t = text.c_str();
    const Char* p = pattern.c_str();
    if constexpr (std::is_same_v<Char, char>)
        return std::strstr(t, p) != nullptr;
    else
        return std::wcsstr(t, p) != nullptr;
}

template <typename Text>
bool isBlank(const Text& text)
{
    for (auto c : text)
        if (c != static_cast<typename Text::value_type>(' '))
            return false;
    return true;
}

template <typename Text>
bool startsWith(const Text& text, const Text& pattern)
{
    return text.size() >= pattern.size() && text.compare(0, pattern.size(), pattern) == 0;
}

template <typename Text>
bool endsWith(const Text& text, const Text& pattern)
{
    return text.size() >= pattern.size() && text.compare(text.size() - pattern.size(), pattern.size(), pattern) == 0;
}

// The plain rules, shared by the narrow and the wide matcher.
template <typename Text>
std::function<bool(const Text&, write_through_buf<Text>&)> plainRule(TextMatch::LocationQualifier location,
                                                                     Text pattern)
{
    std::function<bool(const Text&)> test;
    switch (location) {
    case TextMatch::EMPTY:
        test = [](const Text& t) { return isBlank(t); };
        break;
    case TextMatch::NOT_EMPTY:
        test = [](const Text& t) { return !isBlank(t); };
        break;
    case TextMatch::CONTAINS:
        test = [pattern](const Text& t) { return !t.empty() && !pattern.empty() && containsCString(t, pattern); };
        break;
    case TextMatch::DOES_NOT_CONTAIN:
        test = [pattern](const Text& t) { return t.empty() || pattern.empty() || !containsCString(t, pattern); };
        break;
    case TextMatch::STARTS:
        test = [pattern](const Text& t) { return startsWith(t, pattern); };
        break;
    case TextMatch::ENDS:
        test = [pattern](const Text& t) { return endsWith(t, pattern); };
        break;
    default:
        return {};
    }
    return [test](const Text& text, write_through_buf<Text>& out) {
        if (!test(text))
            return false;
        out.m_converter(*out.source, *out.target);
        return true;
    };
}

template <typename Text>
void trimTrailingNarrow(Text& text)
{
    while (!text.empty()) {
        const auto b = static_cast<unsigned char>(text.back());
        if (b > 0x7E || !(b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r'))
            break;
        text.pop_back();
    }
}

void trimTrailingWide(std::wstring& text)
{
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back())))
        text.pop_back();
}

} // namespace

TextMatch::TextMatch(std::string pattern, LocationQualifier location, IntegrityQualifier integrity)
    : pattern_(std::move(pattern)), location_(location), integrity_(integrity)
{
    bool haveWide = true;
    try {
        wpattern_ = decodeUtf8(pattern_);
    } catch (const std::exception& e) {
        VRLOG_ERROR("pattern can't be represented as utf-16 exception {}", e.what());
        wpattern_.clear();
        haveWide = false;
    }

    switch (location_) {
    case EMPTY:
    case NOT_EMPTY:
    case CONTAINS:
    case DOES_NOT_CONTAIN:
    case STARTS:
    case ENDS:
        matcher = plainRule<std::string>(location_, pattern_);
        wmatcher = plainRule<std::wstring>(location_, wpattern_);
        break;
    case REG_EXP: {
        // Boost.Regex in its Perl/ECMAScript mode: it gives up with an error
        // on patterns whose matching would explode instead of exhausting the
        // stack, so a policy pattern cannot take the agent down.
        regex_ = std::make_shared<NarrowRegex>(pattern_, boost::regex::ECMAScript);
        if (haveWide)
            wregex_ = std::make_shared<WideRegex>(wpattern_, boost::regex::ECMAScript);
        auto narrowRe = regex_;
        matcher = [narrowRe](const std::string& text, write_through_buf<std::string>& out) {
            try {
                if (text.empty() || !boost::regex_search(text, *narrowRe))
                    return false;
                out.m_converter(*out.source, *out.target);
                return true;
            } catch (const std::exception& e) {
                VRLOG_ERROR("can't create regex_search because of exception {}", e.what());
                return false;
            }
        };
        if (wregex_) {
            auto wideRe = wregex_;
            wmatcher = [wideRe](const std::wstring& text, write_through_buf<std::wstring>& out) {
                try {
                    if (text.empty() || !boost::regex_search(text, *wideRe))
                        return false;
                    out.m_converter(*out.source, *out.target);
                    return true;
                } catch (const std::exception& e) {
                    VRLOG_ERROR("can't create regex_search because of regex_search exception {}", e.what());
                    return false;
                }
            };
        }
        break;
    }
    default: {
        const auto value = static_cast<std::int32_t>(location_);
        VRLOG_ERROR("unknown pattern location qualifier {}", value);
        throw std::runtime_error(fmt::format("unknown pattern location qualifier {}", value));
    }
    }
}

bool TextMatch::match_empty_file(std::string& matched) const
{
    matched.clear();
    const std::string empty;
    write_through_buf<std::string> out(&empty, &matched);
    return matcher(empty, out);
}

bool TextMatch::match_regular_file(const std::string& path, StreamControlData& control, std::string& matched) const
{
    VRLOG_TRACE_FUNCTION();
    if (path.empty()) {
        VRLOG_DEBUG("match to empty file because the filename is empty");
        return match_empty_file(matched);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            throw std::system_error(errno, std::generic_category(), "status of " + path);
        VRLOG_DEBUG("match to empty filee because is not a regular file {}", path);
        return match_empty_file(matched);
    }
    if (!S_ISREG(st.st_mode)) {
        VRLOG_DEBUG("match to empty filee because is not a regular file {}", path);
        return match_empty_file(matched);
    }
    if (st.st_size == 0) {
        VRLOG_DEBUG("zero file size detected, the file is probably locked, wait {} seconds", control.waitSeconds);
        auto& clock = Clock::instance();
        const auto deadline = clock.steadyNow() + std::chrono::seconds(control.waitSeconds);
        bool grew = false;
        while (clock.steadyNow() < deadline) {
            if (::stat(path.c_str(), &st) != 0)
                throw std::system_error(errno, std::generic_category(), "size of " + path);
            if (st.st_size != 0) {
                grew = true;
                break;
            }
            clock.sleepFor(std::chrono::milliseconds(100));
        }
        if (!grew) {
            VRLOG_DEBUG("match to empty file because zero file sile (or the file is still locked after {} seconds)",
                        control.waitSeconds);
            return match_empty_file(matched);
        }
    }

    // Checked above, but the path may have changed since: what is opened is
    // a regular file or nothing (a FIFO put there now would hold the reader),
    // and the stream reads that same file through its descriptor.
    const int fd = Corvanta::Common::openRegularFile(path);
    if (fd < 0) {
        VRLOG_DEBUG("match to empty filee because is not a regular file {}", path);
        return match_empty_file(matched);
    }
    std::ifstream stream(Corvanta::Common::descriptorPath(fd), std::ios::binary);
    ::close(fd);
    const CHARACTER_ENCODING_RESULT detected = detectTextEncoding(stream);
    static_cast<CHARACTER_ENCODING_RESULT&>(control.codec) = detected;
    control.codec.to_wstring = getTextFileCodec(detected);
    VRLOG_DEBUG("encoding {} from {} of file {}", encodingName(detected.encoding), evidenceName(detected.evidence), path);
    stream.seekg(static_cast<std::streamoff>(detected.bomLength), std::ios::beg);
    if (stream.fail() || stream.bad())
        return false;
    return match_ifstream(stream, control, matched);
}

bool TextMatch::match_ifstream(std::ifstream& stream, const StreamControlData& control, std::string& matched) const
{
    const std::size_t N = control.chunkSize == 0 ? 1 : control.chunkSize;
    static const std::string kMarker = ".....";
    auto& clock = Clock::instance();
    const auto deadline = clock.steadyNow() + std::chrono::seconds(control.waitSeconds);
    const bool wide = control.codec.evidence == EncodingEvidence::BOM &&
                      (control.codec.encoding == TextEncoding::UTF16LE || control.codec.encoding == TextEncoding::UTF16BE);
    const auto pause = [&] {
        if (control.pollIntervalMs > 0)
            clock.sleepFor(std::chrono::milliseconds(control.pollIntervalMs));
    };

    std::string held;
    std::size_t room = 2 * N;
    held.reserve(room);
    std::string prefix;
    if (!stream.good())
        return false;

    for (;;) {
        if (clock.steadyNow() >= deadline)
            return false;
        if (held.size() >= room)
            room += N;
        const std::size_t want = room - held.size();
        const std::size_t before = held.size();
        held.resize(before + want);
        stream.read(&held[before], static_cast<std::streamsize>(want));
        const auto g = static_cast<std::size_t>(stream.gcount());
        held.resize(before + g);
        const bool atEnd = stream.eof();

        bool test = true;
        if (!atEnd) {
            if (g == 0) {
                if (stream.bad())
                    return false;
                pause();
                if (!stream.good())
                    return false;
                continue;
            }
            if (held.size() <= N) {
                if (!stream.good())
                    return false;
                continue;
            }
            if (location_ == ENDS)
                test = false;
        }

        if (test) {
            bool satisfied;
            if (wide) {
                std::wstring text;
                std::string unused;
                control.codec.to_wstring(held, unused, text);
                if (!prefix.empty())
                    text.insert(0, L".....");
                if (atEnd)
                    trimTrailingWide(text);
                std::wstring through;
                write_through_buf<std::wstring> out(&text, &through);
                satisfied = wmatcher(text, out);
                if (satisfied)
                    matched = encodeUtf8(through);
            } else {
                std::string window = prefix + held;
                if (atEnd)
                    trimTrailingNarrow(window);
                write_through_buf<std::string> out(&window, &matched);
                if (control.codec.evidence != EncodingEvidence::BOM)
                    out.m_converter = [](const std::string& s, std::string& t) { sanitizeForLog(s, t); };
                satisfied = matcher(window, out);
            }

            if (location_ == DOES_NOT_CONTAIN) {
                if (!satisfied)
                    return false;
                if (atEnd)
                    return true;
            } else {
                if (satisfied)
                    return true;
                if (location_ == STARTS)
                    return false;
            }
        }

        if (held.size() > N) {
            prefix = kMarker;
            held.erase(0, N);
        }
        if (stream.bad())
            return false;
        if (g == 0)
            pause();
        if (!stream.good())
            return false;
    }
}

} // namespace Corvanta::Common
