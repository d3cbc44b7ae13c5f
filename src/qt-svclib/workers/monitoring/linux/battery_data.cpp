// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include "base/host_files.h"
#include "logging/vr_logger.h"
#include "qt-svclib/monitors/battery_uevent_keys.h"

#include <QJsonArray>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

const char* const kPowerSupply = "/sys/class/power_supply";

// The uevent files of the power supplies, in listing order; none when the
// class folder is missing (`present` false).
std::vector<std::string> ueventFiles(bool& present)
{
    using Corvanta::Common::HostFiles;
    std::vector<std::string> out;
    present = HostFiles::exists(kPowerSupply);
    if (!present) {
        VRLOG_DEBUG("No battery info in {}", kPowerSupply);
        return out;
    }
    for (const std::string& entry : HostFiles::list(kPowerSupply)) {
        const std::string dir = std::string(kPowerSupply) + "/" + entry;
        const std::string uevent = dir + "/uevent";
        if (!HostFiles::exists(uevent))
            continue;
        VRLOG_DEBUG("Found power supply directory: {}", dir);
        VRLOG_DEBUG("Found power supply uevent file: {}", uevent);
        out.push_back(uevent);
    }
    return out;
}

QString readUevent(const std::string& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::optional<std::string> text = Corvanta::Common::HostFiles::read(path);
        if (text && !text->empty())
            return QString::fromStdString(*text);
    }
    return {};
}

// Logs every supply's whole uevent once per collector and process.
void logOnce(std::atomic<bool>& done, const std::vector<std::string>& files)
{
    if (done.exchange(true))
        return;
    for (const std::string& f : files)
        VRLOG_INFO("Battery info in {} is {}", f, readUevent(f));
}

template <typename Apply>
void forEachPair(const QString& text, Apply apply)
{
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        VRLOG_DEBUG("Battery Info: Name = {}, Value = {}", key, value);
        apply(key, value);
    }
}

// Adds the "battery" data set: one row per battery (a supply whose uevent
// path names "BAT"), its `columns` first not available, then filled by `fill`
// from each KEY=VALUE pair and logged by `logRow`. Nothing when the
// power-supply class is missing.
template <typename Fill, typename LogRow>
void addBatteryRows(QJsonDocument& document, const QDateTime& monTime, std::atomic<bool>& logged,
                    std::initializer_list<const char*> columns, Fill fill, LogRow logRow)
{
    using namespace Corvanta::Common;
    bool present = false;
    const std::vector<std::string> files = ueventFiles(present);
    if (!present)
        return;
    logOnce(logged, files);
    QJsonArray rows;
    for (const std::string& path : files) {
        if (path.find("BAT") == std::string::npos)
            continue;
        QJsonObject row;
        for (const char* column : columns)
            row.insert(QLatin1String(column), BatteryDataNotAvailable);
        forEachPair(readUevent(path), [&](const QString& key, const QString& value) { fill(row, key, value); });
        logRow(row);
        if (AgentLogger::isVerbose())
            VRLOG_DEBUG("Battery item = {}", QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact)));
        rows.append(row);
    }
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("battery"), monTime, rows);
}

} // namespace

void MonitoringWorkerPrivate::collectBatteryData(QJsonDocument& document, const QDateTime& monTime)
{
    using namespace Corvanta::Common;
    static std::atomic<bool> logged{false};
    addBatteryRows(
        document, monTime, logged, {"name", "designCapacity", "maxCapacity", "isPresent"},
        [](QJsonObject& row, const QString& key, const QString& value) {
            row.insert(QStringLiteral("_action_"), QStringLiteral("insert"));
            if (key == QLatin1String(POWER_SUPPLY_NAME))
                row.insert("name", value);
            else if (key == QLatin1String(POWER_SUPPLY_CHARGE_FULL_DESIGN))
                row.insert("designCapacity", value);
            else if (key == QLatin1String(POWER_SUPPLY_CHARGE_FULL))
                row.insert("maxCapacity", value);
            else if (key == QLatin1String(POWER_SUPPLY_CYCLE_COUNT))
                row.insert("cycleCount", value);
            else if (key == QLatin1String(POWER_SUPPLY_MANUFACTURER))
                row.insert("manufacturer", value);
            else if (key == QLatin1String(POWER_SUPPLY_SERIAL_NUMBER))
                row.insert("serialNumber", value);
            else if (key == QLatin1String(POWER_SUPPLY_TECHNOLOGY))
                row.insert("technology", value);
            else if (key == QLatin1String(POWER_SUPPLY_PRESENT))
                row.insert("isPresent", value == QLatin1String("1") ? "true" : "false");
        },
        [](const QJsonObject& row) {
            VRLOG_DEBUG("Battery added: Name = {}, Max Capacity = {}, Design Capacity = {}",
                        row.value("name").toString(), row.value("maxCapacity").toString(),
                        row.value("designCapacity").toString());
        });
}

void MonitoringWorkerPrivate::collectBatteryPerfStatsData(QJsonDocument& document, const QDateTime& monTime)
{
    using namespace Corvanta::Common;
    static std::atomic<bool> logged{false};
    addBatteryRows(
        document, monTime, logged, {"name", "currentCapacity", "status", "isCharging"},
        [](QJsonObject& row, const QString& key, const QString& value) {
            if (key == QLatin1String(POWER_SUPPLY_NAME)) {
                row.insert("name", value);
            } else if (key == QLatin1String(POWER_SUPPLY_CAPACITY)) {
                row.insert("currentCapacity", value);
            } else if (key == QLatin1String(POWER_SUPPLY_STATUS)) {
                row.insert("status", value);
                row.insert("isCharging",
                           value.compare(QLatin1String("charging"), Qt::CaseInsensitive) == 0 ? "true" : "false");
            }
        },
        [](const QJsonObject& row) {
            VRLOG_DEBUG("Battery PerfStats added: Name = {}, Capacity = {}", row.value("name").toString(),
                        row.value("currentCapacity").toString());
        });
}
