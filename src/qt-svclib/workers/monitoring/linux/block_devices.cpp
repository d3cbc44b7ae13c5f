#include "qt-svclib/workers/monitoring/linux/block_devices.h"

#include "logging/vr_log.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QRegularExpression>
#include <QtGlobal>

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

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

void MonitoringWorkerPrivate::seedLsblkArguments()
{
    const QStringList version = getProgramVersion(QStringLiteral("lsblk"), QStringLiteral("--version"));
    qInfo("lsblk version string : %s", qUtf8Printable(version.join(QLatin1String(", "))));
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
