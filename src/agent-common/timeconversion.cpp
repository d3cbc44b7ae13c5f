#include "agent-common/timeconversion.h"

#include "agent-common/monitoring/distress_capture.h"
#include "logging/vr_log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <date/tz.h>

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace VemraAgentCommon {
namespace {

std::mutex g_pathMutex; // guards g_tzDatabasePath
std::string g_tzDatabasePath;
std::mutex g_localMutex; // serialises the one-time local zone lookup
std::string g_localZoneName;

const boost::gregorian::date kEpochDate(1970, 1, 1);

// The wall-clock reading as if it were UTC, in whole seconds (fraction dropped).
std::int64_t readingSeconds(const boost::posix_time::ptime& time)
{
    const auto tod = time.time_of_day();
    return static_cast<std::int64_t>((time.date() - kEpochDate).days()) * 86400 + tod.hours() * 3600 +
           tod.minutes() * 60 + tod.seconds();
}

boost::posix_time::ptime fromReadingSeconds(std::int64_t seconds)
{
    return boost::posix_time::ptime(kEpochDate) + boost::posix_time::hours(seconds / 3600) +
           boost::posix_time::seconds(seconds % 3600);
}

std::string timeText(const boost::posix_time::ptime& time) { return boost::posix_time::to_simple_string(time); }

[[noreturn]] void throwUnknownZone(const std::string& name)
{
    // The same error the date library raises for a name it does not know.
    throw std::runtime_error(name + " not found in timezone database");
}

// The process's own zone through the database. TZ wins over /etc/localtime,
// as it does for the C library (the date library itself only reads the link);
// a TZ the database does not know is a failure, like it is for Qt.
std::string currentZoneFromDatabase()
{
    if (const char* tz = std::getenv("TZ")) {
        std::string name = tz;
        if (!name.empty() && name[0] == ':')
            name.erase(0, 1);
        const std::string zoneinfo = "/usr/share/zoneinfo/";
        if (name.compare(0, zoneinfo.size(), zoneinfo) == 0)
            name.erase(0, zoneinfo.size());
        if (!name.empty())
            return date::locate_zone(name)->name();
    }
    return date::current_zone()->name();
}

std::int64_t qtOffsetAt(const QTimeZone& zone, std::int64_t instant)
{
    return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(instant, Qt::UTC));
}

// Local reading in a Qt zone to the UTC instant, with the same gap and
// overlap errors as the database engine. Transitions are more than a day
// apart, so the offsets a day before and a day after are the only candidates.
std::int64_t qtLocalToInstant(const QTimeZone& zone, std::int64_t reading, const std::string& name)
{
    std::int64_t found[2];
    int count = 0;
    for (std::int64_t probe : {reading - 86400, reading + 86400}) {
        const std::int64_t candidate = reading - qtOffsetAt(zone, probe);
        if (candidate + qtOffsetAt(zone, candidate) == reading && (count == 0 || found[0] != candidate))
            found[count++] = candidate;
    }
    const auto local = fromReadingSeconds(reading);
    const std::string text = boost::gregorian::to_iso_extended_string(local.date()) + " " +
                             boost::posix_time::to_simple_string(local.time_of_day());
    if (count == 0)
        throw TimeConversion::ConverionError(TimeConversion::ConverionError::Nonexistent,
                                             text + " is in a gap in " + name);
    if (count == 2)
        throw TimeConversion::ConverionError(TimeConversion::ConverionError::Ambiguous,
                                             text + " is ambiguous in " + name);
    return found[0];
}

QTimeZone qtZone(const std::string& name)
{
    if (name == TimeConversion::utcZoneName)
        return QTimeZone::utc();
    QTimeZone zone(QByteArray::fromStdString(name));
    if (!zone.isValid())
        throwUnknownZone(name);
    return zone;
}

} // namespace

bool TimeConversion::isTzDataPathSet()
{
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return !g_tzDatabasePath.empty();
}

std::string TimeConversion::tzDatabasePath()
{
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return g_tzDatabasePath;
}

void TimeConversion::resetForTesting()
{
    std::scoped_lock lock(g_pathMutex, g_localMutex);
    g_tzDatabasePath.clear();
    g_localZoneName.clear();
}

std::string TimeConversion::localTimeZoneName()
{
    std::lock_guard<std::mutex> lock(g_localMutex);
    if (!g_localZoneName.empty())
        return g_localZoneName;

    std::string name;
    if (isTzDataPathSet()) {
        try {
            name = currentZoneFromDatabase();
        } catch (...) {
        }
    }
    if (name.empty()) {
        // Only the local zone falls back; conversions between named zones
        // keep using the database when it is set.
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "FAILED_TO_UPDATE_COMPONENT_TZ_DATA",
                            "Failed to load tzdata timezone db. Switch to the second variant");
        VRLOG_INFO("Failed to load tzdata timezone db. Switch to the second variant");
        const QTimeZone system = QTimeZone::systemTimeZone();
        if (system.isValid())
            name = system.id().toStdString();
    }
    if (name.empty()) {
        name = utcZoneName;
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "FAILED_TO_UPDATE_COMPONENT_TZ_DATA",
                            "Failed to load tzdata timezone db. Switch to the UTC");
        VRLOG_INFO("Failed to load tzdata timezone db. Switch to the UTC");
    }
    g_localZoneName = name;
    return name;
}

void TimeConversion::setTzDatabasePath(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(g_pathMutex);
        if (path == g_tzDatabasePath) {
            VRLOG_INFO("Path already set to {}", path);
            return;
        }
    }

    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    if (ec || !boost::filesystem::exists(status)) {
        const std::string reason = ec ? ec.message() : std::generic_category().message(ENOENT);
        VRLOG_ERROR("Failed to find TZ database: {}", reason);
        return;
    }

    try {
        std::lock_guard<std::mutex> lock(g_pathMutex);
        g_tzDatabasePath = path;
        VRLOG_INFO("Set TZ database path to {}", path);
        // Conversions read the system's zone database (this build of the
        // library has no other location); make sure it loads.
        (void)date::get_tzdb();
    } catch (const std::exception& e) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "FAILED_TO_SET_COMPONENT_TZ_DATA",
                            fmt::format("Failed to set tzdata timezone db: {}", e.what()));
        VRLOG_ERROR("Failed to set tzdb: {}", e.what());
    } catch (...) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "FAILED_TO_SET_COMPONENT_TZ_DATA",
                            "Failed to set tzdata timezone db. Unknown exception thrown.");
        VRLOG_ERROR("Failed to set tzdb. Unknown exception thrown.");
    }
}

boost::posix_time::ptime TimeConversion::convertTime(const std::string& fromZone, const boost::posix_time::ptime& time,
                                                     const std::string& toZone, const std::string& label)
{
    const auto resolve = [](const std::string& zone) {
        return zone.empty() || zone == localZoneAlias ? localTimeZoneName() : zone;
    };
    const std::string from = resolve(fromZone);
    const std::string to = resolve(toZone);
    const std::int64_t reading = readingSeconds(time);
    std::int64_t converted = 0;

    if (isTzDataPathSet()) {
        (void)date::locate_zone("Etc/UTC");
        const date::time_zone* source = date::locate_zone(from);
        date::sys_seconds instant;
        try {
            instant = source->to_sys(date::local_seconds(std::chrono::seconds(reading)));
        } catch (const date::nonexistent_local_time& e) {
            throw ConverionError(ConverionError::Nonexistent, e.what());
        } catch (const date::ambiguous_local_time& e) {
            throw ConverionError(ConverionError::Ambiguous, e.what());
        }
        const date::time_zone* target = date::locate_zone(to);
        VRLOG_DEBUG("locate_zone return={}, tz name={}", static_cast<const void*>(target),
                    target ? target->name() : std::string("NULL"));
        const auto info = target->get_info(instant);
        converted = instant.time_since_epoch().count() + info.offset.count();
        VRLOG_DEBUG("timeConvertedAsTimeT = {}", converted);
        VRLOG_DEBUG("DATE: {}: Converted time from {} to {} Input: {} Output: {}", label, from, to, timeText(time),
                    timeText(fromReadingSeconds(converted)));
    } else {
        const QTimeZone source = qtZone(from);
        const std::int64_t instant = qtLocalToInstant(source, reading, from);
        const QTimeZone target = qtZone(to);
        converted = instant + qtOffsetAt(target, instant);
        VRLOG_DEBUG("QTZ: {}: Converted time from {} to {} Input: {} Output: {}", label, from, to, timeText(time),
                    timeText(fromReadingSeconds(converted)));
    }
    return fromReadingSeconds(converted);
}

TzDataComponent tzDataComponent(const std::string& resourcesHost, const std::string& sha256)
{
    TzDataComponent component;
    component.url = "https://" + resourcesHost + "/Timezone/tzdata_" + component.version + ".zip";
    component.sha256 = sha256;
    return component;
}

} // namespace VemraAgentCommon
