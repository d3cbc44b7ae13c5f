#include "base/root_paths.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace Corvanta::Common {
namespace {
std::mutex g_mutex;
std::optional<std::string> g_override;

std::string stripTrailingSlashes(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    if (s == "/")
        s.clear();
    return s;
}
} // namespace

std::string installRoot()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_override)
            return *g_override;
    }
    const char* env = std::getenv("CORVANTA_ROOT");
    return stripTrailingSlashes(env ? env : "");
}

std::string rootedPath(const std::string& absolutePath)
{
    if (absolutePath.empty() || absolutePath.front() != '/')
        return absolutePath;
    const std::string root = installRoot();
    if (root.empty())
        return absolutePath;
    return root + absolutePath;
}

void setRootOverride(const std::string& root)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_override = stripTrailingSlashes(root);
}

void clearRootOverride()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_override.reset();
}

std::string installDir() { return rootedPath("/opt/CorvantaAgent"); }
std::string programFilesDir() { return rootedPath("/opt/CorvantaAgent/programfiles"); }
std::string programDataDir() { return rootedPath("/opt/CorvantaAgent/programdata"); }

} // namespace Corvanta::Common
