#include "qt-svclib/workers/wamp/payload_dump_dir.h"

#include <mutex>

namespace Corvanta::Common {

namespace {
std::mutex g_mutex;
std::string g_dumpDir;
} // namespace

void setWampPayloadDumpDir(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // No directory means no dumps, never a folder at the file-system root.
    g_dumpDir = directory.empty() ? std::string() : directory + "/payloads";
}

std::string wampPayloadDumpDir()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dumpDir;
}

} // namespace Corvanta::Common
