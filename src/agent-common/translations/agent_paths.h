#pragma once
// The agent's fixed install directories, without needing the process-wide
// globals. Every path is resolved through the installation root (so that
// CORVANTA_ROOT relocates it).

#include <string>

namespace AgentPaths {

// The data directory ("/opt/CorvantaAgent/programdata") as a wide text, one
// wide character per byte of the 8-bit form; always true.
bool programDataPathW(std::wstring& out);
std::string programDataPath();
// "/opt/CorvantaAgent/programfiles"
std::string programFilesPath();
// The data directory followed by "/logs", created with its parents when
// missing and set to 0775. Throws std::filesystem::filesystem_error when the
// directory cannot be created or its permissions cannot be set.
std::string logsPath();

} // namespace AgentPaths
