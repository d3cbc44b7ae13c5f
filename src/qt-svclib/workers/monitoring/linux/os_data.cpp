#include "qt-svclib/workers/monitoring/linux/os_data.h"

#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"
#include "logging/vr_logger.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include "agent-common/globals.h"

#include <sys/utsname.h>

#include <QLocale>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace Corvanta::Collectors {

namespace {

// Key before the first "=", value after it; nullopt for a line without both.
std::optional<std::pair<QString, QString>> splitKeyValue(const QString& line)
{
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0 || eq == line.size() - 1)
        return std::nullopt;
    return std::make_pair(line.left(eq), line.mid(eq + 1));
}

QString withoutQuotes(QString text)
{
    return text.remove(QLatin1Char('"'));
}

QStringList words(const QString& text)
{
    return text.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

QMap<QString, QString> parseOsReleaseMap(const QString& text)
{
    QMap<QString, QString> map;
    const QString cleaned = withoutQuotes(text.trimmed());
    for (const QString& line : cleaned.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
        if (const auto kv = splitKeyValue(line))
            map.insert(kv->first, kv->second);
    }
    return map;
}

void applyOsRelease(QJsonObject& row, const QString& text, bool withIds)
{
    if (withIds) {
        row.insert(QStringLiteral("idLike"), QString());
        row.insert(QStringLiteral("id"), QString());
    }
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty())
            continue;
        const auto kv = splitKeyValue(line);
        if (!kv)
            continue;
        const QString& key = kv->first;
        if (key == QLatin1String("PRETTY_NAME")) {
            const QString name = withoutQuotes(kv->second);
            row.insert(QStringLiteral("name"), name);
            row.insert(QStringLiteral("description"), name);
        } else if (key == QLatin1String("VERSION_ID")) {
            row.insert(QStringLiteral("buildNumber"), withoutQuotes(kv->second));
        } else if (key == QLatin1String("ID_LIKE") && withIds) {
            row.insert(QStringLiteral("idLike"), kv->second);
        } else if (key == QLatin1String("ID") && withIds) {
            row.insert(QStringLiteral("id"), kv->second);
        }
    }
}

void applyVersionFields(QJsonObject& row, const QString& kernelRelease, const QMap<QString, QString>& osRelease)
{
    const QString release = withoutQuotes(kernelRelease.trimmed());
    row.insert(QStringLiteral("buildNumber"), release);
    row.insert(QStringLiteral("majorVersion"), release.split(QLatin1Char('.')).first());

    const auto name = osRelease.constFind(QStringLiteral("NAME"));
    const auto versionId = osRelease.constFind(QStringLiteral("VERSION_ID"));
    if (name != osRelease.cend() && versionId != osRelease.cend()) {
        const QStringList parts = versionId.value().split(QLatin1Char('.'));
        row.insert(QStringLiteral("majorVersion"), parts.first());
        QString shortName = name.value() + QLatin1Char(' ') + parts.first();
        if (parts.size() >= 2) {
            row.insert(QStringLiteral("minorVersion"), parts.at(1));
            shortName += QLatin1Char('.') + parts.at(1);
        }
        row.insert(QStringLiteral("shortName"), shortName);
    }
    row.insert(QStringLiteral("release"), osRelease.value(QStringLiteral("VERSION_CODENAME"), QStringLiteral("Unknown")));
}

QString architectureClass(const QString& unameMachine)
{
    const QString machine = unameMachine.trimmed();
    return machine == QLatin1String("x86_64") || machine == QLatin1String("aarch64") ? QStringLiteral("64-bit")
                                                                                     : QStringLiteral("32-bit");
}

QDateTime bootTimeFromProcStat(const QString& text)
{
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QStringList parts = words(line);
        if (parts.size() == 2 && parts.first() == QLatin1String("btime")) {
            bool ok = false;
            const qint64 seconds = parts.at(1).toLongLong(&ok);
            if (ok && seconds > 0)
                return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
        }
    }
    return {};
}

bool statHasDateWords(const QString& text)
{
    return words(text).size() >= 2;
}

QDateTime bootTimeFromStat(const QString& text)
{
    const QStringList parts = words(text);
    if (parts.size() < 2)
        return {};
    const QDate date = QDate::fromString(parts.at(0), QStringLiteral("yyyy-MM-dd"));
    const QString clock = parts.at(1);
    const int dot = clock.indexOf(QLatin1Char('.'));
    const QTime whole = QTime::fromString(dot < 0 ? clock : clock.left(dot), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !whole.isValid())
        return {};
    qint64 milliseconds = 0;
    if (dot >= 0) {
        const QString digits = clock.mid(dot + 1);
        bool ok = false;
        const double fraction = QStringLiteral("0.%1").arg(digits).toDouble(&ok);
        if (!ok)
            return {};
        milliseconds = std::llround(fraction * 1000.0);
    }
    return QDateTime(date, whole, Qt::LocalTime).addMSecs(milliseconds);
}

QDateTime bootTimeFromWho(const QString& text, const QDateTime& nowLocal)
{
    const QStringList parts = words(text);
    QDateTime parsed;
    if (parts.size() > 3)
        parsed = QLocale::c().toDateTime(parts.at(2) + QLatin1Char(' ') + parts.at(3), QStringLiteral("yyyy-M-d H:mm"));
    if (parsed.isValid() || parts.size() <= 4)
        return parsed;

    const QString format = QStringLiteral("yyyy MMM d H:mm");
    const auto build = [&](int year) {
        return QStringLiteral("%1 %2 %3 %4").arg(QString::number(year), parts.at(2), parts.at(3), parts.at(4));
    };
    parsed = QLocale::c().toDateTime(build(nowLocal.date().year()), format);
    if (parsed.isValid() && parsed > nowLocal) {
        const QString lastYear = build(nowLocal.date().year() - 1);
        VRLOG_INFO("uptime dateStr: {}", lastYear);
        parsed = QLocale::c().toDateTime(lastYear, format);
    }
    return parsed;
}

QDateTime bootTimeFromUptime(const QString& text)
{
    const QStringList parts = words(text);
    if (parts.size() < 2)
        return {};
    return QLocale::c().toDateTime(parts.at(0) + QLatin1Char(' ') + parts.at(1), QStringLiteral("yyyy-M-d H:mm:ss"));
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

void MonitoringWorkerPrivate::readOsRelease(QJsonObject& row, bool withIds)
{
    applyOsRelease(row, readHostFile("/etc/os-release").value_or(QString()), withIds);
}

QString MonitoringWorkerPrivate::readDmiValue(const QString& keyword, const char* dmiFile)
{
    const Globals* globals = Globals::GetInstance();
    if (globals == nullptr || !globals->isRunningAsRoot())
        return QString();
    if (dmidecodeAvailable) {
        const QString answer = dmidecodeValue(keyword).trimmed();
        if (!answer.isEmpty() && !answer.contains(QLatin1String("command not found")))
            return answer;
    }
    // The kernel's copy of the same firmware table; an unreadable file is no value.
    return readHostFile(dmiFile, 4096).value_or(QString()).trimmed();
}

QString MonitoringWorkerPrivate::readProductSerial()
{
    return readDmiValue(QStringLiteral("system-serial-number"), "/sys/class/dmi/id/product_serial");
}

QString MonitoringWorkerPrivate::readBiosDate()
{
    return readDmiValue(QStringLiteral("bios-release-date"), "/sys/class/dmi/id/bios_date");
}

void MonitoringWorkerPrivate::collectOsData(QJsonDocument& document, const QDateTime& monTime)
{
    QJsonObject row{{QStringLiteral("name"), QStringLiteral("linux")},
                    {QStringLiteral("description"), QStringLiteral("generic linux")}};
    const QString osReleaseText = readHostFile("/etc/os-release").value_or(QString());
    applyOsRelease(row, osReleaseText, false);

    // Boot time: the kernel's own record first; the older sources only when
    // it cannot be read (the status-change time of /proc is the time /proc was
    // mounted, which in a container is the container's start).
    QDateTime boot = bootTimeFromProcStat(readHostFile("/proc/stat").value_or(QString()));
    if (!boot.isValid()) {
        if (Utils::isRaspberryPi()) {
            boot = bootTimeFromUptime(QString::fromUtf8(runTool(QStringLiteral("uptime"), {QStringLiteral("-s")}).text));
        } else {
            const QString stat = QString::fromUtf8(
                runTool(QStringLiteral("stat"), {QStringLiteral("-c"), QStringLiteral("%z"), QStringLiteral("/proc/")})
                    .text);
            if (statHasDateWords(stat)) {
                boot = bootTimeFromStat(stat);
            } else {
                const QString who = QString::fromUtf8(runTool(QStringLiteral("who"), {QStringLiteral("-b")}).text);
                boot = bootTimeFromWho(who, Utils::currentDateTimeUtc().toLocalTime());
            }
        }
    }
    row.insert(QStringLiteral("lastBootTime"), Utils::dateTimeToJson(boot.toUTC(), false, true));
    VRLOG_INFO("Last Boot Time is: {}",
               boot.isValid() ? boot.toSecsSinceEpoch() : static_cast<qint64>(std::numeric_limits<quint32>::max()));

    QString machine;
    struct utsname names {};
    if (directSource() && ::uname(&names) == 0)
        machine = QString::fromLatin1(names.machine) + QLatin1Char('\n');
    else
        machine = QString::fromUtf8(runTool(QStringLiteral("uname"), {QStringLiteral("-m")}).text);
    row.insert(QStringLiteral("osArchitecture"), architectureClass(machine));
    row.insert(QStringLiteral("serialNumber"), readProductSerial());

    // The kernel publishes its release in /proc; uname -r prints the same.
    QString kernelRelease = readHostFile("/proc/sys/kernel/osrelease", 4096).value_or(QString()).trimmed();
    if (kernelRelease.isEmpty())
        kernelRelease = QString::fromUtf8(runTool(QStringLiteral("uname"), {QStringLiteral("-r")}).text);
    applyVersionFields(row, kernelRelease, parseOsReleaseMap(osReleaseText));

    for (const char* empty : {"bootDevice", "codeSet", "countryName", "installDate", "locale", "osLanguage",
                              "registeredUser", "systemDirectory", "systemDrive", "windowsDirectory"})
        row.insert(QLatin1String(empty), QString());
    row.insert(QStringLiteral("servicePackMajorVersion"), 0);
    row.insert(QStringLiteral("servicePackMinorVersion"), 0);
    row.insert(QStringLiteral("systemDevice"), Utils::isRaspberryPi() ? QStringLiteral("raspberry") : QString());

    // The forcing setting is honoured only in internal test environments.
    const bool forced = AgentLogger::isInternal() &&
                        Settings::instance()->get(SettingsType::Agent, QStringLiteral("PATCH_OS_REBOOT_FORCE")).toBool();
    const bool rebootPending = forced || Utils::isRebootPending();
    row.insert(QStringLiteral("pendingRebootReasons"), rebootPending ? QStringLiteral("LINUX_PM") : QString());

    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("os"), monTime, row);
}
