#include "monitoring_test_support.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "qt-svclib/workers/monitoring/linux/network_interface_data.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

using namespace Corvanta::Test;
using Corvanta::Test::FakeAnswer;

namespace {

class NoInterfaces final : public Corvanta::Collectors::INetworkInterfaceSource {
public:
    QList<Corvanta::Collectors::InterfaceInfo> interfaces() const override { return {}; }
};

void answerProcessorAndOs(FakeCommandRunner& fake)
{
    fake.on("lscpu", {}, FakeAnswer::output(fixture("lscpu_debian12.txt")));
    fake.on("uname", {"-m"}, FakeAnswer::output("x86_64\n"));
    fake.on("uname", {"-r"}, FakeAnswer::output("6.1.0-18-amd64\n"));
}

} // namespace

TEST(CollectionPasses, StaticGroupsRunInOrderAndStopAtAFailedCheck)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    ScopedGlobals globals(false);
    HostTree host;
    host.write("/etc/os-release", fixture("os-release_debian12"));
    host.write("/proc/meminfo", fixture("proc_meminfo.txt"));
    const struct {
        int checksAllowed;
        QStringList datasets;
    } cases[] = {
        // Commands without an answer fail to start: their data sets stay out.
        {-1, {"networkInterface", "processor", "os", "computerSystem", "thirdPartyAVSoftware"}},
        {3, {"networkInterface", "processor", "os"}}, // stopped before the group of the computer system
        {2, {}},
        {0, {}},
    };
    for (const auto& c : cases) {
        ScopedFakeCommands fake;
        answerProcessorAndOs(*fake);
        fake->on("which", {"dmidecode"}, FakeAnswer::output("/usr/sbin/dmidecode\n"));
        FakeMonitoringHost owner;
        owner.checksAllowed = c.checksAllowed;
        MonitoringWorkerPrivate platform(&owner);
        platform.networkInterfaceSource = std::make_shared<NoInterfaces>();
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument(QStringLiteral("n1"));
        platform.collectStaticData(document, QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
        EXPECT_EQ(datasetNames(document), c.datasets) << "checks allowed " << c.checksAllowed;
        // The probe runs before the first check, also for a stopping worker.
        EXPECT_TRUE(fake->wasCalled("which", {"dmidecode"})) << c.checksAllowed;
        EXPECT_TRUE(platform.dmidecodeAvailable);
    }
}

TEST(CollectionPasses, PerformancePassProbesOnlyAfterItsFirstCheck)
{
    ScopedFakeCommands fake;
    FakeMonitoringHost owner;
    owner.checksAllowed = 0;
    MonitoringWorkerPrivate platform(&owner);
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument();
    platform.collectPerformanceData(document, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_EQ(owner.checks, 1);
}

TEST(UtilityProbe, DmidecodeAndPartedFromWhich)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    HostTree host;
    host.write("/usr/sbin/parted", "");
    const struct {
        FakeAnswer dmidecode;
        FakeAnswer parted;
        bool dmidecodeAvailable;
        QString partedPath;
    } cases[] = {
        {FakeAnswer::output("/usr/sbin/dmidecode\n"), FakeAnswer::output("/usr/sbin/parted\n"), true,
         QStringLiteral("/usr/sbin/parted")},
        {FakeAnswer::exit(1), FakeAnswer::exit(1), false, QString()},
        {FakeAnswer::output("which: no dmidecode in (/usr/bin:/bin)\n"),
         FakeAnswer::output("which: no parted in (/usr/bin:/bin)\n"), false, QString()},
        {FakeAnswer::startFailure(), FakeAnswer::output("/usr/local/sbin/parted\n"), false, QString()}, // not there
    };
    for (const auto& c : cases) {
        ScopedFakeCommands fake;
        fake->on("which", {"dmidecode"}, c.dmidecode);
        fake->on("which", {"parted"}, c.parted);
        fake->on("free", {"-V"}, FakeAnswer::output("free from procps-ng 4.0.2\n"));
        MonitoringWorkerPrivate platform;
        platform.partedPath = QStringLiteral("/stale");
        platform.dmidecodeAvailable = true;
        platform.probeUtilities();
        EXPECT_EQ(platform.dmidecodeAvailable, c.dmidecodeAvailable) << c.dmidecode.standardOutput.constData();
        EXPECT_EQ(platform.partedPath, c.partedPath) << c.parted.standardOutput.constData();
        EXPECT_EQ(platform.freeVersion, (QStringList{"4", "0", "2"}));
    }
}

TEST(ProgramVersion, LastWordOfAFirstLineNamingTheProgram)
{
    const struct {
        FakeAnswer answer;
        QStringList expected;
    } cases[] = {
        {FakeAnswer::output("free from procps-ng 3.3.16\n"), {"3", "3", "16"}},
        {FakeAnswer::output("free from procps-ng 4.0.2\nsecond line 9.9\n"), {"4", "0", "2"}},
        {FakeAnswer::output("FREE 3.2.8\n"), {"3", "2", "8"}},
        {FakeAnswer::output("procps version 3.2.8\n"), {}},
        {FakeAnswer::output(""), {}},
        {FakeAnswer::startFailure(), {}},
    };
    for (const auto& c : cases) {
        ScopedFakeCommands fake;
        fake->on("free", {"-V"}, c.answer);
        EXPECT_EQ(MonitoringWorkerPrivate::getProgramVersion("free", "-V"), c.expected)
            << c.answer.standardOutput.constData();
    }

    QtMessageCapture qt;
    ScopedFakeCommands fake;
    EXPECT_TRUE(MonitoringWorkerPrivate::getProgramVersion(QString(), "-V").isEmpty());
    EXPECT_TRUE(qt.contains("getProgramVersion passed an empty program."));
    EXPECT_TRUE(fake->calls().empty());
}

TEST(RequiredUtilities, OneActivityNamesEveryMissingToolAndItsPackage)
{
    const char* tools[] = {"bash", "ls", "file", "nmcli", "pgrep", "top", "who", "parted"};
    {
        HostTree host;
        for (const char* tool : tools) {
            if (std::string(tool) != "ls" && std::string(tool) != "who")
                host.write(std::string("/usr/bin/") + tool, "");
        }
        FakeMonitoringHost owner;
        MonitoringWorkerPrivate platform(&owner);
        platform.numLogicalCores = 6.0;
        platform.checkRequiredUtilities();
        EXPECT_EQ(platform.numLogicalCores.load(), 1.0);
        ASSERT_EQ(owner.activities.size(), 1u);
        const QueuedActivity& a = owner.activities.front();
        EXPECT_EQ(a.type, "MONITOR");
        EXPECT_EQ(a.status, "COMMENT");
        EXPECT_EQ(a.severity, "INFORMATION");
        EXPECT_EQ(a.message, "Target machine distributive is not ready to collect monitoring data, because of missing "
                             "utils: ls, who. Please install the following packages using yours package manager "
                             "(Debian / RPM based): coreutils, coreutils");
        const QJsonObject message = a.data.value("message").toObject();
        EXPECT_EQ(message.value("code").toString(), "agent_act_linux_lost_utils");
        EXPECT_EQ(message.value("params").toObject().value("utils_names").toString(), "ls, who");
        EXPECT_EQ(message.value("params").toObject().value("packages_names").toString(), "coreutils, coreutils");
    }
    {
        // Spread over the searched folders; the process's PATH plays no part.
        HostTree host;
        const char* dirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
        int i = 0;
        for (const char* tool : tools)
            host.write(std::string(dirs[i++ % 6]) + "/" + tool, "");
        FakeMonitoringHost owner;
        MonitoringWorkerPrivate platform(&owner);
        platform.checkRequiredUtilities();
        EXPECT_TRUE(owner.activities.empty());
    }
}

TEST(CollectionPasses, RunningProcessRowsAreDueMoreThan300SecondsAfterTheLast)
{
    MonitoringWorkerPrivate::lastProcessPerfTime = 0;
    EXPECT_FALSE(MonitoringWorkerPrivate::processRowsDue(1000)); // first pass only starts the count
    EXPECT_EQ(MonitoringWorkerPrivate::lastProcessPerfTime.load(), 1000);
    EXPECT_FALSE(MonitoringWorkerPrivate::processRowsDue(1300));
    EXPECT_TRUE(MonitoringWorkerPrivate::processRowsDue(1301));
    MonitoringWorkerPrivate::lastProcessPerfTime = 0;
}
