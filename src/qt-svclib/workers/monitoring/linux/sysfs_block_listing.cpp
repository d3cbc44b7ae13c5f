#include "qt-svclib/workers/monitoring/linux/sysfs_block_listing.h"

#include "base/host_files.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <optional>

#include <sys/sysmacros.h>

namespace Corvanta::Collectors {

namespace {

constexpr unsigned kRamDiskMajor = 1;
constexpr unsigned kLoopMajor = 7;
// A machine has tens of block devices; thousands only when something is wrong.
constexpr int kMaxDevices = 4096;

QString hostText(const QString& path)
{
    return readHostFile(path.toUtf8().constData(), 1024 * 1024).value_or(QString());
}

// A sysfs attribute as lsblk reads it: the text without its line feed;
// nullopt when there is no such file.
std::optional<QString> attribute(const QString& path)
{
    std::optional<QString> text = readHostFile(path.toUtf8().constData(), 64 * 1024);
    if (text && text->endsWith(QLatin1Char('\n')))
        text->chop(1);
    return text;
}

std::optional<std::uint64_t> deviceNumber(const QString& text)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    bool okMajor = false;
    bool okMinor = false;
    const unsigned major = text.left(colon).trimmed().toUInt(&okMajor);
    const unsigned minor = text.mid(colon + 1).trimmed().toUInt(&okMinor);
    if (!okMajor || !okMinor)
        return std::nullopt;
    return static_cast<std::uint64_t>(makedev(major, minor));
}

QString normalizeWhitespace(const QString& text)
{
    return text.simplified();
}

struct Device {
    QString name;       // as sysfs spells it ("cciss!c0d0")
    QString directory;  // its sysfs folder
    QString disk;       // a partition's whole disk folder, where lsblk also looks
    bool partition = false;
    std::uint64_t number = 0;
    unsigned major = 0;
    std::uint64_t size = 0;
    QString mapperName; // device mapper: dm/name
    int slaves = 0;

    std::optional<QString> read(const QString& relative) const
    {
        std::optional<QString> text = attribute(directory + QLatin1Char('/') + relative);
        if (!text && partition)
            text = attribute(disk + QLatin1Char('/') + relative);
        return text;
    }
    QString value(const QString& relative) const { return read(relative).value_or(QString()); }
    QString kernelName() const { return QString(name).replace(QLatin1Char('!'), QLatin1Char('/')); }
    QString devicePath() const
    {
        return mapperName.isEmpty() ? QStringLiteral("/dev/") + kernelName() : QStringLiteral("/dev/mapper/") + mapperName;
    }
    bool isMapper() const { return name.startsWith(QLatin1String("dm-")); }
};

// What lsblk takes of a device before it lists it; nullopt for a device it
// leaves out (hidden, no number, an empty loop device, a mapper device
// without its node).
std::optional<Device> openDevice(const QString& name, const QString& directory, const QString& disk)
{
    Device device;
    device.name = name;
    device.directory = directory;
    device.disk = disk;
    device.partition = !disk.isEmpty();
    if (attribute(QStringLiteral("/sys/block/") + name + QStringLiteral("/hidden")).value_or(QString()).trimmed() ==
        QLatin1String("1"))
        return std::nullopt;
    const std::optional<QString> number = attribute(directory + QStringLiteral("/dev"));
    const std::optional<std::uint64_t> devno = number ? deviceNumber(*number) : std::nullopt;
    if (!devno)
        return std::nullopt;
    device.number = *devno;
    device.major = major(*devno);
    bool ok = false;
    const std::uint64_t sectors = device.value(QStringLiteral("size")).trimmed().toULongLong(&ok);
    device.size = ok ? sectors << 9 : 0;
    if (device.size == 0 && device.major == kLoopMajor &&
        !Common::HostFiles::exists((directory + QStringLiteral("/loop/backing_file")).toStdString()))
        return std::nullopt;
    if (device.isMapper()) {
        device.mapperName = device.value(QStringLiteral("dm/name"));
        if (device.mapperName.isEmpty() ||
            !Common::HostFiles::exists((QStringLiteral("/dev/mapper/") + device.mapperName).toStdString()))
            return std::nullopt;
    }
    device.slaves = static_cast<int>(Common::HostFiles::list((directory + QStringLiteral("/slaves")).toStdString()).size());
    return device;
}

const char* scsiTypeName(int type)
{
    switch (type) {
    case 0x00: return "disk";
    case 0x01: return "tape";
    case 0x02: return "printer";
    case 0x03: return "processor";
    case 0x04: return "worm";
    case 0x05: return "rom";
    case 0x06: return "scanner";
    case 0x07: return "mo-disk";
    case 0x08: return "changer";
    case 0x09: return "comm";
    case 0x0c: return "raid";
    case 0x0d: return "enclosure";
    case 0x0e: return "rbc";
    case 0x11: return "osd";
    case 0x7f: return "no-lun";
    default: return nullptr;
    }
}

QString typeOf(const Device& device)
{
    if (device.partition)
        return QStringLiteral("part");
    QString type;
    if (device.isMapper()) {
        // The owner of a mapping names itself before the first "-" of its
        // uuid (LVM, CRYPT, mpath, part1 for kpartx).
        const QString uuid = device.value(QStringLiteral("dm/uuid"));
        if (!uuid.isEmpty()) {
            type = uuid.section(QLatin1Char('-'), 0, 0);
            if (type.startsWith(QLatin1String("part"), Qt::CaseInsensitive))
                type = type.left(4);
        }
        if (type.isEmpty())
            type = QStringLiteral("dm");
    } else if (device.name.startsWith(QLatin1String("loop"))) {
        type = QStringLiteral("loop");
    } else if (device.name.startsWith(QLatin1String("md"))) {
        type = device.value(QStringLiteral("md/level"));
        if (type.isEmpty())
            type = QStringLiteral("md");
    } else {
        bool ok = false;
        const int scsi = device.value(QStringLiteral("device/type")).trimmed().toInt(&ok);
        const char* name = ok ? scsiTypeName(scsi) : nullptr;
        type = QLatin1String(name != nullptr ? name : "disk");
    }
    return type.toLower();
}

// udev's database entry of the device: its "E:" properties. A device udev
// has no entry for has no properties (lsblk does not probe then either).
QHash<QString, QString> udevProperties(const Device& device)
{
    QHash<QString, QString> properties;
    const QString entry = QStringLiteral("/run/udev/data/b%1:%2").arg(major(device.number)).arg(minor(device.number));
    for (const QString& line : hostText(entry).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("E:")))
            continue;
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 2)
            properties.insert(line.mid(2, equals - 2), line.mid(equals + 1));
    }
    return properties;
}

QString serialOf(const Device& device, const QHash<QString, QString>& properties)
{
    for (const char* key : {"SCSI_IDENT_SERIAL", "ID_SCSI_SERIAL", "ID_SERIAL_SHORT", "ID_SERIAL"}) {
        const auto found = properties.constFind(QLatin1String(key));
        if (found != properties.cend())
            return normalizeWhitespace(*found);
    }
    return device.value(QStringLiteral("device/serial"));
}

QString modelOf(const Device& device, const QHash<QString, QString>& properties)
{
    const auto encoded = properties.constFind(QStringLiteral("ID_MODEL_ENC"));
    if (encoded != properties.cend())
        return normalizeWhitespace(decodeByteEscapes(*encoded, ByteEscape::Hex));
    const auto plain = properties.constFind(QStringLiteral("ID_MODEL"));
    if (plain != properties.cend())
        return normalizeWhitespace(*plain);
    return device.value(QStringLiteral("device/model"));
}

QString stateOf(const Device& device)
{
    if (device.isMapper()) {
        bool ok = false;
        const int suspended = device.value(QStringLiteral("dm/suspended")).trimmed().toInt(&ok);
        return ok ? QLatin1String(suspended != 0 ? "suspended" : "running") : QString();
    }
    return device.partition ? QString() : device.value(QStringLiteral("device/state"));
}

struct Listing {
    QList<MountEntry> mounts;
    QStringList swaps;
    QSet<QString> listed;
    QString text;
    int devices = 0;

    void line(const Device& device, const Device* parent)
    {
        const QHash<QString, QString> properties = udevProperties(device);
        // Identity columns belong to the hardware: not to partitions or to
        // devices stacked on others.
        const bool hardware = !device.partition && device.slaves == 0;
        const QStringList columns = {
            QStringLiteral("TYPE"), typeOf(device),
            QStringLiteral("KNAME"), device.kernelName(),
            QStringLiteral("PKNAME"), parent != nullptr ? parent->kernelName() : QString(),
            QStringLiteral("SIZE"), QString::number(device.size),
            QStringLiteral("LOG-SEC"), device.value(QStringLiteral("queue/logical_block_size")),
            QStringLiteral("STATE"), stateOf(device),
            QStringLiteral("SERIAL"), hardware ? serialOf(device, properties) : QString(),
            QStringLiteral("MOUNTPOINT"), mountPointOf(device.number, device.devicePath(), mounts, swaps),
            QStringLiteral("FSTYPE"), properties.value(QStringLiteral("ID_FS_TYPE")),
            QStringLiteral("MODEL"), hardware ? modelOf(device, properties) : QString(),
            QStringLiteral("VENDOR"), hardware ? device.value(QStringLiteral("device/vendor")) : QString(),
        };
        QStringList pairs;
        for (int i = 0; i + 1 < columns.size(); i += 2)
            pairs.append(columns.at(i) + QStringLiteral("=\"") + lsblkQuoted(columns.at(i + 1)) + QLatin1Char('"'));
        text += pairs.join(QLatin1Char(' ')) + QLatin1Char('\n');
    }

    // The device, then its partitions and the devices stacked on it, each in
    // device-number order; a device reached twice is listed once.
    void walk(const Device& device, const Device* parent)
    {
        if (listed.contains(device.name) || ++devices > kMaxDevices)
            return;
        listed.insert(device.name);
        line(device, parent);
        QList<Device> children;
        if (!device.partition) {
            for (const std::string& entry : Common::HostFiles::list(device.directory.toStdString())) {
                const QString name = QString::fromStdString(entry);
                if (!isPartitionName(name, device.name))
                    continue;
                if (const std::optional<Device> part =
                        openDevice(name, device.directory + QLatin1Char('/') + name, device.directory))
                    children.append(*part);
            }
            sortByNumber(children);
        }
        QList<Device> holders;
        for (const std::string& entry : Common::HostFiles::list((device.directory + QStringLiteral("/holders")).toStdString())) {
            const QString name = QString::fromStdString(entry);
            // Not named "holder": QStringLiteral declares a variable of that name.
            if (const std::optional<Device> stacked = openDevice(name, QStringLiteral("/sys/block/") + name, QString()))
                holders.append(*stacked);
        }
        sortByNumber(holders);
        for (const Device& child : children + holders)
            walk(child, &device);
    }

    static bool isPartitionName(const QString& entry, const QString& disk)
    {
        // "<disk><digit>" or "<disk>p<digit>"
        if (entry.size() <= disk.size() || !entry.startsWith(disk))
            return false;
        const QChar next = entry.at(disk.size());
        return next.isDigit() ||
               (next == QLatin1Char('p') && entry.size() > disk.size() + 1 && entry.at(disk.size() + 1).isDigit());
    }

    static void sortByNumber(QList<Device>& devices)
    {
        std::stable_sort(devices.begin(), devices.end(),
                         [](const Device& a, const Device& b) { return a.number < b.number; });
    }
};

} // namespace

QList<MountEntry> parseMountinfo(const QString& mountinfo)
{
    QList<MountEntry> entries;
    for (const QString& line : mountinfo.split(QLatin1Char('\n'))) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const int dash = f.indexOf(QStringLiteral("-"));
        if (f.size() < 5 || dash < 6 || dash + 2 >= f.size())
            continue;
        MountEntry entry;
        entry.device = deviceNumber(f.at(2)).value_or(0);
        entry.root = decodeByteEscapes(f.at(3), ByteEscape::Octal);
        entry.target = decodeByteEscapes(f.at(4), ByteEscape::Octal);
        entry.source = decodeByteEscapes(f.at(dash + 2), ByteEscape::Octal);
        entries.append(entry);
    }
    return entries;
}

QStringList parseSwaps(const QString& swaps)
{
    QStringList sources;
    const QStringList lines = swaps.split(QLatin1Char('\n'));
    for (int i = 1; i < lines.size(); ++i) { // a header line first
        const QString source = lines.at(i).section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
        const QString tabbed = source.section(QLatin1Char('\t'), 0, 0);
        if (!tabbed.isEmpty())
            sources.append(decodeByteEscapes(tabbed, ByteEscape::Octal));
    }
    return sources;
}

QString mountPointOf(std::uint64_t device, const QString& devicePath, const QList<MountEntry>& mounts,
                     const QStringList& swaps)
{
    // The mounts of the device, last mounted first, then its swap area.
    QList<const MountEntry*> found;
    for (auto it = mounts.crbegin(); it != mounts.crend(); ++it) {
        if ((device != 0 && it->device == device) || it->source == devicePath)
            found.append(&*it);
    }
    const bool swap = swaps.contains(devicePath);
    if (found.isEmpty())
        return swap ? QStringLiteral("[SWAP]") : QString();
    if (found.first()->root == QLatin1String("/"))
        return found.first()->target;
    // A bind mount or a subvolume came last: the file system's own root, if
    // it is mounted too.
    for (int i = 1; i < found.size(); ++i) {
        if (found.at(i)->root == QLatin1String("/"))
            return found.at(i)->target;
    }
    return swap ? QStringLiteral("[SWAP]") : found.first()->target;
}

QString lsblkQuoted(const QString& value)
{
    QString out;
    for (const char c : value.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\' || byte == '`' || byte == '$' || byte < 0x20 || byte >= 0x7f)
            out += QStringLiteral("\\x") + QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
        else
            out += QLatin1Char(c);
    }
    return out;
}

QString blockListingFromSys()
{
    Listing listing;
    listing.mounts = parseMountinfo(hostText(QStringLiteral("/proc/self/mountinfo")));
    listing.swaps = parseSwaps(hostText(QStringLiteral("/proc/swaps")));
    QList<Device> roots;
    for (const std::string& entry : Common::HostFiles::list("/sys/block")) {
        const QString name = QString::fromStdString(entry);
        const std::optional<Device> device = openDevice(name, QStringLiteral("/sys/block/") + name, QString());
        // RAM disks are left out; a device built on others is listed under them.
        if (!device || device->major == kRamDiskMajor || device->slaves > 0)
            continue;
        roots.append(*device);
    }
    Listing::sortByNumber(roots);
    for (const Device& root : roots)
        listing.walk(root, nullptr);
    return listing.text;
}

} // namespace Corvanta::Collectors
