#pragma once
// The distribution as /etc/os-release names it.

#include <string>

struct OsInfo {
    // The ID value exactly as written (quotes kept), empty when missing.
    std::string id;
    // "deb" for the Debian family, "rh" for the Red Hat and SUSE families,
    // empty when neither is recognised.
    std::string family;
};
