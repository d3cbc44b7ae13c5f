#pragma once
// Every fixed absolute location of the programs themselves (/opt/CorvantaAgent,
// systemd unit folders, the hand-over sockets under /tmp, ...) is resolved here,
// so that a whole installation can be relocated under CORVANTA_ROOT for the
// local demo and for integration tests. No other code spells these roots.

#include <string>

namespace Corvanta::Common {

// Value of CORVANTA_ROOT (without trailing '/'), or the override set by
// setRootOverride; empty means the real file system.
std::string installRoot();

// Maps an absolute program location under the install root. Relative paths
// are returned unchanged.
std::string rootedPath(const std::string& absolutePath);

// Tests may pin the root without touching the environment. An empty optional
// text ("") pins the real root; call clearRootOverride to use the environment.
void setRootOverride(const std::string& root);
void clearRootOverride();

// Well-known locations, already rooted.
std::string installDir();      // /opt/CorvantaAgent
std::string programFilesDir(); // /opt/CorvantaAgent/programfiles
std::string programDataDir();  // /opt/CorvantaAgent/programdata

} // namespace Corvanta::Common
