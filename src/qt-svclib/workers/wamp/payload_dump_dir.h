#pragma once
// Folder into which the WAMP worker writes payload files while payload dumps
// are on; empty (no dumps) until the daemon start sets it.

#include <string>

namespace Corvanta::Common {

// Sets the folder to directory + "/payloads" (empty directory: no folder).
void setWampPayloadDumpDir(const std::string& directory);
std::string wampPayloadDumpDir();

} // namespace Corvanta::Common
