// Boot-time comparisons, expiry of remembered ids, waits, and facts about
// processes read from /proc.

#include "qt-shared/utils.h"

#include "base/clock.h"
#include "base/host_files.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QHash>
#include <QMap>
#include <QTimer>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <unistd.h>

namespace {

// "yyyy-MM-ddThh:mm:ss[.fff][Z]" as UTC seconds since the epoch.
std::optional<long long> bootSeconds(const std::string& text)
{
    const QByteArray spaced = Utils::isoToSpaceSeparated(QByteArray::fromStdString(text));
    try {
        const boost::posix_time::ptime t = boost::posix_time::time_from_string(spaced.toStdString());
        if (t.is_special())
            return std::nullopt;
        static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        return (t - epoch).total_seconds();
    } catch (...) {
        return std::nullopt;
    }
}

long long nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               Corvanta::Common::Clock::instance().now().time_since_epoch())
        .count();
}

// The parent id of a /proc/<pid>/stat line: the second field after the
// command name, which is enclosed in parentheses and may hold blanks or ")".
std::optional<qint64> parentFromStat(const std::string& stat)
{
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    const QList<QByteArray> fields =
        QByteArray::fromStdString(stat.substr(close + 1)).simplified().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    bool ok = false;
    const qint64 parent = fields.at(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return parent;
}

} // namespace

bool Utils::isBootTimeRecent(const std::string& bootTime)
{
    const auto boot = bootSeconds(bootTime);
    if (!boot) {
        qWarning().noquote() << "Failed to convert datetime checking if reboot activity should be sent, bootTime: " +
                                    QString::fromStdString(bootTime);
        return false;
    }
    const long long difference = std::llabs(nowSeconds() - *boot);
    qInfo() << "bootTime[" << QString::fromStdString(bootTime) << "] vs current time are [" << difference
            << "]s apart.";
    return difference < 86400;
}

bool Utils::bootTimesMatch(const std::string& time1, const std::string& time2)
{
    if (time1.empty() || time2.empty())
        return false;
    const auto first = bootSeconds(time1);
    const auto second = bootSeconds(time2);
    if (!first || !second) {
        // An unreadable pair counts as the same boot: no reboot is reported.
        qWarning().noquote() << "Failed to convert datetime when comparing boot times, dateTime1: " +
                                    QString::fromStdString(time1) + " dateTime2: " + QString::fromStdString(time2);
        return true;
    }
    const long long difference = std::llabs(*first - *second);
    qInfo() << "time1[" << QString::fromStdString(time1) << "] vs time2[" << QString::fromStdString(time2)
            << "] are [" << difference << "]s apart.";
    return difference < 61;
}

void Utils::purgeExpiredAuthIds(const int& lifetimeSeconds, QHash<QString, QDateTime>& authIds)
{
    const QDateTime now = currentDateTimeUtc();
    for (auto it = authIds.begin(); it != authIds.end();) {
        if (it.value().addSecs(lifetimeSeconds) < now) {
            qInfo() << "Removing authId since it has expired.." << it.key();
            it = authIds.erase(it);
        } else {
            ++it;
        }
    }
}

void Utils::delaySeconds(const int& seconds)
{
    qInfo() << "Delaying for " << seconds << " seconds";
    auto& clock = Corvanta::Common::Clock::instance();
    const auto end = clock.steadyNow() + std::chrono::seconds(seconds);
    while (clock.steadyNow() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        // A short pause between passes instead of spinning on an idle queue.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock.steadyNow());
        if (left.count() > 0)
            clock.sleepFor(std::min(left, std::chrono::milliseconds(10)));
    }
}

void Utils::waitMs(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

QMap<qint64, QString> Utils::readProcessInfo(qint64 processId)
{
    QMap<qint64, QString> chain;
    qint64 id = processId == 0 ? static_cast<qint64>(::getpid()) : processId;
    while (id > 1) {
        const std::string base = "/proc/" + std::to_string(id);
        // Arguments are separated by NUL bytes; shown separated by blanks.
        QByteArray cmdline =
            QByteArray::fromStdString(Corvanta::Common::HostFiles::read(base + "/cmdline", 8192).value_or(""));
        cmdline.replace('\0', ' ');
        chain.insert(id, QString::fromLocal8Bit(cmdline).trimmed());

        const auto stat = Corvanta::Common::HostFiles::read(base + "/stat", 8192);
        if (!stat)
            break;
        const auto parent = parentFromStat(*stat);
        if (!parent || chain.contains(*parent))
            break;
        id = *parent;
    }
    return chain;
}

qint64 Utils::residentMemoryBytes()
{
    for (const std::string& line : Corvanta::Common::HostFiles::readLines("/proc/self/status")) {
        if (line.rfind("VmRSS:", 0) != 0)
            continue;
        const auto digit = line.find_first_of("0123456789");
        if (digit == std::string::npos)
            return 0;
        return std::strtoll(line.c_str() + digit, nullptr, 10) * 1024;
    }
    return -1024;
}

QString Utils::toQuotedList(const QStringList& items)
{
    QStringList parts;
    for (const QString& item : items)
        parts.append(lowerWithoutLastChar(item));
    return QLatin1Char('"') + parts.join(QLatin1Char(',')) + QLatin1Char('"');
}
