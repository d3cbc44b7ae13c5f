#include "qt-svclib/workers/monitoring/components/monitoringworkeractivities.h"

#include "agent-common/translations/localized_message.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/monitoring_document.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <initializer_list>
#include <utility>

const int MonitoringWorkerActivities::watchedPorts[17] = {21,  22,  23,  25,  53,  69,  70,  79, 80,
                                                          110, 137, 156, 161, 179, 389, 443, 546};

namespace {

using Params = std::initializer_list<std::pair<const char*, QString>>;

// A row field as text; anything but a JSON string reads as empty.
QString field(const QJsonObject& row, const char* name)
{
    return row.value(QLatin1String(name)).toString();
}

QString action(const QJsonObject& row)
{
    return field(row, "_action_");
}

QString fill(QString text, std::initializer_list<QString> values)
{
    for (const QString& v : values)
        text = text.arg(v);
    return text;
}

void raise(QJsonObject& activity, const char* status, const QString& message, const char* key, Params params)
{
    activity.insert(QStringLiteral("activityStatus"), QLatin1String(status));
    activity.insert(QStringLiteral("message"), message);
    LocalizedMessage localized;
    localized.key = key;
    for (const auto& p : params)
        localized.addParam(p.first, p.second.toStdString());
    activity.insert(QStringLiteral("data"), MonitoringWorkerActivities::localizedMessageToJson(localized));
}

// The data of a data set's first datapoint.
QJsonValue firstData(const QJsonDocument& document, const char* name)
{
    return MonitoringDocumentHelpers::findDataset(document, QLatin1String(name))
        .value(QStringLiteral("datapoints"))
        .toArray()
        .first()
        .toObject()
        .value(QStringLiteral("data"));
}

QJsonArray firstRows(const QJsonDocument& document, const char* name)
{
    return firstData(document, name).toArray();
}

QJsonObject firstObject(const QJsonDocument& document, const char* name)
{
    return firstData(document, name).toObject();
}

// The first row of the port (its "portNo" text) whose status is "Open";
// empty when nothing listens on it.
QJsonObject openPortRow(const QJsonArray& rows, const QString& port)
{
    for (const QJsonValue& r : rows) {
        const QJsonObject row = r.toObject();
        if (field(row, "portNo") == port && field(row, "status") == QLatin1String("Open"))
            return row;
    }
    return {};
}

bool hasRowWith(const QJsonArray& rows, const char* column, const QString& value)
{
    return std::any_of(rows.begin(), rows.end(),
                       [&](const QJsonValue& r) { return r.toObject().value(QLatin1String(column)).toString() == value; });
}

// Within `limit` seconds of each other: false when a text is empty, true when
// one cannot be read.
bool withinSeconds(const QString& a, const QString& b, qint64 limit)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QDateTime ta = QDateTime::fromString(a, Qt::ISODate);
    const QDateTime tb = QDateTime::fromString(b, Qt::ISODate);
    if (!ta.isValid() || !tb.isValid())
        return true;
    return std::llabs(ta.secsTo(tb)) <= limit;
}

// Seconds from the boot time to now; false when the text cannot be read.
bool secondsSinceBoot(const QString& text, qint64& seconds)
{
    const QDateTime boot = QDateTime::fromString(text, Qt::ISODate);
    if (!boot.isValid())
        return false;
    seconds = boot.secsTo(Utils::currentDateTimeUtc());
    return true;
}

// A device that its change mark adds or removes (disk drives, disk partitions):
// its data set, its name's message parameter and the texts of both changes.
struct DeviceChange {
    const char* dataspec;
    const char* nameParam;
    const char* addedStatus;
    const char* addedText; // name, capacity, install date
    const char* addedKey;
    const char* removedStatus;
    const char* removedText; // name
    const char* removedKey;
};

void generateDeviceChange(const DeviceChange& device, bool suppress, const QString& dataspecName,
                          const QJsonObject& row, const QJsonObject& datapoint, QJsonObject& activity,
                          QJsonArray& activities)
{
    if (suppress || dataspecName != QLatin1String(device.dataspec))
        return;
    const QString name = field(row, "name");
    if (action(row) == QLatin1String("insert")) {
        const QString size = field(row, "size");
        const QString date = MonitoringWorkerActivities::timeText(datapoint.value(QStringLiteral("monTime")));
        raise(activity, device.addedStatus, fill(QString::fromLatin1(device.addedText), {name, size, date}),
              device.addedKey, {{device.nameParam, name}, {"capacity", size}, {"install_date", date}});
    } else if (action(row) == QLatin1String("delete")) {
        raise(activity, device.removedStatus, fill(QString::fromLatin1(device.removedText), {name}), device.removedKey,
              {{device.nameParam, name}});
    } else {
        return;
    }
    activities.append(activity);
}

} // namespace

QString MonitoringWorkerActivities::timeText(const QJsonValue& value)
{
    if (value.isUndefined() || value.isNull())
        return {};
    const QDateTime time = Utils::dateTimeFromJson(value, true);
    return time.isValid() ? time.toString(Qt::ISODate) : QString();
}

QJsonObject MonitoringWorkerActivities::localizedMessageToJson(const LocalizedMessage& message)
{
    QJsonObject out;
    writeLocalizedMessage(message, out);
    return out;
}

bool MonitoringWorkerActivities::containsActivityMessage(const QJsonObject& activity, const QJsonArray& activities)
{
    const QString message = activity.value(QStringLiteral("message")).toString();
    return std::any_of(activities.begin(), activities.end(), [&](const QJsonValue& a) {
        return a.toObject().value(QStringLiteral("message")).toString() == message;
    });
}

void MonitoringWorkerActivities::generateAntivirusThreatActivity(bool suppress, const QString& dataspecName,
                                                                 const QJsonObject& row, QJsonObject& activity,
                                                                 QJsonArray& activities)
{
    if (suppress || dataspecName != QLatin1String("antivirusThreat") || action(row) != QLatin1String("insert"))
        return;
    const QString name = field(row, "name");
    activity.insert(QStringLiteral("activityType"), QStringLiteral("ANTIVIRUS"));
    raise(activity, "WEBROOT_THREAT_DETECTED", fill(QStringLiteral("Webroot has detected a new threat: '%1'"), {name}),
          "agent_act_threat_detected", {{"anti_virus_threat", name}});
    activities.append(activity);
}

void MonitoringWorkerActivities::generatePortStatusActivity(bool suppress, const QString& dataspecName,
                                                            const QJsonObject& row, const QJsonDocument& submitted,
                                                            const QJsonDocument& last, QJsonObject& activity,
                                                            QJsonArray& activities)
{
    if (suppress || dataspecName != QLatin1String("portStatus"))
        return;
    const QString port = field(row, "portNo");
    const int number = port.toInt();
    if (std::find(std::begin(watchedPorts), std::end(watchedPorts), number) == std::end(watchedPorts))
        return;
    // The rows are keyed by the port alone, and a watched port always has a
    // row ("Closed" when nothing listens): its opening is a change of that
    // row's status, and a row that is merely new to the comparison (a base
    // rebuilt after a re-sync) is no opening. What counts is whether the
    // port listened in the snapshot the server accepted and listens now.
    // Without the accepted port list nothing is known to have changed.
    const QJsonValue before = firstData(submitted, "portStatus");
    if (!before.isArray())
        return;
    const QJsonObject wasOpen = openPortRow(before.toArray(), port);
    const QJsonObject isOpen = openPortRow(firstRows(last, "portStatus"), port);
    QJsonObject candidate = activity;
    if (wasOpen.isEmpty() && !isOpen.isEmpty()) {
        const QString protocol = field(isOpen, "protocol");
        const QString service = field(isOpen, "service");
        raise(candidate, "PORT_OPENED",
              fill(QStringLiteral("Port opened. PortNo: '%1', Protocol: '%2', ServiceName: '%3'"), {port, protocol, service}),
              "agent_act_port_open", {{"port", port}, {"protocol", protocol}, {"service_name", service}});
    } else if (!wasOpen.isEmpty() && isOpen.isEmpty()) {
        // Named as it was listening: the service that went away.
        const QString protocol = field(wasOpen, "protocol");
        const QString service = field(wasOpen, "service");
        raise(candidate, "PORT_CLOSED",
              fill(QStringLiteral("Port closed. PortNo: '%1', Protocol: '%2', ServiceName: '%3'"), {port, protocol, service}),
              "agent_act_port_close", {{"port", port}, {"protocol", protocol}, {"service_name", service}});
    } else {
        return;
    }
    activity = candidate;
    // Every changed row of the port (IPv4 and IPv6 listeners, tcp and udp)
    // names the same opening once.
    if (!containsActivityMessage(activity, activities))
        activities.append(activity);
}

void MonitoringWorkerActivities::generateNetworkInterfaceActivity(bool suppress, const QString& dataspecName,
                                                                  const QJsonObject& row, const QJsonObject& datapoint,
                                                                  QJsonObject& activity, QJsonArray& activities)
{
    if (suppress || dataspecName != QLatin1String("networkInterface"))
        return;
    const QString name = field(row, "interfaceName");
    const QString mac = field(row, "macAddress");
    const QString ip = field(row, "ipAddress");
    if (name.isEmpty() && mac.isEmpty() && ip.isEmpty())
        return;
    QString outcome = QStringLiteral("No Network activity action was taken");
    const QString mark = action(row);
    if (mark == QLatin1String("insert")) {
        QString installDate = timeText(datapoint.value(QStringLiteral("monTime")));
        if (installDate.trimmed().isEmpty())
            installDate = Utils::currentDateTimeUtc().toString(Qt::ISODate);
        outcome = fill(QStringLiteral("Network Adapter added: '%1', MacAddress: '%2', IPAddress: '%3', InstallDate: '%4'"),
                       {name, mac, ip, installDate});
        raise(activity, "ADAPTER_ADDED", outcome, "agent_act_net_add1",
              {{"adapter_name", name}, {"mac_addr", mac}, {"ip_addr", ip}, {"install_date", installDate}});
        activities.append(activity);
    } else if (mark == QLatin1String("update")) {
        outcome = fill(QStringLiteral("Network Adapter configuration changed: '%1', MacAddress: '%2', IPAddress: '%3'"),
                       {name, mac, ip});
        raise(activity, "ADAPTER_CONFIG_CHANGED", outcome, "agent_act_net_chg",
              {{"adapter_name", name}, {"mac_addr", mac}, {"ip_addr", ip}});
        activities.append(activity);
    } else if (mark == QLatin1String("delete")) {
        outcome = fill(QStringLiteral("Network Adapter removed: '%1', MacAddress: '%2', IPAddress: '%3'"), {name, mac, ip});
        raise(activity, "ADAPTER_REMOVED", outcome, "agent_act_net_rem1",
              {{"adapter_name", name}, {"mac_addr", mac}, {"ip_addr", ip}});
        activities.append(activity);
    }
    qInfo().noquote() << outcome;
}

void MonitoringWorkerActivities::generateDiskDriveActivity(bool suppress, const QString& dataspecName,
                                                           const QJsonObject& row, const QJsonObject& datapoint,
                                                           QJsonObject& activity, QJsonArray& activities)
{
    static const DeviceChange drive{
        "diskDrive", "disk_name",
        "DISK_DRIVE_ADDED", "Disk drive added: '%1', Capacity: '%2', InstallDate: '%3'",
        "agent_act_disk_drive_add",
        "DISK_DRIVE_REMOVED", "Disk drive removed: '%1'", "agent_act_disk_drive_rem"};
    generateDeviceChange(drive, suppress, dataspecName, row, datapoint, activity, activities);
}

void MonitoringWorkerActivities::generateDiskPartitionActivity(bool suppress, const QString& dataspecName,
                                                               const QJsonObject& row, const QJsonObject& datapoint,
                                                               QJsonObject& activity, QJsonArray& activities)
{
    static const DeviceChange partition{
        "diskPartition", "disk_partition",
        "DISK_PARTITION_ADDED", "Disk partition added: '%1', Capacity: '%2', InstallDate: '%3'",
        "agent_act_disk_part_add",
        "DISK_PARTITION_REMOVED", "Disk partition removed: '%1'", "agent_act_disk_part_rem"};
    generateDeviceChange(partition, suppress, dataspecName, row, datapoint, activity, activities);
}

void MonitoringWorkerActivities::generateLoggedOnUserActivity(bool suppress, const QString& dataspecName,
                                                              const QJsonObject& row, const QJsonObject& datapoint,
                                                              QJsonObject& activity, QJsonArray& activities)
{
    if (suppress || dataspecName != QLatin1String("loggedOnUser"))
        return;
    const QString user = field(row, "userName");
    const QString loggedIn = timeText(row.value(QStringLiteral("loggedInTime")));
    if (action(row) == QLatin1String("insert")) {
        raise(activity, "USER_LOGGED_IN", fill(QStringLiteral("User logged in: '%1', LoggedInTime: '%2'"), {user, loggedIn}),
              "agent_act_user_log_in", {{"user_name", user}, {"logged_in_time", loggedIn}});
    } else if (action(row) == QLatin1String("delete")) {
        const QString loggedOut = timeText(datapoint.value(QStringLiteral("monTime")));
        raise(activity, "USER_LOGGED_OUT",
              fill(QStringLiteral("User logged out: '%1', LoggedInTime: '%2', LoggedOffTime: '%3'"), {user, loggedIn, loggedOut}),
              "agent_act_user_log_out",
              {{"user_name", user}, {"logged_in_time", loggedIn}, {"logged_out_time", loggedOut}});
    } else {
        return;
    }
    activities.append(activity);
}

void MonitoringWorkerActivities::generateOSActivity(bool force, const QString& dataspecName, const QJsonObject& data,
                                                    const QJsonDocument& submitted, QJsonObject& activity,
                                                    QJsonArray& activities)
{
    if (dataspecName != QLatin1String("os"))
        return;
    const QJsonObject previous = firstObject(submitted, "os");
    const QJsonValue previousBoot = previous.value(QStringLiteral("lastBootTime"));
    if (previousBoot.isUndefined() || previousBoot.isNull())
        return;
    const QString previousText = timeText(previousBoot);
    const QString currentText = timeText(data.value(QStringLiteral("lastBootTime")));
    qInfo() << "lastBootTime recorded as: " << currentText << " UTC with previousBootTime: " << previousText << " UTC";
    if (!force) {
        if (withinSeconds(currentText, previousText, 60))
            return;
        qint64 sinceBoot = 0;
        if (!secondsSinceBoot(currentText, sinceBoot) || sinceBoot >= 86400)
            return;
    }
    raise(activity, "SYSTEM_REBOOTED", fill(QStringLiteral("System rebooted at '%1'"), {currentText}),
          "agent_act_sys_reboot", {{"reboot_date", currentText}});
    activities.append(activity);
}

void MonitoringWorkerActivities::generateFileVaultActivity(bool force, const QString& dataspecName,
                                                           const QJsonObject& data, const QJsonDocument& submitted,
                                                           QJsonObject& activity, QJsonArray& activities)
{
    if (dataspecName != QLatin1String("computerSystem"))
        return;
    const bool before = firstObject(submitted, "computerSystem").value(QStringLiteral("fileVaultIsOn")).toBool(false);
    const bool now = data.value(QStringLiteral("fileVaultIsOn")).toBool(false);
    if (before == now && !force)
        return;
    const QString word = now ? QStringLiteral("ON") : QStringLiteral("OFF");
    raise(activity, now ? "FILEVAULT_ENABLED" : "FILEVAULT_DISABLED",
          fill(QStringLiteral("FileVault was turned %1 for DiskVolume /"), {word}),
          now ? "agent_act_filevault_enabled" : "agent_act_filevault_disabled",
          {{"status", word}, {"deviceName", QStringLiteral("/")}, {"volume", QStringLiteral("/")}});
    activities.append(activity);
}

void MonitoringWorkerActivities::generateDiskVolumeActivity(bool suppress, bool itemActionFieldExists,
                                                            const QString& dataspecName, const QJsonObject& row,
                                                            const QJsonObject& datapoint, const QJsonDocument& submitted,
                                                            const QJsonDocument& last, QJsonObject& activity,
                                                            QJsonArray& activities)
{
    if (suppress || dataspecName != QLatin1String("diskVolume"))
        return;
    const QString name = field(row, "name");
    const auto added = [&] {
        const QString capacity = field(row, "capacity");
        const QString date = timeText(datapoint.value(QStringLiteral("monTime")));
        raise(activity, "DISK_VOLUME_ADDED",
              fill(QStringLiteral("Disk volume added: '%1', Capacity: '%2', InstallDate: '%3'"), {name, capacity, date}),
              "agent_act_disk_vol_add", {{"disk_volume", name}, {"capacity", capacity}, {"install_date", date}});
        activities.append(activity);
    };
    const auto removed = [&](bool once) {
        QJsonObject candidate = activity;
        raise(candidate, "DISK_VOLUME_REMOVED", fill(QStringLiteral("Disk volume removed: '%1'"), {name}),
              "agent_act_disk_vol_rem", {{"disk_volume", name}});
        if (once && containsActivityMessage(candidate, activities))
            return;
        activity = candidate;
        activities.append(activity);
    };

    if (itemActionFieldExists) {
        if (action(row) == QLatin1String("insert"))
            added();
        else if (action(row) == QLatin1String("delete"))
            removed(false);
        return;
    }
    if (row.contains(QStringLiteral("volumeFullPercentage")))
        return;
    const bool inSubmitted = hasRowWith(firstRows(submitted, "diskVolume"), "name", name);
    const bool inLast = hasRowWith(firstRows(last, "diskVolume"), "name", name);
    if (inLast && !inSubmitted)
        added();
    if (row.value(QStringLiteral("forceRemove")) == QJsonValue(true))
        removed(true);
}

void MonitoringWorkerActivities::generateMemoryActivity(bool suppress, const QString& dataspecName,
                                                        const QJsonObject& row, const QJsonObject& datapoint,
                                                        const QJsonDocument& submitted, const QJsonDocument& last,
                                                        QJsonObject& activity, QJsonArray& activities)
{
    if (suppress || dataspecName != QLatin1String("memory"))
        return;
    const QString tag = field(row, "tag");
    if (tag == QLatin1String("_average_"))
        return;
    const bool inSubmitted = hasRowWith(firstRows(submitted, "memory"), "tag", tag);
    const bool inLast = hasRowWith(firstRows(last, "memory"), "tag", tag);
    const QString locator = field(row, "deviceLocator");
    const QString capacity = field(row, "capacity");
    if (inLast && !inSubmitted) {
        const QString date = timeText(datapoint.value(QStringLiteral("monTime")));
        raise(activity, "MEMORY_ADDED",
              fill(QStringLiteral("Memory added: '%1', DeviceLocator: '%2', Capacity: '%3', InstallDate'%4'"),
                   {tag, locator, capacity, date}),
              "agent_act_mem_add1",
              {{"mem_tag", tag}, {"device_loc", locator}, {"capacity", capacity}, {"install_date", date}});
        activities.append(activity);
    } else if (inSubmitted && !inLast) {
        raise(activity, "MEMORY_REMOVED",
              fill(QStringLiteral("Memory removed: '%1', DeviceLocator: '%2', Capacity: '%3'"), {tag, locator, capacity}),
              "agent_act_mem_rem1", {{"mem_tag", tag}, {"device_loc", locator}, {"capacity", capacity}});
        activities.append(activity);
    }
}
