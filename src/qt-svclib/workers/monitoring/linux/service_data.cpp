#include "qt-svclib/workers/monitoring/linux/service_data.h"

#include "agent-common/globals.h"
#include "base/host_files.h"
#include "logging/vr_log.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QJsonObject>
#include <QtGlobal>

#include <mutex>

#include <sys/stat.h>

namespace Corvanta::Collectors {

namespace {

QJsonObject serviceRow(const QString& name, bool running, const QString& description)
{
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("displayName"), name},
                       {QStringLiteral("state"), running ? QStringLiteral("Running") : QStringLiteral("Stopped")},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("installDate"), QString()},
                       {QStringLiteral("startUserName"), QString()},
                       {QStringLiteral("_action_"), QStringLiteral("insert")}};
}

} // namespace

QJsonArray parseDisabledServices(const QString& text)
{
    QJsonArray names;
    for (const QString& line : trimmedLines(text)) {
        qDebug("line: %s", qUtf8Printable(line));
        if (line.startsWith(QLatin1String("UNIT")))
            continue;
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 2)
            continue;
        const QString name = fields.at(0).trimmed();
        // "name@.service" is a template: its instances are units, it is not.
        if (fields.at(1).contains(QLatin1String("disabled")) && !name.contains(QLatin1Char('@')))
            names.append(name);
    }
    qDebug("Items count: %d", static_cast<int>(names.size()));
    return names;
}

QJsonArray systemdServiceRows(const QString& listUnits, const QJsonArray& disabled)
{
    QJsonArray rows;
    QStringList seen;
    bool header = true;
    for (const QString& line : trimmedLines(listUnits)) {
        if (header) {
            header = false;
            continue;
        }
        if (line.contains(QLatin1String("loaded units listed")))
            continue;
        QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Failed units carry a one-character marker ("●", "*" in the C locale).
        if (fields.size() > 1 && fields.first().size() == 1 && !fields.first().at(0).isLetterOrNumber())
            fields.removeFirst();
        if (fields.size() < 2 || !fields.at(1).contains(QLatin1String("loaded")))
            continue;
        if (fields.size() < 5) {
            qWarning("ERROR COLS COUNT: %d", static_cast<int>(fields.size()));
            continue;
        }
        const bool running = fields.at(2) == QLatin1String("active") &&
                             (fields.at(3) == QLatin1String("running") || fields.at(3) == QLatin1String("exited"));
        QJsonObject row = serviceRow(fields.at(0), running, fields.mid(4).join(QLatin1Char(' ')));
        if (!disabled.isEmpty())
            row.insert(QStringLiteral("startMode"),
                       disabled.contains(fields.at(0)) ? QStringLiteral("Disabled") : QStringLiteral("Enabled"));
        rows.append(row);
        seen.append(fields.at(0));
    }
    for (const QJsonValue& value : disabled) {
        const QString name = value.toString();
        if (seen.contains(name))
            continue;
        VRLOG_DEBUG("Found disabled service not in \"systemctl list-units\" results: {}", name);
        QJsonObject row = serviceRow(name, false, QString());
        row.insert(QStringLiteral("startMode"), QStringLiteral("Disabled"));
        rows.append(row);
        seen.append(name);
    }
    return rows;
}

QJsonArray sysvServiceRows(const QString& statusAll)
{
    QJsonArray rows;
    for (const QString& line : trimmedLines(statusAll)) {
        // Debian: " [ + ]  cron", " [ - ]  dbus", " [ ? ]  hwclock.sh" (state unknown: no row).
        if (line.startsWith(QLatin1String("[ "))) {
            const int close = line.indexOf(QLatin1Char(']'));
            if (close < 0)
                continue;
            const QString mark = line.mid(1, close - 1).trimmed();
            const QString name = line.mid(close + 1).trimmed();
            if (name.isEmpty() || (mark != QLatin1String("+") && mark != QLatin1String("-")))
                continue;
            rows.append(serviceRow(name, mark == QLatin1String("+"), QString()));
            continue;
        }
        if (!line.contains(QLatin1String("stopped")) && !line.contains(QLatin1String("running")))
            continue;
        const QStringList pieces = line.split(QStringLiteral(" is "), Qt::SkipEmptyParts);
        if (pieces.size() < 2) {
            qWarning("ERROR COLS COUNT: %d", static_cast<int>(pieces.size()));
            continue;
        }
        // "Firewall is not running." is no running service.
        const bool stopped =
            pieces.at(1).contains(QLatin1String("stopped")) || pieces.at(1).contains(QLatin1String("not running"));
        rows.append(serviceRow(pieces.at(0), !stopped, QString()));
    }
    return rows;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

QJsonArray MonitoringWorkerPrivate::getDisabledServices(const QString&)
{
    const CommandOutput output = runTool(
        QStringLiteral("systemctl"),
        {QStringLiteral("list-unit-files"), QStringLiteral("--type=service"), QStringLiteral("--state=disabled")});
    return parseDisabledServices(QString::fromUtf8(output.text));
}

namespace {

// Folders whose unit files (and their .wants, .requires and drop-in folders)
// decide which units are enabled: an enable, disable, mask or a package that
// adds or removes a unit changes one of their times.
constexpr const char* kUnitFolders[] = {
    "/etc/systemd/system",     "/etc/systemd/system.control", "/run/systemd/system.control",
    "/run/systemd/transient",  "/run/systemd/generator.early", "/run/systemd/system",
    "/run/systemd/generator",  "/usr/local/lib/systemd/system", "/lib/systemd/system",
    "/usr/lib/systemd/system", "/run/systemd/generator.late",
};

QString modificationTime(const std::string& hostPath)
{
    struct stat info {};
    if (::stat(Corvanta::Common::HostFiles::path(hostPath).c_str(), &info) != 0)
        return QStringLiteral("-");
    return QString::number(info.st_mtim.tv_sec) + QLatin1Char('.') + QString::number(info.st_mtim.tv_nsec);
}

} // namespace

QString Corvanta::Collectors::unitFoldersStamp()
{
    QString stamp;
    for (const char* folder : kUnitFolders) {
        stamp += QLatin1String(folder) + QLatin1Char('=') + modificationTime(folder) + QLatin1Char(';');
        for (const std::string& entry : Corvanta::Common::HostFiles::list(folder)) {
            const QString name = QString::fromStdString(entry);
            if (name.endsWith(QLatin1String(".wants")) || name.endsWith(QLatin1String(".requires")) ||
                name.endsWith(QLatin1String(".d")))
                stamp += name + QLatin1Char('=') + modificationTime(std::string(folder) + "/" + entry) + QLatin1Char(';');
        }
    }
    return stamp;
}

QJsonArray MonitoringWorkerPrivate::disabledServiceUnits()
{
    if (!directSource())
        return getDisabledServices(QString());
    // The unit files change rarely: asked again only when their folders did.
    const QString stamp = unitFoldersStamp();
    std::lock_guard<std::mutex> lock(disabledUnitsMutex_);
    if (!disabledUnits_ || stamp != disabledUnitsStamp_) {
        disabledUnits_ = getDisabledServices(QString());
        disabledUnitsStamp_ = stamp;
    }
    return *disabledUnits_;
}

QJsonObject MonitoringWorkerPrivate::collectServiceData(QJsonDocument& document, const QDateTime& monTime, bool, bool)
{
    QJsonArray rows;
    // What sd_booted() tests: systemd is the running service manager.
    if (Corvanta::Common::HostFiles::exists("/run/systemd/system")) {
        const QJsonArray disabled = disabledServiceUnits();
        qDebug("DisabledServices size: %d", static_cast<int>(disabled.size()));
        const Globals* globals = Globals::GetInstance();
        if (globals != nullptr && globals->isDebug()) {
            for (const QJsonValue& entry : disabled)
                qDebug("%s", qUtf8Printable(entry.toString()));
            qDebug("End of list DisabledServices");
        }
        qInfo("systemctl found: reading the service units");
        const CommandOutput units = runTool(
            QStringLiteral("systemctl"), {QStringLiteral("list-units"), QStringLiteral("--type=service"), QStringLiteral("--all")});
        // list-units ends with 0 whenever it could list; anything else is an
        // error text, not a unit list.
        if (!units.succeeded)
            return QJsonObject{{QStringLiteral("items"), QJsonArray()}};
        rows = systemdServiceRows(QString::fromUtf8(units.text), disabled);
    } else {
        qInfo("systemctl not found: reading the SysV services");
        // `service` asks each script for its status: a script whose status
        // action checks more than a pid file is answered as it says.
        const CommandOutput status = runTool(QStringLiteral("service"), {QStringLiteral("--status-all")});
        if (!status.usable)
            return QJsonObject{{QStringLiteral("items"), QJsonArray()}};
        rows = sysvServiceRows(QString::fromUtf8(status.text));
    }
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("linuxDaemon"), monTime, rows);
    return QJsonObject{{QStringLiteral("items"), rows}};
}
