#pragma once
// The processor classes of the server's version manifest: each class names
// its packages with a key prefix ("arm64_agent_url", "agent_sha256", ...).
// Used by the agent's own self-update and by the updater program.

#include <QString>

namespace Corvanta::Common {

struct UpdatePackageClass {
    const char* name;      // as log lines call it: "arm32", "arm64", "x86_64"
    const char* keyPrefix; // "armv7a_", "arm64_" or ""
};

// The class of a machine by the text `uname -m` printed, tested in this
// order: "armv7"/"arm32", "aarch64"/"arm64", "x86_64"/"amd64". The text is
// taken as given (callers lower-case it where they must). nullptr when none
// matches.
const UpdatePackageClass* updatePackageClassFor(const QString& machine);

// "<prefix><family>_<suffix>", e.g. ("agent", "url") -> "arm64_agent_url".
QString updatePackageKey(const UpdatePackageClass& packageClass, const char* family, const char* suffix);

} // namespace Corvanta::Common
