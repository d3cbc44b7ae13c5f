#include "logging/vr_log.h"

#include "base/utf8.h"

#include <cstdio>
#include <iostream>

namespace vrlog_detail {

void truncateMessage(std::string& message)
{
    if (message.size() <= kMaxMessage)
        return;
    std::size_t keep = kMaxMessage - std::strlen(kTruncatedMarker);
    // When the first dropped byte continues a UTF-8 sequence, the cut splits
    // a character: step back to its lead byte so that no half character stays
    // in front of the marker.
    // A UTF-8 character has at most three continuation bytes; binary junk
    // does not make the cut walk further.
    const std::size_t limit = keep - 3;
    while (keep > limit && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80)
        --keep;
    message.resize(keep);
    message += kTruncatedMarker;
}

bool loggerReady() { return AgentLogger::instance().ready(); }

void notReady(const char* prefix, const std::string& text)
{
    try {
        std::string line = prefix;
        line += text;
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
    }
}

void failed(const char* line)
{
    std::fputs(line, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void emitRecord(int severity, const char* file, unsigned line, const std::string& message)
{
    AgentLogger::instance().writeRecord(severity, file, line, message);
}

void emitErrorCode(const char* file, unsigned line, const std::string& message, std::uint64_t code)
{
    AgentLogger::instance().writeRecord(VR_SEV_ERROR, file, line, message + " " + errorCodeText(code));
}

void emitPlainDebug(const std::string& message) { AgentLogger::instance().writeUntagged(VR_SEV_DEBUG, message); }

std::string wideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto cp = static_cast<char32_t>(wc);
        if (cp > 0x10FFFF)
            throw std::range_error("code point out of range");
        Corvanta::Common::Utf8::append(out, cp);
    }
    return out;
}

} // namespace vrlog_detail

namespace vrlog {

void log(int severity, const char* file, unsigned line, const char* pattern) noexcept
{
    const char* text = pattern ? pattern : "[null char*]";
    if (!vrlog_detail::loggerReady()) {
        vrlog_detail::notReady("Agent logger not initialized! Console only: ", text);
        return;
    }
    try {
        std::string message = text;
        vrlog_detail::truncateMessage(message);
        vrlog_detail::emitRecord(severity, file, line, message);
    } catch (...) {
        vrlog_detail::failed("FIX ME! Failed to log message!");
    }
}

void log(int severity, const char* file, unsigned line, const std::string& message) noexcept
{
    if (!vrlog_detail::loggerReady()) {
        vrlog_detail::notReady("Agent logger not initialized! Console only: ", message);
        return;
    }
    try {
        if (message.size() <= vrlog_detail::kMaxMessage) {
            vrlog_detail::emitRecord(severity, file, line, message);
        } else {
            std::string cut = message;
            vrlog_detail::truncateMessage(cut);
            vrlog_detail::emitRecord(severity, file, line, cut);
        }
    } catch (...) {
        vrlog_detail::failed("FIX ME! Failed to log message!");
    }
}

LogStream::~LogStream()
{
    const std::string pieces = stream_.str();
    if (!vrlog_detail::loggerReady()) {
        vrlog_detail::notReady("Agent logger not initialized! Messages going to console only: ", pieces);
        return;
    }
    try {
        if (broken_)
            throw std::runtime_error("stream failure");
        vrlog_detail::emitRecord(severity_, file_, line_, pieces);
    } catch (...) {
        std::string l = "FIX ME! Failed to log message! " + pieces;
        vrlog_detail::failed(l.c_str());
    }
}

} // namespace vrlog
