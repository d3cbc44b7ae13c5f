#pragma once
// The build record: five texts fixed when the programs are built, the same in
// all four programs (they link one generated unit).
//
//   appVersion  product version, major.minor.build ("11.0.5635")
//   gitVersion  `git describe` of the source revision ("5.9-571-gfc3507242"),
//               "unknown" when built outside a git work tree
//   gitHash     abbreviated commit hash, "unknown" without git
//   gitBranch   source branch, "unknown" without git or on a detached checkout
//   appBuildTs  build time, UTC, ISO 8601 with seconds and "Z"

namespace Corvanta::Common {

struct BuildInfo {
    const char* appVersion;
    const char* gitVersion;
    const char* gitHash;
    const char* gitBranch;
    const char* appBuildTs;
};

const BuildInfo& buildInfo();

} // namespace Corvanta::Common
