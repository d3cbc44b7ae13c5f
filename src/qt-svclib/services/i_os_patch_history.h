#pragma once
// What the alerting engine's last-patch condition reads from the OS patch
// worker ("WORKER_OSPATCHING"): whether OS patch management is on, and the
// records of the patches it knows.

#include <string>
#include <vector>

class IOsPatchHistory {
public:
    struct Record {
        std::string name;
        std::string status;  // "INSTALLED", "ALREADY_PATCHED", ...
        std::string timeUtc; // "time_utc"
    };

    virtual ~IOsPatchHistory() = default;
    // The patch configuration's "enabled".
    virtual bool osPatchManagementEnabled() = 0;
    // Empty when the records cannot be read. Any thread.
    virtual std::vector<Record> patchRecords() = 0;
};
