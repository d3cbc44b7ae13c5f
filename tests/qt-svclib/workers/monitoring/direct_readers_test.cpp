// The direct source against the command source: a fixture tree of /proc,
// /sys, /etc and utmpx recorded on the Debian 12 build machine at the same
// moment as the tools' outputs (scripts/record-direct-fixtures.py), read by
// each source into the same data set.

#include "monitoring_test_support.h"

#include "agent-common/process/counting_command_runner.h"
#include "qt-svclib/parsers/linuxcommands/netstat_output_parser.h"
#include "qt-svclib/workers/monitoring/linux/agent_stats.h"
#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/linux/logged_on_user_data.h"
#include "qt-svclib/workers/monitoring/linux/network_interface_data.h"
#include "qt-svclib/workers/monitoring/linux/port_status_data.h"
#include "qt-svclib/workers/monitoring/linux/process_data.h"
#include "support/fake_command_runner.h"
#include "support/scoped_settings.h"
#include "support/scoped_tz.h"

#include <gtest/gtest.h>

#include <QFile>

#include <chrono>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Corvanta::Test;
using namespace Corvanta::Collectors;

namespace {

const char* const kRecorded = CORVANTA_SOURCE_DIR "/tests/qt-svclib/workers/monitoring/data/direct_debian12";

QByteArray recorded(const char* name)
{
    QFile file(QStringLiteral("%1/commands/%2").arg(QLatin1String(kRecorded), QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing recording " << name;
        return {};
    }
    return file.readAll();
}

// The recorded tree as the host's files.
struct RecordedHost {
    Corvanta::Common::ScopedHostRoot root{std::string(kRecorded) + "/tree"};
};

const QDateTime kMonTime(QDate(2024, 3, 10), QTime(12, 0), Qt::UTC);

// A data set from each source: commands answered by the recordings, the
// direct readers on the recorded tree.
template <typename Collect>
std::pair<QJsonDocument, QJsonDocument> bothSources(ScopedFakeCommands& fake, Collect collect)
{
    RecordedHost host;
    QJsonDocument commands = MonitoringDocumentHelpers::emptyDocument();
    QJsonDocument direct = MonitoringDocumentHelpers::emptyDocument();
    {
        ScopedCollectionSource source(CollectionSource::Commands);
        FakeMonitoringHost owner;
        MonitoringWorkerPrivate platform(&owner);
        collect(platform, commands);
    }
    fake->clearCalls();
    {
        ScopedCollectionSource source(CollectionSource::Direct);
        FakeMonitoringHost owner;
        MonitoringWorkerPrivate platform(&owner);
        collect(platform, direct);
    }
    return {commands, direct};
}

} // namespace

TEST(DirectSource, MemoryRowsEqualFreeOverTheRecordedMeminfo)
{
    ScopedFakeCommands fake;
    fake->on("free", {"-b"}, FakeAnswer::output(recorded("free_b.txt")));
    const auto [commands, direct] = bothSources(fake, [](MonitoringWorkerPrivate& p, QJsonDocument& d) {
        p.collectMemoryData(d, kMonTime);
        p.collectMemoryPerfStatsData(d, kMonTime);
    });
    ASSERT_TRUE(datasetData(commands, "memory").isArray());
    EXPECT_EQ(commands, direct);
    EXPECT_TRUE(fake->calls().empty()) << "the direct source started free";

    // Without MemTotal there is no answer, so no row (as when free fails).
    EXPECT_TRUE(freeTextFromMeminfo("MemFree: 10 kB\n").isEmpty());
}

TEST(DirectSource, RunningProcessRowsEqualPsAndTopOverTheRecordedProcesses)
{
    ScopedFakeCommands fake;
    fake->on("ps", {"-eo", "pid,nlwp,%cpu,%mem,rss,user,ni,args", "--no-header"},
             FakeAnswer::output(recorded("ps_running.txt")));
    fake->on("top", {"-b", "-n1", "-oPID"}, FakeAnswer::output(recorded("top_pid.txt")));
    for (const bool withPriority : {false, true}) {
        const auto [commands, direct] = bothSources(fake, [&](MonitoringWorkerPrivate& p, QJsonDocument& d) {
            p.collectRunningProcessPerfStatsData(d, kMonTime, 10, true, withPriority);
        });
        const QJsonArray rows = datasetData(commands, "linuxRunningProcess").toArray();
        // A title with blanks ("sshd: ann@pts/0"), processes niced up and down, the listener.
        ASSERT_EQ(rows.size(), 4);
        EXPECT_EQ(commands, direct) << QJsonDocument(direct).toJson().constData();
        EXPECT_TRUE(fake->calls().empty());
    }
}

TEST(DirectSource, ProcessFiguresAsPsComputesThem)
{
    ProcessTable table;
    table.ticksPerSecond = 100;
    table.uptimeSeconds = 100.9;
    table.users = {{0, "root"}, {100, "systemd-timesync"}, {101, "exactly8"}};
    struct Case {
        std::uint64_t cpuTicks, startTicks;
        qint64 uid;
        int policy, nice;
        const char *cpu, *user, *ni;
    } cases[] = {
        {150, 0, 0, 0, 0, "1.5", "root", "0"},                // 1.5 s over 100 whole seconds
        {0, 0, 100, 3, 5, "0.0", "systemd+", "5"},            // batch keeps its nice value
        {9000, 9000, 101, 1, 0, "900", "exactly8", "-"},       // 90 s over 10 s: no tenths; real-time
        {10, 10080, 4242, 5, 0, "0.0", "4242", "-"},           // under a second old; unknown user; idle class
    };
    for (const Case& c : cases) {
        ProcessFacts p;
        p.cpuTicks = c.cpuTicks;
        p.startTicks = c.startTicks;
        p.uid = c.uid;
        p.policy = c.policy;
        p.nice = c.nice;
        EXPECT_EQ(table.percentCpuText(p), c.cpu) << c.cpuTicks;
        EXPECT_EQ(table.userText(p), c.user);
        EXPECT_EQ(table.niceText(p), c.ni);
    }
}

TEST(DirectSource, OnDemandAndTopProcessListsFromTheRecordedProcesses)
{
    RecordedHost host;
    ScopedFakeCommands fake;
    ScopedCollectionSource source(CollectionSource::Direct);
    MonitoringWorkerPrivate platform;
    const QJsonArray list = platform.collectRunningProcessFromPs().value("items").toArray();
    // One row per name: the second "sleep" is left out.
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list.at(0).toObject().value("processName").toString(), "sleep");
    EXPECT_EQ(list.at(0).toObject().value("executablePath").toString(), "sleep");
    EXPECT_EQ(list.at(0).toObject().value("userName").toString(), "root");
    EXPECT_GT(list.at(0).toObject().value("parentPID").toString().toLongLong(), 0);
    EXPECT_EQ(list.at(0).toObject().value("workingSetSize").toString(), QString::number(1676 * 1024));
    EXPECT_EQ(list.at(1).toObject().value("processName").toString(), "longsleepername");
    EXPECT_EQ(list.at(2).toObject().value("processName").toString(), "portlistenerd");

    // By memory: top's RES order (14096, 1764, 1748, 1676 KiB in the recording).
    const QJsonArray top = platform.collectTopProcesses("mem", 3).value("items").toArray();
    ASSERT_EQ(top.size(), 3);
    EXPECT_EQ(top.at(0).toObject().value("processName").toString(), "portlistenerd");
    EXPECT_EQ(top.at(0).toObject().value("workingSetSize").toString(), QString::number(14096 * 1024));
    EXPECT_EQ(top.at(1).toObject().value("processName").toString(), "longsleepername");
    EXPECT_EQ(top.at(2).toObject().value("workingSetSize").toString(), QString::number(1748 * 1024));
    EXPECT_TRUE(fake->calls().empty());
}

TEST(DirectSource, PortRowsEqualLsofOverTheRecordedSockets)
{
    ScopedFakeCommands fake;
    fake->on("lsof", {"-i", "-n", "-P"}, FakeAnswer::output(recorded("lsof_i.txt")));
    const auto [commands, direct] = bothSources(
        fake, [](MonitoringWorkerPrivate& p, QJsonDocument& d) { p.collectPortStatusData(d, kMonTime); });
    const QJsonArray rows = datasetData(commands, "portStatus").toArray();
    // The IPv4 and IPv6 listeners under lsof's nine-character name.
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows.at(0).toObject().value("service").toString(), "portliste");
    EXPECT_EQ(commands, direct);
    EXPECT_TRUE(fake->calls().empty());
}

TEST(DirectSource, LoginRowsEqualWhoOverTheRecordedUtmp)
{
    RecordedHost host;
    ScopedTz tz("UTC");
    // Only user processes count: the boot, login and dead records are not logins.
    const QString direct = whoTextFromUtmp();
    EXPECT_EQ(direct.count(QLatin1Char('\n')), 2) << direct.toStdString();
    EXPECT_EQ(loggedOnUserRows(direct, kMonTime),
              loggedOnUserRows(QString::fromUtf8(recorded("who_s.txt")), kMonTime));
    EXPECT_EQ(loggedOnUserRows(direct, kMonTime).size(), 2);
}

TEST(DirectSource, LoginsOfEndedProcessesAreLeftOutAsWhoDoes)
{
    HostTree tree;
    const std::string utmp =
        readFile(std::string(kRecorded) + "/tree/var/run/utmp"); // records of ann's and bob's sessions
    tree.write("/var/run/utmp", utmp);
    ScopedTz tz("UTC");
    // Neither session's process is in this tree.
    EXPECT_EQ(whoTextFromUtmp(), QString());
    // A missing login record: nobody is logged on (who prints nothing and succeeds).
    HostTree empty;
    EXPECT_EQ(whoTextFromUtmp(), QString());
}

TEST(DirectSource, AccountNamesEqualAwkOverTheRecordedPasswd)
{
    RecordedHost host;
    EXPECT_EQ(passwdNames().value_or("(none)"), recorded("awk_passwd.txt"));
    HostTree empty;
    EXPECT_FALSE(passwdNames().has_value());
}

TEST(DirectSource, InterfaceRowsEqualNetstatsOverTheRecordedRoutesAndFlags)
{
    RecordedHost host;
    // Interfaces whose enumeration says neither up nor MTU, so that netstat -i decides them.
    QList<InterfaceInfo> interfaces;
    for (const char* name : {"eth0", "ifb1", "lo"}) {
        InterfaceInfo info;
        info.name = QLatin1String(name);
        info.index = interfaces.size() + 1;
        info.addresses = {{QStringLiteral("192.0.2.10"), false, QStringLiteral("255.255.255.0")}};
        interfaces.append(info);
    }
    InterfaceSources commands;
    commands.routeLines = recorded("netstat_rn.txt").split('\n');
    commands.netstatInterfaces = parseNetstatInterfaces(QString::fromUtf8(recorded("netstat_i.txt")));
    InterfaceSources direct;
    direct.routeLines = routeLinesFromProc(readHostFile("/proc/net/route").value_or(QString()));
    direct.netstatInterfaces = netstatInterfacesFromSys();
    const QJsonArray rows = networkInterfaceRows(interfaces, commands);
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.at(0).toObject().value("defaultGateway").toString(), "192.0.2.1");
    EXPECT_EQ(rows.at(0).toObject().value("status").toString(), "Up");
    EXPECT_EQ(rows, networkInterfaceRows(interfaces, direct));
}

TEST(DirectSource, VolumeFillEqualsDfOverTheRecordedStatvfs)
{
    RecordedHost host;
    QMap<QString, VolumeFigures> figures;
    for (const QByteArray& line : recorded("statvfs.txt").split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 5)
            figures.insert(QString::fromUtf8(f.at(0)), {f.at(1).toULongLong(), f.at(2).toULongLong(),
                                                         f.at(3).toULongLong(), f.at(4).toULongLong()});
    }
    ASSERT_FALSE(figures.isEmpty());
    const QStringList names = figures.keys();
    const auto figuresOf = [&](const QString& m) -> std::optional<VolumeFigures> {
        return figures.contains(m) ? std::optional<VolumeFigures>(figures.value(m)) : std::nullopt;
    };
    const QJsonArray rows = diskVolumePerfRows(QString::fromUtf8(recorded("df_lkT.txt")), names);
    ASSERT_EQ(rows.size(), names.size());
    EXPECT_EQ(diskVolumePerfRows(dfTextFor(names, figuresOf), names), rows);

    // Rounding as df: sizes up to whole KiB, the use percent up.
    const QString odd = dfTextFor({"/"}, [](const QString&) {
        return std::optional<VolumeFigures>(VolumeFigures{512, 3, 2, 1});
    });
    EXPECT_TRUE(odd.contains(QStringLiteral(" 2 1 1 50% /\n"))) << odd.toStdString();
    EXPECT_FALSE(dfTextFor({"/"}, [](const QString&) { return std::optional<VolumeFigures>(); }).contains(" /\n"));
}

TEST(DirectSource, BlockDeviceRowsFromSysEqualTheSeparateLsblkRuns)
{
    ScopedFakeCommands fake;
    fake->on("lsblk", {"--version"}, FakeAnswer::output("lsblk from util-linux 2.38.1\n"));
    fake->on("lsblk", {"-nbpd", "-P", "-o", "type,kname,size,log-sec,state,serial"},
             FakeAnswer::output(recorded("lsblk_disks.txt")));
    fake->on("lsblk", {"-nb", "-P", "-o", "type,kname,size,log-sec,mountpoint,fstype"},
             FakeAnswer::output(recorded("lsblk_volumes.txt")));
    fake->on("lsblk", {"-nbpd", "-P", "-o", "type,kname,size,serial,log-sec,state"},
             FakeAnswer::output(recorded("lsblk_cdrom.txt")));
    ScopedGlobals globals(false);
    for (const char* disk : {"vda", "zram0"}) {
        const QString device = QStringLiteral("/dev/") + QLatin1String(disk);
        const QByteArray name(disk);
        fake->on("lsblk", {device, "-npd", "-o", "model"}, FakeAnswer::output(recorded(("lsblk_" + name + "_model.txt").constData())));
        fake->on("lsblk", {device, "-npd", "-o", "vendor"}, FakeAnswer::output(recorded(("lsblk_" + name + "_vendor.txt").constData())));
        fake->on("lsblk", {device, "-no", "type"}, FakeAnswer::output(recorded(("lsblk_" + name + "_type.txt").constData())));
    }
    const auto [commands, direct] = bothSources(fake, [](MonitoringWorkerPrivate& p, QJsonDocument& d) {
        p.collectStaticData(d, kMonTime); // seeds the lsblk arguments and probes
        QJsonDocument blocks = MonitoringDocumentHelpers::emptyDocument();
        p.collectDiskDriveData(blocks, kMonTime);
        p.collectDiskPartitionData(blocks, kMonTime);
        p.collectDiskVolumeData(blocks, kMonTime);
        p.collectCdromData(blocks, kMonTime);
        d = blocks;
    });
    EXPECT_EQ(datasetData(commands, "diskDrive").toArray().size(), 1); // vda; zram0 has no size
    EXPECT_EQ(commands, direct);
    // The direct source read /sys: no lsblk at all.
    EXPECT_TRUE(fake->callsOf("lsblk").empty());
}

TEST(DirectSource, PartitionCountsFollowTheDeviceTree)
{
    // A mirror on partitions of two disks appears under each of them.
    const QString listing = "TYPE=\"disk\" KNAME=\"sda\" PKNAME=\"\" MODEL=\"Disk\\x20A \" VENDOR=\"ATA     \"\n"
                            "TYPE=\"part\" KNAME=\"sda1\" PKNAME=\"sda\" MODEL=\"\" VENDOR=\"\"\n"
                            "TYPE=\"raid1\" KNAME=\"md0\" PKNAME=\"sda1\" MODEL=\"\" VENDOR=\"\"\n"
                            "TYPE=\"part\" KNAME=\"sda2\" PKNAME=\"sda\" MODEL=\"\" VENDOR=\"\"\n"
                            "TYPE=\"disk\" KNAME=\"sdb\" PKNAME=\"\" MODEL=\"\" VENDOR=\"\"\n"
                            "TYPE=\"part\" KNAME=\"sdb1\" PKNAME=\"sdb\" MODEL=\"\" VENDOR=\"\"\n"
                            "TYPE=\"raid1\" KNAME=\"md0\" PKNAME=\"sdb1\" MODEL=\"\" VENDOR=\"\"\n"
                            "TYPE=\"rom\" KNAME=\"sr0\" PKNAME=\"\" MODEL=\"DVD\" VENDOR=\"\"\n";
    const QJsonObject sda = deviceInfoFromListing(listing, "/dev/sda");
    EXPECT_EQ(sda.value("partitionCount").toString(), "2");
    EXPECT_EQ(sda.value("model").toString(), "Disk A");
    EXPECT_EQ(sda.value("manufacturer").toString(), "ATA");
    EXPECT_EQ(deviceInfoFromListing(listing, "/dev/sdb").value("partitionCount").toString(), "1");
    EXPECT_EQ(deviceInfoFromListing(listing, "/dev/sr0").value("partitionCount").toString(), "0");
    EXPECT_EQ(deviceInfoFromListing(listing, "/dev/md0").value("model").toString(), ""); // no whole device
    // Whole devices only, with paths; every device of every tree otherwise.
    EXPECT_EQ(lsblkView(listing, {"TYPE", "KNAME"}, true, true),
              "TYPE=\"disk\" KNAME=\"/dev/sda\"\nTYPE=\"disk\" KNAME=\"/dev/sdb\"\nTYPE=\"rom\" KNAME=\"/dev/sr0\"\n");
    EXPECT_EQ(lsblkView(listing, {"KNAME"}, false, false).count('\n'), 8);
}

TEST(DirectSource, PartedRunsAgainOnlyWhenTheDisksPartitionsChange)
{
    HostTree tree;
    tree.write("/usr/sbin/parted", "");
    tree.write("/sys/block/sda/dev", "8:0\n");
    tree.write("/sys/block/sda/size", "2000\n");
    tree.write("/sys/block/sda/sda1/dev", "8:1\n");
    tree.write("/sys/block/sda/sda1/size", "800\n");
    ScopedFakeCommands fake;
    ScopedCollectionSource source(CollectionSource::Direct);
    fake->onProgram("/usr/sbin/parted", FakeAnswer::output(QByteArray(fixture("parted_sda_msdos.txt"))));
    MonitoringWorkerPrivate platform;
    platform.partedPath = QStringLiteral("/usr/sbin/parted");
    const auto pass = [&] {
        platform.passListing_.reset();
        QJsonDocument d = MonitoringDocumentHelpers::emptyDocument();
        platform.collectDiskPartitionData(d, kMonTime);
        return datasetData(d, "diskPartition").toArray();
    };
    const QJsonArray first = pass();
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(pass(), first);
    EXPECT_EQ(fake->callsOf("/usr/sbin/parted").size(), 1u);
    tree.write("/sys/block/sda/sda1/size", "1800\n"); // the partition grew
    pass();
    EXPECT_EQ(fake->callsOf("/usr/sbin/parted").size(), 2u);
    EXPECT_TRUE(fake->callsOf("lsblk").empty());
}

TEST(DirectSource, ProcessorLoadFromProcStatDeltasWithoutWaiting)
{
    HostTree tree;
    ScopedFakeCommands fake;
    ScopedCollectionSource source(CollectionSource::Direct);
    MonitoringWorkerPrivate platform;
    const auto load = [&] {
        QJsonDocument d = MonitoringDocumentHelpers::emptyDocument();
        const auto start = std::chrono::steady_clock::now();
        platform.collectProcessorCorePerfStatsData(d, kMonTime);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        const QJsonArray rows = datasetData(d, "processorCore").toArray();
        return rows.isEmpty() ? QString("none") : rows.first().toObject().value("utilizationPercentage").toString();
    };
    // user nice system idle iowait irq softirq steal guest guest_nice
    tree.write("/proc/stat", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
    EXPECT_EQ(load(), "none"); // the first reading only starts the interval
    // 1000 ticks more, 250 of them idle or waiting: 75 % busy (guest time is in user already).
    tree.write("/proc/stat", "cpu  650 50 250 900 150 0 0 0 400 0\n");
    EXPECT_EQ(load(), "75");
    EXPECT_EQ(load(), "none"); // no tick between two readings
    tree.write("/proc/stat", "cpu  650 50 250 910 150 0 0 0 400 0\n");
    EXPECT_EQ(load(), "0");
    EXPECT_TRUE(fake->calls().empty()) << "top was started";
}

TEST(DirectSource, ToolsAreFoundOnPathInProcess)
{
    HostTree tree;
    tree.write("/usr/bin/parted", "");
    tree.write("/bin/notrunnable", "");
    ::chmod((tree.root() + "/usr/bin/parted").c_str(), 0755);
    ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(findOnPath("parted"), "/usr/bin/parted");
    EXPECT_EQ(findOnPath("notrunnable"), "");
    EXPECT_EQ(findOnPath("dmidecode"), "");
    EXPECT_EQ(findOnPath("../usr/bin/parted"), "");

    ScopedFakeCommands fake;
    ScopedCollectionSource source(CollectionSource::Direct);
    MonitoringWorkerPrivate platform;
    platform.probeUtilities();
    EXPECT_EQ(platform.partedPath, "/usr/bin/parted");
    EXPECT_FALSE(platform.dmidecodeAvailable);
    EXPECT_FALSE(fake->wasCalled("which", {"parted"}));
    // free's version once per process.
    platform.probeUtilities();
    EXPECT_EQ(fake->callsOf("free").size(), 1u);
}

namespace {

class OneInterface final : public INetworkInterfaceSource {
public:
    QList<InterfaceInfo> interfaces() const override
    {
        InterfaceInfo eth0;
        eth0.name = QStringLiteral("eth0");
        eth0.index = 2;
        eth0.up = true;
        eth0.addresses = {{QStringLiteral("192.0.2.10"), false, QStringLiteral("255.255.255.0")}};
        return {eth0};
    }
};

} // namespace

TEST(DirectSource, NetworkInventoryStartsNoToolWithoutNetworkManager)
{
    RecordedHost host; // its tree has no nmcli
    ScopedFakeCommands fake;
    ScopedCollectionSource source(CollectionSource::Direct);
    MonitoringWorkerPrivate platform;
    platform.networkInterfaceSource = std::make_shared<OneInterface>();
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectNetworkInterfaceData(document, kMonTime);
    const QJsonArray rows = datasetData(document, "networkInterface").toArray();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().toObject().value("defaultGateway").toString(), "192.0.2.1");
    EXPECT_EQ(rows.first().toObject().value("mtu").toString(), "1400"); // from the tree, through netstat -i's records
    EXPECT_TRUE(fake->calls().empty());
}

TEST(DirectSource, OwnFiguresFromProcInsteadOfPs)
{
    ScopedFakeCommands fake;
    ScopedCollectionSource source(CollectionSource::Direct);
    bool malformed = true;
    const QString text = selfFiguresText();
    const std::optional<SelfFigures> figures = parseSelfFigures(text, &malformed);
    ASSERT_TRUE(figures.has_value());
    EXPECT_FALSE(malformed);
    EXPECT_GT(figures->residentBytes, 0u);
    // The virtual size is read as a 32-bit count of KiB, as from ps: a
    // process that reserved more than 4 TiB of addresses (one built with
    // AddressSanitizer does) has it as 0.
    const QStringList columns = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ASSERT_GE(columns.size(), 3);
    if (columns.at(1).toULongLong() <= 0xffffffffull)
        EXPECT_GE(figures->virtualBytes, figures->residentBytes) << text.toStdString();
    else
        EXPECT_EQ(figures->virtualBytes, 0u) << text.toStdString();
    MonitoringWorkerPrivate platform;
    QMap<QString, std::uint64_t> stats;
    platform.collectAgentStats(stats, false);
    EXPECT_GT(stats.value("physical_size"), 0u);
    EXPECT_TRUE(fake->calls().empty());
}

TEST(DirectSource, KernelDiagnosticsAndProcNetTcpNameTheSameListeningSockets)
{
    // A loopback listener of this test, known by its inode and port.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    struct stat info {};
    ::fstat(server, &info);
    const QString inode = QString::number(info.st_ino);
    const QString port = QString::number(ntohs(address.sin_port));

    const std::optional<QHash<QString, QString>> kernel = listeningInodesFromKernel();
    const QHash<QString, QString> proc = listeningInodes(readHostFile("/proc/net/tcp").value_or(QString()));
    ::close(server);
    EXPECT_EQ(proc.value(inode), port);
    if (!kernel)
        GTEST_SKIP() << "no socket diagnostics in this kernel";
    EXPECT_EQ(kernel->value(inode), port);
}

TEST(DirectSource, ListeningSocketsPassOverNamesNoDescriptorCanHold)
{
    // A fixture's descriptor folder may hold all-digit names beyond any
    // integer; the socket behind a real descriptor is still found.
    HostTree tree;
    tree.write("/proc/net/tcp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5555 1\n");
    tree.write("/proc/77/stat", "77 (nginx) S 1\n");
    tree.write("/proc/77/comm", "nginx\n");
    const std::string fd = tree.root() + "/proc/77/fd";
    std::filesystem::create_directories(fd);
    std::filesystem::create_symlink("socket:[5555]", fd + "/4");
    std::filesystem::create_symlink("socket:[5555]", fd + "/123456789012345678901234567890");
    const QList<ListeningSocket> sockets = listeningSockets();
    ASSERT_EQ(sockets.size(), 1);
    EXPECT_EQ(sockets.at(0).pid, 77);
    EXPECT_EQ(sockets.at(0).port, "8080");
}
