// The software inventory monitor on scripted listings, and the Linux listing
// on recorded dpkg output, rotated logs and an rpm stand-in.

#include "qt-svclib/monitors/softwareinventorymonitor.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "base/clock.h"
#include "base/host_files.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <zlib.h>

namespace Corvanta::Test {
namespace {

using Records = SoftwareInventoryMonitor::Records;

QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(CORVANTA_SOURCE_DIR "/tests/qt-svclib/monitors/data/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

QStringList repeated(int count, const char* text)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QLatin1String(text);
    return out;
}

Records packages(int count, const std::string& prefix = "pkg")
{
    Records out;
    for (int i = 0; i < count; ++i)
        out.push_back({prefix + std::to_string(i), "1.0", prefix, "20240115", "dpkg"});
    return out;
}

class InventoryMonitor : public ::testing::Test {
protected:
    InventoryMonitor() { monitor = make(); }
    std::unique_ptr<SoftwareInventoryMonitor> make()
    {
        SoftwareInventoryMonitor::Callbacks callbacks;
        // The listing stands for the machine's packages: it changes with them.
        callbacks.readPackages = [this] {
            ++listings;
            QByteArray listing;
            for (const SoftwareInventoryMonitor::Record& r : machine)
                listing += QByteArray::fromStdString(r.name + '\t' + r.version + '\t' + r.installDate + '\n');
            return listing;
        };
        callbacks.parsePackages = [this](const QByteArray&) {
            ++parses;
            return machine;
        };
        callbacks.readOsVersion = [this] { return os; };
        return std::make_unique<SoftwareInventoryMonitor>(dir.path(), callbacks);
    }
    // One cycle: scan, collect; returns the data set's rows.
    QJsonArray cycle(QList<QJsonObject>& activities, bool suppress = false)
    {
        clock->advance(std::chrono::seconds(61));
        monitor->scan();
        dataset = monitor->collectChanges(1709622489123456789LL, activities, suppress);
        return dataset.value("datapoints").toArray().first().toObject().value("data").toArray();
    }
    // A cycle whose submission the server accepts.
    QJsonArray acceptedCycle(QList<QJsonObject>& activities)
    {
        const QJsonArray rows = cycle(activities);
        monitor->promoteState(monitor->lastCollected());
        return rows;
    }
    QJsonObject savedFile() const
    {
        QFile file(QString::fromStdString(monitor->filePath()));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }
    static QStringList actions(const QJsonArray& rows)
    {
        QStringList out;
        for (const QJsonValue& r : rows)
            out << r.toObject().value("name").toString() + "=" + r.toObject().value("_action_").toString();
        return out;
    }
    static QStringList statuses(const QList<QJsonObject>& activities)
    {
        QStringList out;
        for (const QJsonObject& a : activities)
            out << a.value("activityStatus").toString();
        return out;
    }
    // Baseline accepted from a first scan of `records`.
    void baseline(const Records& records)
    {
        machine = records;
        monitor->loadState();
        QList<QJsonObject> ignored;
        acceptedCycle(ignored);
        ASSERT_EQ(monitor->previous().size(), records.size());
    }

    std::shared_ptr<Common::ManualClock> clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock{clock};
    TempDir dir;
    Records machine;
    std::string os = "Debian GNU/Linux 12 \\n \\l";
    int listings = 0;
    int parses = 0;
    std::unique_ptr<SoftwareInventoryMonitor> monitor;
    QJsonObject dataset;
};

TEST_F(InventoryMonitor, FirstStartSendsEveryPackageAsInsertWithoutActivities)
{
    machine = packages(1000);
    EXPECT_FALSE(monitor->loadState());
    QList<QJsonObject> activities;
    const QJsonArray rows = cycle(activities);
    ASSERT_EQ(rows.size(), 1000);
    EXPECT_EQ(rows.first().toObject().value("_action_").toString(), "insert");
    EXPECT_EQ(dataset.value("dataspecName").toString(), "softwareInventory");
    const QJsonObject point = dataset.value("datapoints").toArray().first().toObject();
    EXPECT_EQ(point.value("action").toString(), "insert");
    EXPECT_EQ(point.value("monTime").toDouble(), 1709622489124.0);
    EXPECT_TRUE(activities.isEmpty());
    EXPECT_TRUE(savedFile().isEmpty()); // nothing promoted before the server's answer

    monitor->promoteState(monitor->lastCollected());
    const QJsonObject file = savedFile();
    EXPECT_EQ(file.value("data").toArray().size(), 1000);
    EXPECT_EQ(file.value("osVersion").toString(), QString::fromStdString(os));

    // The promoted scan is not sent again.
    QList<QJsonObject> again;
    EXPECT_TRUE(monitor->collectChanges(1, again, false).isEmpty());
}

TEST_F(InventoryMonitor, MoreThanTwentyChangedPackagesAreSentWithoutActivities)
{
    const struct {
        const char* what;
        int added;
        int removed;
        bool told; // activities raised
    } cases[] = {
        {"21 installed", 21, 0, false},
        {"20 installed", 20, 0, true},
        {"50 installed", 50, 0, false},
        {"30 removed", 0, 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        monitor = make();
        QFile::remove(QString::fromStdString(monitor->filePath()));
        baseline(packages(100));
        machine = packages(100 - c.removed);
        const Records extra = packages(c.added, "new");
        machine.insert(machine.end(), extra.begin(), extra.end());
        QList<QJsonObject> activities;
        const QJsonArray rows = cycle(activities);
        // The server's inventory follows every change.
        EXPECT_EQ(rows.size(), c.added + c.removed);
        EXPECT_EQ(dataset.value("datapoints").toArray().first().toObject().value("action").toString(), "update");
        EXPECT_EQ(actions(rows).count(QStringLiteral("new0=insert")), c.added > 0 ? 1 : 0);
        EXPECT_EQ(actions(rows).count(QStringLiteral("pkg99=delete")), c.removed > 0 ? 1 : 0);
        if (c.told) {
            EXPECT_EQ(statuses(activities), repeated(c.added, "SOFTWARE_ADDED"));
        } else {
            EXPECT_TRUE(activities.isEmpty());
        }
        // Kept as the baseline only once the server has taken it, as any change.
        EXPECT_EQ(savedFile().value("data").toArray().size(), 100);
        monitor->promoteState(monitor->lastCollected());
        EXPECT_EQ(savedFile().value("data").toArray().size(), 100 - c.removed + c.added);
        QList<QJsonObject> again;
        EXPECT_TRUE(monitor->collectChanges(2, again, false).isEmpty());
    }
}

TEST_F(InventoryMonitor, ADramaticChangeNotAcceptedIsSentAgain)
{
    baseline(packages(100));
    machine = packages(150);
    QList<QJsonObject> activities;
    EXPECT_EQ(cycle(activities).size(), 50);
    // No reply (or a refusal): the baseline stays and the next cycle sends the rows again.
    EXPECT_EQ(monitor->previous().size(), 100u);
    QList<QJsonObject> next;
    EXPECT_EQ(cycle(next).size(), 50);
    EXPECT_TRUE(activities.isEmpty());
    EXPECT_TRUE(next.isEmpty());
}

TEST_F(InventoryMonitor, AChangeNotYetAcceptedIsSentAgainButToldOnce)
{
    baseline(packages(10));
    Records jq{{"jq", "1.6", "jq", "20240301", "dpkg"}};
    machine = packages(10);
    machine.push_back(jq.front());
    QList<QJsonObject> first;
    EXPECT_EQ(actions(cycle(first)), QStringList{"jq=insert"});
    EXPECT_EQ(statuses(first), QStringList{"SOFTWARE_ADDED"});

    // Refused, then another package removed while still refused: the rows
    // carry both changes against the accepted baseline, the activities only
    // the new one.
    QList<QJsonObject> second;
    EXPECT_EQ(actions(cycle(second)), QStringList{"jq=insert"});
    EXPECT_TRUE(second.isEmpty());
    machine.erase(machine.begin());
    QList<QJsonObject> third;
    EXPECT_EQ(actions(cycle(third)), (QStringList{"jq=insert", "pkg0=delete"}));
    EXPECT_EQ(statuses(third), QStringList{"SOFTWARE_REMOVED"});

    // Accepted: nothing left to send or tell.
    QList<QJsonObject> fourth;
    acceptedCycle(fourth);
    EXPECT_TRUE(fourth.isEmpty());
    QList<QJsonObject> fifth;
    EXPECT_TRUE(cycle(fifth).isEmpty());
    EXPECT_TRUE(fifth.isEmpty());

    // A change made while activities are suppressed is told once they are not.
    machine.push_back({"curl", "8.0", "curl", "20240302", "dpkg"});
    QList<QJsonObject> suppressed;
    cycle(suppressed, true);
    EXPECT_TRUE(suppressed.isEmpty());
    QList<QJsonObject> unsuppressed;
    cycle(unsuppressed);
    EXPECT_EQ(statuses(unsuppressed), QStringList{"SOFTWARE_ADDED"});
    QList<QJsonObject> after;
    cycle(after);
    EXPECT_TRUE(after.isEmpty());
}

TEST_F(InventoryMonitor, ChangesAndTheirActivities)
{
    struct Case {
        const char* what;
        Records before;
        Records after;
        QStringList rows;
        QStringList activities;
    };
    const std::vector<Case> cases{
        {"update", {{"vim", "8.1", "vim", "20240101", "dpkg"}}, {{"vim", "8.2", "vim", "20240301", "dpkg"}},
         {"vim=update"}, {"Software updated: 'vim' to version '8.2'"}},
        {"one of two kernels removed",
         {{"kernel", "5.14", "1.el9", "20240101", "rpm"}, {"kernel", "5.15", "1.el9", "20240201", "rpm"}},
         {{"kernel", "5.15", "1.el9", "20240201", "rpm"}}, {}, {"Software uninstalled: 'kernel' from 'rpm'"}},
        {"removal", {{"vim", "8.1", "vim", "20240101", "dpkg"}, {"bash", "5.2", "bash", "20240101", "dpkg"}},
         {{"bash", "5.2", "bash", "20240101", "dpkg"}}, {"vim=delete"}, {"Software uninstalled: 'vim' from 'dpkg'"}},
        {"install", {{"bash", "5.2", "bash", "20240101", "dpkg"}},
         {{"bash", "5.2", "bash", "20240101", "dpkg"}, {"jq", "1.6", "jq", "20240301", "dpkg"}}, {"jq=insert"},
         {"Software installed: 'jq', Version: '1.6', InstallDate: '20240301', Location: 'dpkg'"}},
        {"unchanged", {{"bash", "5.2", "bash", "20240101", "dpkg"}}, {{"bash", "5.2", "bash", "20240101", "dpkg"}}, {},
         {}},
    };
    for (const Case& c : cases) {
        monitor = make();
        baseline(c.before);
        machine = c.after;
        QList<QJsonObject> activities;
        const QJsonArray rows = cycle(activities);
        EXPECT_EQ(actions(rows), c.rows) << c.what;
        QStringList messages;
        for (const QJsonObject& a : activities)
            messages << a.value("message").toString();
        EXPECT_EQ(messages, c.activities) << c.what;
        EXPECT_EQ(monitor->promotePending(), !c.activities.isEmpty()) << c.what;
    }
}

TEST_F(InventoryMonitor, RemovalRowCarriesTheRecordAndTheActivityItsLocalizedMessage)
{
    baseline({{"vim", "8.1", "vim-src", "20240101", "dpkg"}, {"bash", "5.2", "bash", "20240101", "dpkg"}});
    machine = {{"bash", "5.2", "bash", "20240101", "dpkg"}};
    QList<QJsonObject> activities;
    const QJsonArray rows = cycle(activities);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().toObject(),
              QJsonDocument::fromJson(R"({"name":"vim","version":"8.1","publisher":"vim-src","installDate":"20240101",
                                          "location":"dpkg","_action_":"delete"})").object());
    ASSERT_EQ(activities.size(), 1);
    EXPECT_EQ(activities.first().value("activityTime").toDouble(), 1709622489124.0);
    EXPECT_EQ(activities.first().value("data").toObject().value("message").toObject(),
              QJsonDocument::fromJson(R"({"code":"agent_act_software_rem2","params":{"software_name":"vim","location":"dpkg"}})")
                  .object());
}

TEST_F(InventoryMonitor, SuppressSendsNothingAndLeavesNothingPending)
{
    baseline(packages(3));
    machine = packages(4);
    QList<QJsonObject> activities;
    EXPECT_TRUE(cycle(activities, true).isEmpty());
    EXPECT_TRUE(activities.isEmpty());
    EXPECT_FALSE(monitor->promotePending());
}

TEST_F(InventoryMonitor, NothingIsPromotedWithoutAnAcceptedReply)
{
    baseline(packages(3));
    machine = packages(4);
    QList<QJsonObject> activities;
    cycle(activities);
    QList<QJsonObject> again;
    EXPECT_EQ(cycle(again).size(), 1); // sent again, its activity not told again
    EXPECT_TRUE(again.isEmpty());
    EXPECT_EQ(monitor->previous().size(), 3u);
}

TEST_F(InventoryMonitor, ALateReplyPromotesTheScanItCarried)
{
    baseline(packages(3));
    machine = packages(4);
    QList<QJsonObject> activities;
    cycle(activities);
    const SoftwareInventoryMonitor::Scan sent = monitor->lastCollected();
    machine = packages(5);
    QList<QJsonObject> second;
    cycle(second); // a newer scan, not yet answered

    monitor->promoteState(sent);
    EXPECT_EQ(monitor->previous().size(), 4u);
    EXPECT_EQ(savedFile().value("data").toArray().size(), 4);
    QList<QJsonObject> third;
    EXPECT_EQ(actions(cycle(third)), QStringList{"pkg4=insert"});
}

TEST_F(InventoryMonitor, EmptyScans)
{
    for (int count : {6, 5}) {
        monitor = make();
        baseline(packages(count));
        machine.clear();
        QList<QJsonObject> activities;
        const QJsonArray rows = cycle(activities);
        if (count == 6) {
            EXPECT_TRUE(rows.isEmpty());
            EXPECT_EQ(monitor->current().size(), 6u);
            const int before = listings;
            monitor->scan(); // scans again at once, not 60 s later
            EXPECT_EQ(listings, before + 1);
        } else {
            EXPECT_EQ(rows.size(), 5);
            EXPECT_EQ(statuses(activities), repeated(5, "SOFTWARE_REMOVED"));
        }
    }
}

TEST_F(InventoryMonitor, AnotherOsVersionRefreshesEverything)
{
    baseline(packages(3));
    os = "Debian GNU/Linux 13";
    monitor = make();
    EXPECT_TRUE(monitor->loadState());
    EXPECT_TRUE(monitor->previous().empty());
    machine = packages(4);
    QList<QJsonObject> activities;
    monitor->scan(); // at once: no 60 s wait
    const QJsonObject changes = monitor->collectChanges(1, activities, false);
    EXPECT_EQ(changes.value("datapoints").toArray().first().toObject().value("data").toArray().size(), 4);
    monitor->promoteState(monitor->lastCollected());
    EXPECT_EQ(savedFile().value("osVersion").toString(), "Debian GNU/Linux 13");
}

TEST_F(InventoryMonitor, SavedStateRoundTrip)
{
    baseline({{"vim", "8.1", "vim", "20240101", "dpkg"}});
    monitor = make();
    EXPECT_TRUE(monitor->loadState());
    ASSERT_EQ(monitor->previous().size(), 1u);
    EXPECT_EQ(monitor->previous().front().publisher, "vim");
    EXPECT_EQ(monitor->previous().front().installDate, "20240101");
    monitor->reset();
    EXPECT_TRUE(monitor->previous().empty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(monitor->filePath())));
}

// --- Linux listing ----------------------------------------------------------------

std::string gzip(const std::string& text)
{
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

class PackageListing : public ::testing::Test {
protected:
    PackageListing() : hostRoot(host.path()) {}
    void log(const std::string& name, const std::string& content) { host.write("var/log/" + name, content); }
    std::map<std::string, SoftwareInventoryMonitor::Record> byName(const Records& records)
    {
        std::map<std::string, SoftwareInventoryMonitor::Record> out;
        for (const auto& r : records)
            out[r.name] = r;
        return out;
    }

    TempDir host;
    Common::ScopedHostRoot hostRoot;
    ScopedFakeCommands commands;
};

TEST_F(PackageListing, RecordedDebianListingWithDatesFromTheLog)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    log("dpkg.log", fixture("dpkg_log_debian12.txt").toStdString());
    commands->on("which", {"dpkg-query"}, FakeAnswer::output("/usr/bin/dpkg-query\n"));
    commands->on("which", {"rpm"}, FakeAnswer::exit(1));
    commands->onProgram("dpkg-query", FakeAnswer::output(fixture("dpkg_query_debian12.txt")));
    const Records records = SoftwareInventory::parsePackageList(SoftwareInventory::readPackageList());
    const auto map = byName(records);
    EXPECT_EQ(records.size(), 13u); // "rc" gone-pkg skipped
    EXPECT_EQ(map.count("gone-pkg"), 0u);
    EXPECT_EQ(map.at("libc6:amd64").installDate, "20260520"); // by its name without architecture
    EXPECT_EQ(map.at("libc6:amd64").publisher, "glibc");
    EXPECT_EQ(map.at("libc6:amd64").location, "dpkg");
    EXPECT_EQ(map.at("vim").installDate, "20260509");
    EXPECT_EQ(map.at("vim").version, "2:9.0.1378-2+deb12u2");
    EXPECT_EQ(map.at("bash").installDate, "19700101"); // not in the log
    const auto calls = commands->callsOf("dpkg-query");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls.front().arguments.last().startsWith("${db:Status-Abbrev}\t${binary:Package}"));
}

TEST_F(PackageListing, TheLatestLineWinsAcrossRotatedLogs)
{
    log("dpkg.log", "2024-03-01 10:00:00 status installed jq:amd64 1.6\n");
    log("dpkg.log.1", "2024-02-01 10:00:00 upgrade jq:amd64 1.5 1.6\n");
    log("dpkg.log.2.gz", gzip("2024-01-20 10:00:00 install jq:amd64 <none> 1.5\n"
                              "2024-01-21 10:00:00 install curl:amd64 <none> 7\n"));
    log("dpkg.log.10.gz", gzip("2023-05-01 10:00:00 install curl:amd64 <none> 6\n"
                               "2023-05-01 10:00:00 install old:amd64 <none> 1\n"));
    const auto dates = SoftwareInventory::readDpkgInstallDates();
    EXPECT_EQ(dates.at("jq"), "20240201");
    EXPECT_EQ(dates.at("curl"), "20240121"); // .10.gz sorts after .2.gz by name, yet is older
    EXPECT_EQ(dates.at("old"), "20230501");
}

TEST_F(PackageListing, BothManagersDpkgFirst)
{
    // The tools themselves: the reference the direct readers are held to.
    const Corvanta::Collectors::ScopedCollectionSource commandSource(Corvanta::Collectors::CollectionSource::Commands);
    log("dpkg.log", "2024-01-15 10:00:00 install libc6:amd64 <none> 2.36\n");
    commands->on("which", {"dpkg-query"}, FakeAnswer::output("/usr/bin/dpkg-query\n"));
    commands->on("which", {"rpm"}, FakeAnswer::output("/usr/bin/rpm\n"));
    commands->onProgram("dpkg-query", FakeAnswer::output("ii \tlibc6:amd64\t2.36\tINSTALLDATE_TEMPLATE\tglibc\tdpkg\n"));
    commands->onProgram("rpm", FakeAnswer::output("'bash\t5.1.8\tMon Jan 15 10:23:45 2024\t6.el9\trpm\n'"
                                                  "'kernel\t5.14.0\tMon 15 Jan 2024 10:23:45 AM UTC\t362.el9\trpm\n'"));
    const Records records = SoftwareInventory::parsePackageList(SoftwareInventory::readPackageList());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].location, "dpkg");
    EXPECT_EQ(records[1].name, "bash");
    EXPECT_EQ(records[1].publisher, "6.el9");
    EXPECT_EQ(records[2].installDate, records[1].installDate);
    EXPECT_FALSE(records[2].installDate.empty());
}

TEST_F(PackageListing, DirectSourceAsksDpkgAgainOnlyWhenItsDatabaseChanged)
{
    const Corvanta::Collectors::ScopedCollectionSource direct(Corvanta::Collectors::CollectionSource::Direct);
    ScopedEnv path("PATH", "/usr/bin");
    host.write("usr/bin/dpkg-query", "", 0755);
    host.write("var/lib/dpkg/status", "Package: libc6\n");
    commands->onProgram("dpkg-query", FakeAnswer::output("ii \tlibc6:amd64\t2.36\tINSTALLDATE_TEMPLATE\tglibc\tdpkg\n"));
    const QByteArray first = SoftwareInventory::readPackageList();
    ASSERT_EQ(SoftwareInventory::parsePackageList(first).size(), 1u);
    EXPECT_EQ(SoftwareInventory::readPackageList(), first);
    EXPECT_EQ(commands->callsOf("dpkg-query").size(), 1u);
    // The tools are looked for on PATH in process; rpm is not there.
    EXPECT_TRUE(commands->callsOf("which").empty());
    EXPECT_TRUE(commands->callsOf("rpm").empty());

    host.write("var/lib/dpkg/status", "Package: libc6\n\nPackage: bash\n");
    commands->onProgram("dpkg-query", FakeAnswer::output("ii \tlibc6:amd64\t2.36\tINSTALLDATE_TEMPLATE\tglibc\tdpkg\n"
                                                         "ii \tbash\t5.2\tINSTALLDATE_TEMPLATE\tbash\tdpkg\n"));
    EXPECT_EQ(SoftwareInventory::parsePackageList(SoftwareInventory::readPackageList()).size(), 2u);
    EXPECT_EQ(commands->callsOf("dpkg-query").size(), 2u);
}

TEST_F(PackageListing, NeitherManager)
{
    commands->on("which", {"dpkg-query"}, FakeAnswer::exit(1, "", "which: no dpkg-query in (/usr/bin)"));
    commands->on("which", {"rpm"}, FakeAnswer::exit(1, "which: no rpm in (/usr/bin)"));
    EXPECT_TRUE(SoftwareInventory::readPackageList().isEmpty());
    EXPECT_TRUE(commands->callsOf("dpkg-query").empty());
}

TEST_F(PackageListing, LinesAndFieldLimits)
{
    const std::string longName(501, 'n');
    const QByteArray listing = QByteArray("a\tb\tc\td\n") +                            // 4 fields
                               "a\tb\t20240115\td\tdpkg\textra\n" +                 // 6 fields
                               QByteArray::fromStdString(longName) + "\t1\t20240115\tsrc\tdpkg\n" +
                               "x\t1\tnot a date\tsrc\tother\n";
    const Records records = SoftwareInventory::parsePackageList(listing);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name.size(), 500u);
    EXPECT_EQ(records[1].installDate, "");
}

TEST_F(PackageListing, DpkgDatesAreCalendarDatesRpmTimesAreConvertedToUtc)
{
    ScopedTz tokyo("Asia/Tokyo");
    const Records records = SoftwareInventory::parsePackageList(
        "libc6:amd64\t2.36\t20240115\tglibc\tdpkg\n"
        "bash\t5.1\tMon Jan 15 08:00:00 2024\t6.el9\trpm\n");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].installDate, "20240115");
    EXPECT_EQ(records[1].installDate, "20240114"); // 08:00 in Tokyo is the day before in UTC
}

TEST_F(PackageListing, OsVersionFromIssue)
{
    EXPECT_EQ(SoftwareInventory::readOsVersion(), "LINUX");
    host.write("etc/issue", "Debian GNU/Linux 12 \\n \\l   \n\nmore\n");
    EXPECT_EQ(SoftwareInventory::readOsVersion(), "Debian GNU/Linux 12 \\n \\l");
}

TEST_F(InventoryMonitor, AnUnchangedListingIsNotParsedAgainAndChangesStillCount)
{
    baseline(packages(8));
    EXPECT_EQ(parses, 1);

    // Minutes without a package change: listed every time, parsed once.
    for (int i = 0; i < 3; ++i) {
        QList<QJsonObject> activities;
        EXPECT_TRUE(acceptedCycle(activities).isEmpty());
        EXPECT_TRUE(activities.isEmpty());
    }
    EXPECT_EQ(listings, 4);
    EXPECT_EQ(parses, 1);
    EXPECT_EQ(monitor->current().size(), 8u);

    // One package updated: the new listing is parsed and the change reported.
    machine[2].version = "2.0";
    QList<QJsonObject> activities;
    EXPECT_EQ(actions(acceptedCycle(activities)), QStringList{"pkg2=update"});
    EXPECT_EQ(statuses(activities), QStringList{"SOFTWARE_OS_UPDATED"});
    EXPECT_EQ(parses, 2);

    // Back to a listing seen before, yet not the last one: parsed again.
    machine[2].version = "1.0";
    activities.clear();
    EXPECT_EQ(actions(acceptedCycle(activities)), QStringList{"pkg2=update"});
    EXPECT_EQ(parses, 3);
}

TEST_F(InventoryMonitor, EveryRescanTellsBothCountsAtInfoEvenWithoutAChange)
{
    baseline(packages(8));
    struct Case {
        const char* name;
        int removed;
        std::string line;
    } cases[] = {
        {"unchanged", 0, "Software inventory changed: had 8 got 8"},
        {"one removed", 1, "Software inventory changed: had 8 got 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.resize(machine.size() - static_cast<std::size_t>(c.removed));
        LogCapture log;
        QList<QJsonObject> activities;
        acceptedCycle(activities);
        const std::string text = log.text();
        EXPECT_EQ(severityOf(text, c.line), 'I') << text;
        EXPECT_EQ(severityOf(text, "SoftwareInventoryMonitor no dramatic change"), 'I') << text;
    }
}

} // namespace
} // namespace Corvanta::Test
