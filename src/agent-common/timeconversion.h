#pragma once
// Converts a wall-clock date-time read in one time zone into the wall-clock
// date-time of the same moment in another zone. Zone names are IANA
// identifiers; the empty name and "_Local" stand for the machine's own zone.
//
// Two engines: the "date" library over the system's zone database (used once
// a deployed database folder was accepted by setTzDatabasePath), and Qt's time
// zones otherwise. Both give the same results and the same errors.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace VemraAgentCommon {

class TimeConversion {
public:
    // The local time cannot be converted unambiguously.
    class ConverionError : public std::runtime_error {
    public:
        enum Kind : int {
            Ambiguous = 0,   // occurs twice (end of daylight saving time)
            Nonexistent = 1, // does not occur (start of daylight saving time)
        };
        ConverionError(int kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
        int kind;
    };

    static constexpr const char* localZoneAlias = "_Local";
    // Used when the machine's zone cannot be found, and as Qt's UTC zone.
    static constexpr const char* utcZoneName = "Etc/Universal";

    // The reading in toZone of the moment whose reading in fromZone is time,
    // in whole seconds. Throws ConverionError for ambiguous and nonexistent
    // local times and std::runtime_error ("<name> not found in timezone
    // database") for an unknown zone name. The label appears in log lines only.
    boost::posix_time::ptime convertTime(const std::string& fromZone, const boost::posix_time::ptime& time,
                                         const std::string& toZone, const std::string& label);

    // Accepts the deployed zone database folder when it exists and the zone
    // database loads; the folder is recorded (a missing one leaves the earlier
    // path). Load failures are reported as distress.
    static void setTzDatabasePath(const std::string& path);
    static bool isTzDataPathSet();
    static std::string tzDatabasePath();
    // The machine's zone name, determined once per process.
    static std::string localTimeZoneName();

    // Forgets the recorded folder and the cached local zone (tests only).
    static void resetForTesting();
};

// The downloadable-component record of the zone database ("tz_data").
struct TzDataComponent {
    const char* code = "tz_data";
    std::string name = "tz_data";
    std::string url;
    std::string unused1;
    std::string version = "2024.01.31";
    std::string sha256;
    std::string vendor;
    std::string unused2;
    std::int32_t sizeInMb = 0;
    std::int32_t secondsToRetryDownload = 3600;
    // Folder of the component in the data directory.
    static constexpr const char* folder = "tzdata";
};

// Builds the record for the service's resources host (for example
// "resources.example.com") and the published SHA-256 of the archive.
TzDataComponent tzDataComponent(const std::string& resourcesHost, const std::string& sha256);

} // namespace VemraAgentCommon
