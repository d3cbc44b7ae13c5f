#pragma once
// Log statements. Every statement names a severity, its source location and a
// pattern with "{}" fields. A statement never throws: before the logger is
// ready it prints the formatted message on standard error (the raw pattern
// when formatting fails); when anything fails it prints one fixed line there
// and returns.

#include "logging/vr_logger.h"

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/xchar.h>

#include <QByteArray>
#include <QString>

// A QString is written as UTF-8; it takes no format specification.
template <>
struct fmt::formatter<QString> {
    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}')
            throw format_error("QString takes no format specification");
        return it;
    }
    template <typename FormatContext>
    auto format(const QString& s, FormatContext& ctx) const -> decltype(ctx.out())
    {
        const QByteArray utf8 = s.toUtf8();
        return std::copy(utf8.constData(), utf8.constData() + utf8.size(), ctx.out());
    }
};

namespace vrlog_detail {

constexpr std::size_t kMaxMessage = 512000;
constexpr const char* kTruncatedMarker = "... [truncated]";

// Cuts a message longer than kMaxMessage bytes, keeping whole UTF-8 sequences.
void truncateMessage(std::string& message);
bool loggerReady();
void notReady(const char* prefix, const std::string& text);
void failed(const char* line);
// Not "emit": Qt defines that word as a macro in every QObject header.
void emitRecord(int severity, const char* file, unsigned line, const std::string& message);
void emitErrorCode(const char* file, unsigned line, const std::string& message, std::uint64_t code);
void emitPlainDebug(const std::string& message);
std::string wideToUtf8(const std::wstring& text); // throws on code points above U+10FFFF

template <typename T, typename = void>
struct has_ostream : std::false_type {};
template <typename T>
struct has_ostream<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>> : std::true_type {};

// Maps an argument to something fmt formats the way log lines expect.
template <typename T>
decltype(auto) adapt(const T& v)
{
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, QByteArray>) {
        return v.constData(); // up to the first NUL, like a C string
    } else if constexpr (std::is_pointer_v<D> && !std::is_same_v<D, const char*> && !std::is_same_v<D, char*>) {
        return static_cast<const void*>(v);
    } else if constexpr (std::is_enum_v<D> && !fmt::is_formattable<D>::value) {
        return static_cast<std::underlying_type_t<D>>(v);
    } else if constexpr (!fmt::is_formattable<D>::value && has_ostream<D>::value) {
        return fmt::streamed(v);
    } else {
        return (v);
    }
}

} // namespace vrlog_detail

// Formats and cuts; throws on a formatting failure.
template <typename... Args>
std::string formatLogMessage(fmt::string_view pattern, const Args&... args)
{
    std::string message = fmt::vformat(pattern, fmt::make_format_args(vrlog_detail::adapt(args)...));
    vrlog_detail::truncateMessage(message);
    return message;
}

namespace vrlog_detail {

// The console line of a statement made before the logger is ready: filled in
// like the record would be, the pattern as it stands when that fails.
template <typename... Args>
void notReadyFormatted(const char* prefix, fmt::string_view pattern, const Args&... args) noexcept
{
    std::string text;
    try {
        text = formatLogMessage(pattern, args...);
    } catch (...) {
        try {
            text.assign(pattern.data(), pattern.size());
        } catch (...) {
        }
    }
    notReady(prefix, text);
}

} // namespace vrlog_detail

namespace vrlog {

// Ordinary form: pattern with one or more arguments.
template <typename... Args, typename = std::enable_if_t<(sizeof...(Args) > 0)>>
void log(int severity, const char* file, unsigned line, const char* pattern, const Args&... args) noexcept
{
    if (!vrlog_detail::loggerReady()) {
        if (pattern)
            vrlog_detail::notReadyFormatted("Agent logger not initialized! Console only: ", pattern, args...);
        else
            vrlog_detail::notReady("Agent logger not initialized! Console only: ", "[null char*]");
        return;
    }
    try {
        if (!pattern)
            throw fmt::format_error("null pattern");
        vrlog_detail::emitRecord(severity, file, line, formatLogMessage(pattern, args...));
    } catch (...) {
        vrlog_detail::failed("FIX ME! Failed to log message!");
    }
}

// Text pattern form.
template <typename... Args, typename = std::enable_if_t<(sizeof...(Args) > 0)>>
void log(int severity, const char* file, unsigned line, const std::string& pattern, const Args&... args) noexcept
{
    if (!vrlog_detail::loggerReady()) {
        vrlog_detail::notReadyFormatted("Agent logger not initialized! Console only: ", pattern, args...);
        return;
    }
    try {
        vrlog_detail::emitRecord(severity, file, line, formatLogMessage(pattern, args...));
    } catch (...) {
        vrlog_detail::failed("FIX ME! Failed to log message!");
    }
}

// Pattern-only form: the pattern is the message, braces and all.
void log(int severity, const char* file, unsigned line, const char* pattern) noexcept;
// Ready-text form.
void log(int severity, const char* file, unsigned line, const std::string& message) noexcept;

// Wide pattern form; the result is written as UTF-8.
template <typename... Args>
void logWide(int severity, const char* file, unsigned line, const wchar_t* pattern, const Args&... args) noexcept
{
    if (!vrlog_detail::loggerReady()) {
        std::string p;
        try {
            p = vrlog_detail::wideToUtf8(fmt::vformat(fmt::wstring_view(pattern ? pattern : L""),
                                                      fmt::make_wformat_args(args...)));
        } catch (...) {
            try {
                p = vrlog_detail::wideToUtf8(pattern ? pattern : L"");
            } catch (...) {
            }
        }
        vrlog_detail::notReady("Agent logger not initialized! Console only: ", p);
        return;
    }
    try {
        std::wstring wide = fmt::vformat(fmt::wstring_view(pattern), fmt::make_wformat_args(args...));
        std::string message = vrlog_detail::wideToUtf8(wide);
        vrlog_detail::truncateMessage(message);
        vrlog_detail::emitRecord(severity, file, line, message);
    } catch (...) {
        vrlog_detail::failed("FIX ME! Failed to log message!");
    }
}

// Error-code form, always at error severity; the message is not cut.
template <typename... Args>
void logErrorCode(std::uint64_t code, const char* file, unsigned line, const char* pattern, const Args&... args) noexcept
{
    if (!vrlog_detail::loggerReady()) {
        vrlog_detail::notReadyFormatted("Agent logger not initialized! Messages going to console only: ",
                                        pattern ? pattern : "", args...);
        return;
    }
    try {
        std::string message = fmt::vformat(pattern, fmt::make_format_args(vrlog_detail::adapt(args)...));
        vrlog_detail::emitErrorCode(file, line, message, code);
    } catch (...) {
        std::string line_ = "FIX ME! Failed to log error code message! ";
        line_ += pattern ? pattern : "";
        vrlog_detail::failed(line_.c_str());
    }
}

// Plain debug form: no readiness test, no location tag, not cut.
template <typename... Args>
void plainDebug(const char* pattern, const Args&... args) noexcept
{
    try {
        vrlog_detail::emitPlainDebug(fmt::vformat(pattern, fmt::make_format_args(vrlog_detail::adapt(args)...)));
    } catch (...) {
        std::string line_ = "FIX ME! Failed to log debug message! ";
        line_ += pattern ? pattern : "";
        vrlog_detail::failed(line_.c_str());
    }
}

// Streamed form: pieces appended in order, written when the statement ends.
class LogStream {
public:
    LogStream(int severity, const char* file, unsigned line) noexcept : severity_(severity), file_(file), line_(line) {}
    ~LogStream();
    template <typename T>
    LogStream& operator<<(const T& piece) noexcept
    {
        try {
            stream_ << piece;
        } catch (...) {
            broken_ = true;
        }
        return *this;
    }
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

private:
    int severity_;
    const char* file_;
    unsigned line_;
    std::ostringstream stream_;
    bool broken_ = false;
};

} // namespace vrlog

#define VRLOG(sev, ...) ::vrlog::log((sev), __FILE__, __LINE__, __VA_ARGS__)
#define VRLOG_INFO(...) VRLOG(VR_SEV_INFO, __VA_ARGS__)
#define VRLOG_WARN(...) VRLOG(VR_SEV_WARNING, __VA_ARGS__)
#define VRLOG_ERROR(...) VRLOG(VR_SEV_ERROR, __VA_ARGS__)
#define VRLOG_FATAL(...) VRLOG(VR_SEV_FATAL, __VA_ARGS__)
// Debug lines run, and evaluate their arguments, only while verbose is set.
#define VRLOG_DEBUG(...)                                                                                               \
    do {                                                                                                               \
        if (::AgentLogger::isVerbose())                                                                                \
            VRLOG(VR_SEV_DEBUG, __VA_ARGS__);                                                                          \
    } while (0)
// Detail lines for internal test environments; the location shows "-INTERNAL".
#define VRLOG_INTERNAL(sev, ...)                                                                                       \
    do {                                                                                                               \
        if (::AgentLogger::isInternal())                                                                               \
            ::vrlog::log((sev), __FILE__ "-INTERNAL", __LINE__, __VA_ARGS__);                                          \
    } while (0)
#define VRLOG_WIDE(sev, ...) ::vrlog::logWide((sev), __FILE__, __LINE__, __VA_ARGS__)
#define VRLOG_ERROR_CODE(code, ...) ::vrlog::logErrorCode((code), __FILE__, __LINE__, __VA_ARGS__)
#define VRLOG_STREAM(sev) ::vrlog::LogStream((sev), __FILE__, __LINE__)
#define VRLOG_PLAIN_DEBUG(...) ::vrlog::plainDebug(__VA_ARGS__)
#define VRLOG_TRACE_FUNCTION() ::FunctionTraceScope vr_function_trace_scope_(__func__, __FILE__, __LINE__)
