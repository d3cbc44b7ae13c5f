// Disk drives ("diskDrive") and optical drives ("cdrom").

#include "logging/vr_log.h"
#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"
#include "qt-shared/utils.h"
#include "qt-shared/utils_instance.h"

#include <QHash>
#include <QtGlobal>

namespace Corvanta::Collectors {

QJsonArray diskDriveRows(const QString& lsblkText, const std::function<QJsonObject(const QString&)>& diskInfo,
                         QStringList* skipped)
{
    QJsonArray rows;
    for (const LsblkRow& line : parseLsblk(lsblkText)) {
        if (line.size() < 4 || line.value("TYPE", 1) != QLatin1String("disk"))
            continue;
        const QString name = line.value("KNAME", 2);
        const double size = line.value("SIZE", 3).toDouble();
        if (name.isEmpty() || !(size > 0)) {
            if (skipped != nullptr)
                skipped->append(name);
            continue;
        }
        QJsonObject row;
        row.insert(QStringLiteral("mediaType"), line.value("TYPE", 1));
        row.insert(QStringLiteral("name"), name);
        row.insert(QStringLiteral("size"), sizeText(size));
        row.insert(QStringLiteral("bytesPerSector"), line.value("LOG-SEC", 4));
        const QJsonObject info = diskInfo(name);
        const QString manufacturer = info.value(QStringLiteral("manufacturer")).toString();
        row.insert(QStringLiteral("model"), info.value(QStringLiteral("model")).toString());
        row.insert(QStringLiteral("manufacturer"), manufacturer);
        row.insert(QStringLiteral("partitionCount"), info.value(QStringLiteral("partitionCount")).toString());
        row.insert(QStringLiteral("description"), QString(manufacturer).remove(QLatin1Char('\n')) + QStringLiteral(" disk"));
        if (line.pairs) {
            const QString serial = line.named.value(QStringLiteral("SERIAL"));
            row.insert(QStringLiteral("serialNumber"), serial.isEmpty() ? QJsonValue() : QJsonValue(serial));
            row.insert(QStringLiteral("status"), line.named.value(QStringLiteral("STATE")));
        } else {
            const QString serial = line.fields.size() > 5 ? line.fields.at(5) : QString();
            row.insert(QStringLiteral("serialNumber"), serial.isEmpty() ? QJsonValue() : QJsonValue(serial));
            if (line.fields.size() > 4)
                row.insert(QStringLiteral("status"), line.fields.at(4) == serial ? QString() : line.fields.at(4));
        }
        row.insert(QStringLiteral("interfaceType"), QString());
        row.insert(QStringLiteral("index"), QString::number(rows.size()));
        row.insert(QStringLiteral("_action_"), QStringLiteral("insert"));
        rows.append(row);
    }
    return rows;
}

QJsonArray cdromRows(const QString& lsblkText, const std::function<QString(const QString&)>& model,
                     const std::function<QString(const QString&)>& vendor)
{
    QJsonArray rows;
    QHash<QString, int> modelCounts;
    for (const LsblkRow& line : parseLsblk(lsblkText)) {
        if (line.value("TYPE", 1) != QLatin1String("rom"))
            continue;
        // A drive's line is complete in pairs output; positionally a missing
        // serial leaves too few fields to read the state.
        if (!line.pairs && line.fields.size() < 6)
            continue;
        const QString drive = line.value("KNAME", 2);
        QJsonObject row;
        row.insert(QStringLiteral("mediaType"), line.value("TYPE", 1));
        row.insert(QStringLiteral("drive"), drive);
        row.insert(QStringLiteral("status"), line.pairs ? line.named.value(QStringLiteral("STATE")) : line.fields.at(5));
        const QString modelText = model(drive);
        const int seen = modelCounts.value(modelText);
        row.insert(QStringLiteral("name"), seen > 0 ? modelText + QStringLiteral(" #") + QString::number(seen + 1) : modelText);
        modelCounts.insert(modelText, seen + 1);
        row.insert(QStringLiteral("manufacturer"), vendor(drive));
        row.insert(QStringLiteral("_action_"), QStringLiteral("insert"));
        rows.append(row);
    }
    return rows;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

namespace {

QString firstTextOf(const QByteArray& output)
{
    const int nul = output.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? output : output.left(nul)).trimmed();
}

} // namespace

QJsonObject MonitoringWorkerPrivate::readDiskModelAndVendor(const QString& name)
{
    if (const std::optional<QString> shared = sharedBlockListing())
        return deviceInfoFromListing(*shared, name);
    const QStringList version = programVersion(QStringLiteral("lsblk"), QStringLiteral("--version"));
    const int major = version.size() >= 2 ? version.at(0).toInt() : 0;
    const int minor = version.size() >= 2 ? version.at(1).toInt() : 0;
    QStringList modelArgs;
    if (major >= 2 && minor >= 23)
        modelArgs = QStringList{name, QStringLiteral("-npd"), QStringLiteral("-o"), QStringLiteral("model")};
    else if (major >= 2 && minor >= 18)
        modelArgs = QStringList{name, QStringLiteral("-nd"), QStringLiteral("-o"), QStringLiteral("model")};
    else
        modelArgs = QStringList{QStringLiteral("/dev/") + name, QStringLiteral("-nd"), QStringLiteral("-o"), QStringLiteral("model")};
    QJsonObject info;
    info.insert(QStringLiteral("model"), firstTextOf(Utils::runCommand(QStringLiteral("lsblk"), modelArgs)));
    QString manufacturer;
    if (major >= 2 && minor >= 22)
        manufacturer = firstTextOf(Utils::runCommand(
            QStringLiteral("lsblk"), {name, QStringLiteral("-npd"), QStringLiteral("-o"), QStringLiteral("vendor")}));
    info.insert(QStringLiteral("manufacturer"), manufacturer);
    const QByteArray types =
        Utils::runCommand(QStringLiteral("lsblk"), {name, QStringLiteral("-no"), QStringLiteral("type")});
    int partitions = 0;
    for (const QByteArray& piece : types.split('\n')) {
        if (piece.contains("part"))
            ++partitions;
    }
    info.insert(QStringLiteral("partitionCount"), QString::number(partitions));
    return info;
}

void MonitoringWorkerPrivate::collectDiskDriveData(QJsonDocument& document, const QDateTime& monTime)
{
    CommandOutput listing;
    if (const std::optional<QString> shared = sharedBlockListing()) {
        listing.text = lsblkView(*shared,
                                 {QStringLiteral("TYPE"), QStringLiteral("KNAME"), QStringLiteral("SIZE"),
                                  QStringLiteral("LOG-SEC"), QStringLiteral("STATE"), QStringLiteral("SERIAL")},
                                 true, true)
                           .toUtf8();
        listing.usable = listing.succeeded = !shared->isEmpty();
    } else {
        listing = runTool(QStringLiteral("lsblk"), lsblkDiskArgs);
    }
    if (!listing.usable)
        return;
    QStringList skipped;
    const QJsonArray rows = diskDriveRows(
        QString::fromUtf8(listing.text), [this](const QString& name) { return readDiskModelAndVendor(name); }, &skipped);
    // A drive without a medium stays so for a long time: said once, not every cycle.
    for (const QString& name : skipped) {
        if (emptyDrivesReported_.contains(name)) {
            VRLOG_DEBUG("Skipping DiskDrive {}: no size", name);
            continue;
        }
        emptyDrivesReported_.insert(name);
        VRLOG_INFO("Skipping DiskDrive {}: no size (no medium)", name);
    }
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("diskDrive"), monTime, rows);
}

void MonitoringWorkerPrivate::collectCdromData(QJsonDocument& document, const QDateTime& monTime)
{
    const std::optional<QString> shared = sharedBlockListing();
    if (shared) {
        if (shared->isEmpty())
            return;
        const QString view = lsblkView(*shared,
                                       {QStringLiteral("TYPE"), QStringLiteral("KNAME"), QStringLiteral("SIZE"),
                                        QStringLiteral("SERIAL"), QStringLiteral("LOG-SEC"), QStringLiteral("STATE")},
                                       true, true);
        const QJsonArray rows = cdromRows(
            view,
            [&](const QString& drive) { return deviceInfoFromListing(*shared, drive).value(QStringLiteral("model")).toString(); },
            [&](const QString& drive) {
                return deviceInfoFromListing(*shared, drive).value(QStringLiteral("manufacturer")).toString();
            });
        MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("cdrom"), monTime, rows);
        return;
    }
    bool failed = false;
    const QByteArray listing = Utils::runCommand(QStringLiteral("lsblk"), lsblkCdromArgs, 60000, nullptr, true, &failed);
    if (failed && listing.trimmed().isEmpty())
        return;
    const auto query = [](const QString& drive, const QStringList& args) {
        return firstTextOf(UtilsInstance::instance().runCommand(QStringLiteral("lsblk"), QStringList{drive} + args));
    };
    const QJsonArray rows = cdromRows(
        QString::fromUtf8(listing), [&](const QString& drive) { return query(drive, lsblkModelArgs); },
        [&](const QString& drive) { return query(drive, lsblkVendorArgs); });
    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("cdrom"), monTime, rows);
}
