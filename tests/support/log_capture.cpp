#include "support/log_capture.h"
#include "support/temp_dir.h"

#include "logging/vr_logger.h"

#include <mutex>
#include <sys/stat.h>

namespace Corvanta::Test {
namespace {
std::once_flag g_once;
std::string g_dir;

void ensureLogger()
{
    std::call_once(g_once, [] {
        static TempDir dir; // removed at exit
        g_dir = dir.path();
        auto& logger = AgentLogger::instance();
        if (!logger.ready())
            logger.init(g_dir, "test", false, "v1.0", 0, true, 0, 30, 100000000, 0, 2, false);
    });
}

long long fileSize(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}
} // namespace

LogCapture::LogCapture()
{
    ensureLogger();
    reset();
}

void LogCapture::reset()
{
    flushLogFile();
    file_ = AgentLogger::instance().currentLogFile();
    offset_ = file_.empty() ? 0 : fileSize(file_);
}

std::string LogCapture::text() const
{
    flushLogFile();
    const std::string current = AgentLogger::instance().currentLogFile();
    // What the marked file got after the mark (a file cut shorter than the
    // mark is taken whole).
    std::string text;
    if (!file_.empty()) {
        const std::string marked = readFile(file_);
        text = static_cast<long long>(marked.size()) < offset_ ? marked
                                                                 : marked.substr(static_cast<std::size_t>(offset_));
    }
    // The log rotated since the mark (a test binary's log passes the rotation
    // size in the middle of some test): the marked file keeps its name, the
    // lines after the rotation are in the new one.
    if (!current.empty() && current != file_)
        text += readFile(current);
    return text;
}

void LogCapture::reattach()
{
    ensureLogger();
    auto& logger = AgentLogger::instance();
    logger.stop();
    logger.init(g_dir, "test", false, "v1.0", 0, true, 0, 30, 100000000, 0, 2, false);
}

std::string LogCapture::directory()
{
    ensureLogger();
    return g_dir;
}

char severityOf(const std::string& log, const std::string& needle)
{
    const auto at = log.find(needle);
    if (at == std::string::npos)
        return '?';
    const auto newline = log.rfind('\n', at);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    // "HH:MM:SS.mmm X ..." or "YYYY-MM-DD HH:MM:SS.mmm X ..."
    std::size_t letter = log.find(' ', start);
    if (letter != std::string::npos && start + 4 < log.size() && log[start + 4] == '-')
        letter = log.find(' ', letter + 1);
    if (letter == std::string::npos || letter + 2 >= log.size() || log[letter + 2] != ' ')
        return '?';
    return log[letter + 1];
}

} // namespace Corvanta::Test
