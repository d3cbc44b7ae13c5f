#include "agent-common/translations/agent_paths.h"

#include "base/root_paths.h"

#include <filesystem>

namespace AgentPaths {

bool programDataPathW(std::wstring& out)
{
    const std::string narrow = programDataPath();
    out.clear();
    out.reserve(narrow.size());
    for (const char c : narrow)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return true;
}

std::string programDataPath() { return Corvanta::Common::programDataDir(); }

std::string programFilesPath() { return Corvanta::Common::programFilesDir(); }

std::string logsPath()
{
    namespace fs = std::filesystem;
    const fs::path logs = fs::path(programDataPath()) / "logs";
    fs::create_directories(logs);
    fs::permissions(logs, static_cast<fs::perms>(0775), fs::perm_options::replace);
    return logs.string();
}

} // namespace AgentPaths
