#pragma once
// The machine identifier the agent presents at registration and login:
//   "V5;" + system UUID + ";" + adapter part
// computed afresh on every call (nothing caches it).

#include <string>
#include <vector>

namespace Corvanta::Common {

struct ParsedMachineId {
    std::string version;
    std::string systemUuid;
    std::vector<std::string> adapterValues;
    bool valid = false;
};

std::string generateMachineId();

// The firmware UUID as printed by dmidecode (or the kernel's copy when
// dmidecode is not installed); the device-tree serial number on machines
// without firmware tables; empty when none can be read. One trailing line
// feed is removed, nothing else is changed.
std::string readSystemUuid();

ParsedMachineId parseMachineId(const std::string& id);

// Same UUID field and at least one adapter value in common (or identical texts).
bool isSameMachine(const std::string& a, const std::string& b);

// Makes CommonUtils::machineId() answer with generateMachineId(); called once
// at start-up by every program that presents the identifier.
void installMachineIdProvider();

namespace detail {
// Lets tests see the one-time warning about an identifier without UUID and adapters again.
void resetMissingIdentityWarning();
} // namespace detail

} // namespace Corvanta::Common
