#include "qt-svclib/workers/monitoring/linux/block_devices.h"

#include "logging/vr_log.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/sysfs_block_listing.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QRegularExpression>
#include <QtGlobal>

#include <optional>

namespace Corvanta::Collectors {

namespace {

QString decodeEscapes(const QString& value)
{
    if (!value.contains(QLatin1String("\\x")))
        return value;
    QByteArray bytes;
    const QByteArray raw = value.toUtf8();
    for (int i = 0; i < raw.size(); ++i) {
        if (raw.at(i) == '\\' && i + 3 < raw.size() && raw.at(i + 1) == 'x') {
            bool ok = false;
            const int code = raw.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                bytes.append(static_cast<char>(code));
                i += 3;
                continue;
            }
        }
        bytes.append(raw.at(i));
    }
    return QString::fromUtf8(bytes);
}

} // namespace

QString LsblkRow::value(const char* column, int position) const
{
    if (pairs)
        return named.value(QLatin1String(column));
    return position >= 1 && position <= fields.size() ? fields.at(position - 1) : QString();
}

QList<LsblkRow> parseLsblk(const QString& text)
{
    static const QRegularExpression pair(QStringLiteral("([A-Z0-9:_-]+)=\"([^\"]*)\""));
    QList<LsblkRow> rows;
    for (const QString& line : trimmedLines(text)) {
        LsblkRow row;
        row.fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (line.startsWith(QLatin1String("TYPE=\""))) {
            row.pairs = true;
            auto it = pair.globalMatch(line);
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                row.named.insert(m.captured(1), decodeEscapes(m.captured(2)));
            }
        }
        rows.append(row);
    }
    return rows;
}

QString sizeText(double bytes)
{
    return QString::asprintf("%.12G", bytes);
}

LsblkArguments lsblkArgumentsFor(const QStringList& version)
{
    const int major = version.size() >= 2 ? version.at(0).toInt() : 0;
    const int minor = version.size() >= 2 ? version.at(1).toInt() : 0;
    if (minor <= 17 && major <= 2) {
        // Positional forms: the oldest lsblk prints no pairs.
        const QStringList old{QStringLiteral("-nb"), QStringLiteral("--nodeps"), QStringLiteral("-o"),
                              QStringLiteral("type,kname,size,log-sec,state,uuid")};
        return {old,
                {QStringLiteral("-nb"), QStringLiteral("-o"), QStringLiteral("type,kname,size,log-sec,mountpoint,fstype")},
                old,
                {QStringLiteral("-n"), QStringLiteral("--nodeps"), QStringLiteral("-o"), QStringLiteral("model")},
                {QStringLiteral("-n"), QStringLiteral("--nodeps"), QStringLiteral("-o"), QStringLiteral("vendor")}};
    }
    return {{QStringLiteral("-nbpd"), QStringLiteral("-P"), QStringLiteral("-o"),
             QStringLiteral("type,kname,size,log-sec,state,serial")},
            {QStringLiteral("-nb"), QStringLiteral("-P"), QStringLiteral("-o"),
             QStringLiteral("type,kname,size,log-sec,mountpoint,fstype")},
            {QStringLiteral("-nbpd"), QStringLiteral("-P"), QStringLiteral("-o"),
             QStringLiteral("type,kname,size,serial,log-sec,state")},
            {QStringLiteral("-npd"), QStringLiteral("-o"), QStringLiteral("model")},
            {QStringLiteral("-npd"), QStringLiteral("-o"), QStringLiteral("vendor")}};
}

QList<KnownDiskType> knownDiskTypeTable()
{
    const auto t = [](const char* name, bool monitored, QStringList subtypes = {}) {
        return KnownDiskType{QLatin1String(name), subtypes, monitored};
    };
    return {t("part", true), t("disk", true), t("lvm", true),  t("dm", true),
            t("md", true),   t("tmpfs", true), t("loop", false), t("rom", false),
            t("raid", true, {QStringLiteral("raid0"), QStringLiteral("raid1"), QStringLiteral("raid5"),
                             QStringLiteral("raid10")})};
}

QString partitionNumberText(const QString& partitionName, const QString& diskName)
{
    QString bareDisk = diskName;
    bareDisk.remove(QStringLiteral("/dev/"), Qt::CaseInsensitive);
    QString number = partitionName;
    if (!bareDisk.isEmpty())
        number.remove(bareDisk, Qt::CaseInsensitive);
    if (number.startsWith(QLatin1Char('p')))
        number.remove(QLatin1Char('p'));
    return number;
}

namespace {

using RawPairs = QList<std::pair<QString, QString>>;

// Rows of the shared listing with their values as printed (still escaped).
QList<RawPairs> rawRows(const QString& text)
{
    static const QRegularExpression pair(QStringLiteral("([A-Z0-9:_-]+)=\"([^\"]*)\""));
    QList<RawPairs> rows;
    for (const QString& line : trimmedLines(text)) {
        if (!line.startsWith(QLatin1String("TYPE=\"")))
            continue;
        RawPairs row;
        auto it = pair.globalMatch(line);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            row.append({m.captured(1), m.captured(2)});
        }
        rows.append(row);
    }
    return rows;
}

QString rawValue(const RawPairs& row, const QString& key)
{
    for (const auto& [name, value] : row) {
        if (name == key)
            return value;
    }
    return QString();
}

} // namespace

QStringList sharedLsblkArguments()
{
    return {QStringLiteral("-nb"), QStringLiteral("-P"), QStringLiteral("-o"),
            QStringLiteral("type,kname,pkname,size,log-sec,state,serial,mountpoint,fstype,model,vendor")};
}

QString lsblkView(const QString& sharedListing, const QStringList& columns, bool topLevel, bool fullPaths)
{
    QString text;
    for (const RawPairs& row : rawRows(sharedListing)) {
        if (topLevel && !rawValue(row, QStringLiteral("PKNAME")).isEmpty())
            continue;
        QStringList pairs;
        for (const QString& column : columns) {
            QString value = rawValue(row, column);
            if (fullPaths && column == QLatin1String("KNAME") && !value.isEmpty())
                value.prepend(QStringLiteral("/dev/"));
            pairs.append(column + QStringLiteral("=\"") + value + QLatin1Char('"'));
        }
        text += pairs.join(QLatin1Char(' ')) + QLatin1Char('\n');
    }
    return text;
}

QJsonObject deviceInfoFromListing(const QString& sharedListing, const QString& devicePath)
{
    const QList<LsblkRow> rows = parseLsblk(sharedListing);
    QJsonObject info{{QStringLiteral("model"), QString()},
                     {QStringLiteral("manufacturer"), QString()},
                     {QStringLiteral("partitionCount"), QStringLiteral("0")}};
    for (int i = 0; i < rows.size(); ++i) {
        const LsblkRow& row = rows.at(i);
        if (!row.named.value(QStringLiteral("PKNAME")).isEmpty() ||
            QStringLiteral("/dev/") + row.named.value(QStringLiteral("KNAME")) != devicePath)
            continue;
        info.insert(QStringLiteral("model"), row.named.value(QStringLiteral("MODEL")).trimmed());
        info.insert(QStringLiteral("manufacturer"), row.named.value(QStringLiteral("VENDOR")).trimmed());
        // The device's own line and those of its tree, up to the next whole device.
        int partitions = row.named.value(QStringLiteral("TYPE")).contains(QLatin1String("part")) ? 1 : 0;
        for (int j = i + 1; j < rows.size() && !rows.at(j).named.value(QStringLiteral("PKNAME")).isEmpty(); ++j) {
            if (rows.at(j).named.value(QStringLiteral("TYPE")).contains(QLatin1String("part")))
                ++partitions;
        }
        info.insert(QStringLiteral("partitionCount"), QString::number(partitions));
        break;
    }
    return info;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

std::optional<QString> MonitoringWorkerPrivate::sharedBlockListing()
{
    if (!directSource())
        return std::nullopt;
    // Read from /sys once per pass: every block-device data set of the pass
    // sees the same devices.
    if (!passListing_)
        passListing_ = blockListingFromSys();
    return passListing_;
}

std::optional<QString> MonitoringWorkerPrivate::volumeListing()
{
    if (const std::optional<QString> shared = sharedBlockListing()) {
        if (shared->isEmpty())
            return std::nullopt;
        return lsblkView(*shared,
                         {QStringLiteral("TYPE"), QStringLiteral("KNAME"), QStringLiteral("SIZE"),
                          QStringLiteral("LOG-SEC"), QStringLiteral("MOUNTPOINT"), QStringLiteral("FSTYPE")},
                         false, false);
    }
    const CommandOutput own = runTool(QStringLiteral("lsblk"), lsblkVolumeArgs);
    if (!own.usable)
        return std::nullopt;
    return QString::fromUtf8(own.text);
}

void MonitoringWorkerPrivate::seedLsblkArguments()
{
    // The direct source reads /sys itself and runs no lsblk: its argument
    // lists are those of a current lsblk, and nothing asks for a version.
    const QStringList version = directSource() ? QStringList{QStringLiteral("2"), QStringLiteral("38")}
                                               : programVersion(QStringLiteral("lsblk"), QStringLiteral("--version"));
    VRLOG_DEBUG("lsblk version string : {}", version.join(QLatin1String(", ")));
    const LsblkArguments args = lsblkArgumentsFor(version);
    lsblkDiskArgs = args.disk;
    lsblkVolumeArgs = args.volume;
    lsblkCdromArgs = args.cdrom;
    lsblkModelArgs = args.model;
    lsblkVendorArgs = args.vendor;
    if (knownDiskTypes.isEmpty())
        knownDiskTypes = knownDiskTypeTable();
}

bool MonitoringWorkerPrivate::isHiddenVolume(const QString& type) const
{
    for (const KnownDiskType& known : knownDiskTypes) {
        if (known.m_known_disktype_name == type || known.m_subtypes.contains(type)) {
            VRLOG_DEBUG("isHiddenVolume m_known_disktype_name={} m_is_monitored={} m_known_disktype_name=\"{}\"",
                        known.m_known_disktype_name, known.m_is_monitored, known.m_known_disktype_name);
            return !known.m_is_monitored;
        }
    }
    return true;
}
