// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/monitors/softwareinventorymonitor.h"

#include "base/host_files.h"
#include "qt-shared/utils_instance.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/rpm_install_time_format.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <mutex>

#include <sys/stat.h>
#include <zlib.h>

namespace Corvanta::SoftwareInventory {

namespace {

bool present(const QByteArray& whichOutput, const char* program)
{
    return !whichOutput.isEmpty() && !whichOutput.contains(QByteArray("no ") + program);
}

// The whole content of a gzip file; empty when it does not inflate.
std::string gunzip(const std::string& packed)
{
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&stream);
            return out;
        }
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    } while (rc != Z_STREAM_END && stream.avail_in > 0);
    inflateEnd(&stream);
    return out;
}

// Device, inode, size and change time of a host file; empty when missing.
std::string fileStamp(const std::string& hostPath)
{
    struct stat info {};
    if (::stat(Common::HostFiles::path(hostPath).c_str(), &info) != 0)
        return {};
    return std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' + std::to_string(info.st_size) + ':' +
           std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec);
}

// The dpkg part of the last listing with the stamp of the package database
// it was read from: dpkg-query (and the install-date logs) are read again
// only when the database changed.
struct DpkgListing {
    std::mutex mutex;
    std::string stamp;
    QByteArray listing;
};

DpkgListing& lastDpkgListing()
{
    static DpkgListing last;
    return last;
}

bool toolPresent(UtilsInstance& runner, const char* program)
{
    if (Collectors::directSource())
        return !Collectors::findOnPath(QLatin1String(program)).isEmpty();
    return present(runner.runCommand(QStringLiteral("which"), {QLatin1String(program)}), program);
}

// Cuts a text to its first `limit` bytes.
std::string limited(const QByteArray& bytes, int limit)
{
    return bytes.left(limit).toStdString();
}

} // namespace

std::map<std::string, std::string> readDpkgInstallDates()
{
    // name -> "yyyy-MM-dd hh:mm:ss" of its latest install or upgrade line
    std::map<std::string, std::string> latest;
    for (const std::string& entry : Common::HostFiles::list("/var/log")) {
        if (entry.rfind("dpkg.log", 0) != 0)
            continue;
        const std::optional<std::string> raw = Common::HostFiles::read("/var/log/" + entry);
        if (!raw)
            continue;
        const bool packed = entry.size() > 3 && entry.compare(entry.size() - 3, 3, ".gz") == 0;
        const std::string text = packed ? gunzip(*raw) : *raw;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.find("install ") == std::string::npos && line.find("upgrade ") == std::string::npos)
                continue;
            // date time action package ...
            const QStringList fields = QString::fromStdString(line).split(QLatin1Char(' '));
            if (fields.size() < 4)
                continue;
            const std::string name = fields.at(3).section(QLatin1Char(':'), 0, 0).toStdString();
            const std::string when = (fields.at(0) + QLatin1Char(' ') + fields.at(1)).toStdString();
            if (name.empty())
                continue;
            std::string& known = latest[name];
            if (when > known)
                known = when;
        }
    }
    std::map<std::string, std::string> dates;
    for (const auto& [name, when] : latest) {
        const QDate date = QDate::fromString(QString::fromStdString(when.substr(0, 10)), QStringLiteral("yyyy-MM-dd"));
        dates[name] = date.isValid() ? date.toString(QStringLiteral("yyyyMMdd")).toStdString() : std::string();
    }
    return dates;
}

QByteArray readPackageList()
{
    UtilsInstance& runner = UtilsInstance::instance();
    const bool dpkg = toolPresent(runner, "dpkg-query");
    const bool rpm = toolPresent(runner, "rpm");
    QByteArray listing;
    const std::string stamp = Collectors::directSource() ? fileStamp("/var/lib/dpkg/status") : std::string();
    bool reused = false;
    if (dpkg && !stamp.empty()) {
        DpkgListing& last = lastDpkgListing();
        std::lock_guard<std::mutex> lock(last.mutex);
        if (last.stamp == stamp) {
            listing = last.listing;
            reused = true;
        }
    }
    if (dpkg && !reused) {
        const std::map<std::string, std::string> dates = readDpkgInstallDates();
        if (dates.empty())
            VRLOG_WARN("List of install dates is empty. '{}' may not have executed properly.", "/var/log/dpkg.log");
        // The status column keeps only installed packages: removed ones whose
        // configuration stays ("rc") would never be reported as removed.
        const QByteArray output = runner.runCommand(
            QStringLiteral("dpkg-query"),
            {QStringLiteral("--show"), QStringLiteral("--showformat"),
             QStringLiteral("${db:Status-Abbrev}\t${binary:Package}\t${Version}\tINSTALLDATE_TEMPLATE\t${source:Package}\tdpkg\n")},
            60000, nullptr, false);
        for (QByteArray line : output.split('\n')) {
            line.replace('\'', QByteArray());
            const int tab = line.indexOf('\t');
            if (tab < 0 || !line.startsWith("ii"))
                continue;
            line = line.mid(tab + 1);
            const QList<QByteArray> parts = line.split('\t');
            const std::string full = parts.first().toStdString();
            std::string date = "19700101";
            if (auto it = dates.find(full); it != dates.end())
                date = it->second;
            else if (auto bare = dates.find(full.substr(0, full.find(':'))); bare != dates.end())
                date = bare->second;
            if (date == "19700101" || date.empty())
                VRLOG_DEBUG("Invalid or missing install date");
            line.replace("INSTALLDATE_TEMPLATE", QByteArray::fromStdString(date));
            listing += line + '\n';
        }
        if (!stamp.empty() && !output.isEmpty()) {
            DpkgListing& last = lastDpkgListing();
            std::lock_guard<std::mutex> lock(last.mutex);
            last.stamp = stamp;
            last.listing = listing;
        }
    }
    if (rpm) {
        QByteArray output = runner.runCommand(
            QStringLiteral("rpm"),
            {QStringLiteral("-qa"), QStringLiteral("--qf"),
             QStringLiteral("%{NAME}\t%{VERSION}\t%{INSTALLTIME:date}\t%{RELEASE}\trpm\n")},
            60000, nullptr, false);
        output.replace('\'', QByteArray());
        listing += output;
    }
    return listing;
}

SoftwareInventoryMonitor::Records parsePackageList(const QByteArray& listing)
{
    static const QRegularExpression rpmLong(
        QStringLiteral(R"((\w+)(\s)(\d+)(\s)(\w+)(\s)(\d+)(\s)(\d+):(\d+):(\d+)(\s)(\w+))"));
    SoftwareInventoryMonitor::Records records;
    for (const QByteArray& line : listing.split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        if (f.size() != 5)
            continue;
        QString installDate;
        const QString dateField = QString::fromUtf8(f.at(2));
        if (f.at(4) == "rpm") {
            QDateTime time = QDateTime::fromString(dateField, Qt::TextDate);
            if (!time.isValid()) {
                const QRegularExpressionMatch m = rpmLong.match(dateField);
                if (m.hasMatch())
                    time = QDateTime::fromString(m.captured(0), Common::RpmInstallTimeFormat);
            }
            if (time.isValid())
                installDate = time.toUTC().toString(QStringLiteral("yyyyMMdd"));
        } else if (f.at(4) == "dpkg") {
            // A calendar date: no zone to convert.
            const QDate date = QDate::fromString(dateField, QStringLiteral("yyyyMMdd"));
            if (date.isValid())
                installDate = date.toString(QStringLiteral("yyyyMMdd"));
        } else {
            VRLOG_INFO("Unknown packager type: {} ", f.at(4).toStdString());
        }
        records.push_back({limited(f.at(0), 500), limited(f.at(1), 255), limited(f.at(3), 255),
                           installDate.toStdString(), limited(f.at(4), 500)});
    }
    return records;
}

std::string readOsVersion()
{
    const std::optional<std::string> issue = Common::HostFiles::read("/etc/issue");
    if (!issue)
        return "LINUX";
    std::string first = issue->substr(0, issue->find('\n'));
    first = QByteArray::fromStdString(first).trimmed().toStdString();
    first = first.substr(0, first.find('\0'));
    return QString::fromLatin1(first.data(), static_cast<int>(first.size())).toUtf8().toStdString();
}

} // namespace Corvanta::SoftwareInventory
