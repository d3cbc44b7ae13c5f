// The component updater on temporary directories: archives are zips built
// here and "downloaded" from a scripted internet double; free space, the
// clock and the distress store are injected.

#include "agent-common/updates/component_updater.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/monitoring/distressmonitor.h"
#include "agent-common/storage/i_agent_setting.h"
#include "agent-common/settings/settings.h"
#include "agent-common/updates/component_definitions.h"
#include "logging/vr_logger.h"
#include "base/clock.h"
#include "support/log_capture.h"
#include "support/zip_writer.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <zip.h>

using namespace Corvanta::Common;
using namespace Corvanta::Common::Updates;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;

namespace {

using Entry = Corvanta::Test::ZipMember;

void buildZip(const std::string& path, const std::vector<Entry>& entries)
{
    ASSERT_EQ(Corvanta::Test::writeZip(path, entries), "");
}

bool exists(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Serves published archives by URL; anything else fails like a dead link.
class FakeInternet : public Interfaces::IInternetAccess {
public:
    std::map<std::string, std::string> files;
    std::vector<std::string> requests;

    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName) override
    {
        requests.push_back(url);
        const auto it = files.find(url);
        if (it == files.end())
            return false;
        Corvanta::Test::writeFile(directory + "/" + fileName, it->second);
        return true;
    }
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                      Interfaces::HttpResponse&, bool) override
    {
        return DownloadFile(url, directory, fileName);
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 0; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return 0; }
    bool agentStops() const override { return stopping; }
    bool stopping = false; // downloads fail as cut by the stop while set
};

// Records captures and stamps their time into the signal store, as the
// distress monitor does for a signal it sends.
class StampingDistress : public IDistressSink {
public:
    explicit StampingDistress(IAgentSetting& store) : store_(store) {}
    void captureDistress(int, const std::string&, unsigned, const std::string& code, const std::string& message, bool,
                         bool) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        captures.push_back({code, message});
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::instance().now().time_since_epoch());
        store_.WriteSetting(code, std::to_string(now.count()));
    }
    bool has(const std::string& code, const std::string& messagePart = std::string()) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(captures.begin(), captures.end(), [&](const auto& c) {
            return c.first == code && c.second.find(messagePart) != std::string::npos;
        });
    }
    std::vector<std::pair<std::string, std::string>> captures;

private:
    mutable std::mutex mutex_;
    IAgentSetting& store_;
};

class TestDefinition : public ComponentDefinition {
public:
    bool enforced = true;
    bool installable = true;
    std::string componentName() const override { return "widget"; }
    std::string componentKey() const override { return "WIDGET"; }
    std::string folderName() const override { return "widget"; }
    bool isHashEnforced() const override { return enforced; }
    bool isInstallable() const override { return installable; }
};

class ComponentUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DistressMonitor::setSignalStore(&store);
        setDistressSink(distress);
        updater.setFreeSpaceProbe([this](const std::string& directory) {
            probed.push_back(directory);
            return std::optional<std::uint64_t>(availableMb * 1000000ull + 999999ull);
        });
    }
    void TearDown() override
    {
        setDistressSink(nullptr);
        DistressMonitor::setSignalStore(nullptr);
    }

    // Builds the archive, publishes it under url and returns its digest.
    std::string publish(const std::string& url, const std::vector<Entry>& entries)
    {
        const std::string path = root.file("built/" + std::to_string(internet->files.size()) + ".zip");
        Corvanta::Test::makeDirs(root.file("built"));
        buildZip(path, entries);
        internet->files[url] = Corvanta::Test::readFile(path);
        return CommonUtils::sha256OfFile(path);
    }

    Component record(const std::string& version, const std::string& url, const std::string& sha)
    {
        Component r;
        r.name_ = "WIDGET";
        r.version_ = version;
        r.url_ = url;
        r.sha256_ = sha;
        return r;
    }

    std::string folder() const { return root.file("components/widget"); }

    TempDir root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    InMemoryAgentSetting store;
    std::shared_ptr<StampingDistress> distress = std::make_shared<StampingDistress>(store);
    std::shared_ptr<FakeInternet> internet = std::make_shared<FakeInternet>();
    ComponentUpdater updater{root.file("components"), internet, true};
    std::uint64_t availableMb = 100000;
    std::vector<std::string> probed;
    TestDefinition widget;
};

TEST_F(ComponentUpdaterTest, InstallsOnceThenStaysUpToDate)
{
    const std::string sha = publish("https://h/w1.zip", {{"bin/tool", "tool v1"}, {"readme", "r"}});
    const Component r = record("1.0", "https://h/w1.zip", sha);
    EXPECT_TRUE(updater.isUpdateRequired(widget, r));

    LogCapture log;
    bool changed = false;
    EXPECT_TRUE(updater.evaluateComponent({&widget}, {{"WIDGET", r}}, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(internet->requests, std::vector<std::string>{"https://h/w1.zip"});
    EXPECT_EQ(Corvanta::Test::readFile(folder() + "/bin/tool"), "tool v1");
    EXPECT_TRUE(exists(folder() + "/widget_1.0.zip")); // kept: it marks the release as installed
    EXPECT_TRUE(log.contains("Installing component widget ... successfully"));
    struct stat st;
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The digest compares in any letter case.
    Component upper = r;
    std::transform(upper.sha256_.begin(), upper.sha256_.end(), upper.sha256_.begin(), ::toupper);
    EXPECT_FALSE(updater.anyUpdateRequired({&widget}, {{"WIDGET", upper}}));
    EXPECT_TRUE(updater.evaluateComponent({&widget}, {{"WIDGET", upper}}, &changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(internet->requests.size(), 1u);
}

TEST_F(ComponentUpdaterTest, RefusedRecordsFailWithoutTouchingTheDisk)
{
    const std::string sha = publish("https://h/w.zip", {{"f", "x"}});
    struct Case {
        const char* label;
        std::function<void(Component&)> change;
        std::uint64_t availableMb;
        const char* distressCode; // or nullptr
        const char* log;
    } cases[] = {
        {"record of another component", [](Component& r) { r.name_ = "OTHER"; }, 100000, nullptr,
         "Component OTHER does not match definition WIDGET, should not update."},
        {"missing digest under enforcement", [](Component& r) { r.sha256_.clear(); }, 100000,
         "COMPONENT_MISSING_SHA_WIDGET",
         "Component's missing hash and expected to be enforced, will not proceed with update: WIDGET 1.0"},
        {"traversal version", [](Component& r) { r.version_ = "../../../escape"; }, 100000, nullptr,
         "has an unusable version"},
        {"version with a slash", [](Component& r) { r.version_ = "1/2"; }, 100000, nullptr,
         "has an unusable version"},
        {"499 MB free for 500 MB", [](Component& r) { r.size_in_mb_ = 500; }, 499,
         "COMPONENT_CANNOT_PATCH_DUE_TO_DISKPACE_WIDGET", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Component r = record("1.0", "https://h/w.zip", sha);
        c.change(r);
        availableMb = c.availableMb;
        distress->captures.clear();
        LogCapture log;
        EXPECT_FALSE(updater.isUpdateRequired(widget, r));
        EXPECT_EQ(updater.checkComponent(widget, r), ComponentUpdater::Check::Refused);
        EXPECT_FALSE(updater.updateComponent(widget, r));
        EXPECT_TRUE(internet->requests.empty());
        EXPECT_FALSE(exists(folder()));
        EXPECT_FALSE(exists(root.file("escape")));
        if (c.distressCode) {
            EXPECT_TRUE(distress->has(c.distressCode));
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
    // The space message names the archive and the whole megabytes available.
    EXPECT_TRUE(distress->has("COMPONENT_CANNOT_PATCH_DUE_TO_DISKPACE_WIDGET",
                              "Component is missing, but " + folder() + "/widget_1.0.zip only 499 MB available!"));
}

TEST_F(ComponentUpdaterTest, FreeSpaceIsCheckedOnlyWhenTheRecordNamesASize)
{
    const std::string sha = publish("https://h/w.zip", {{"f", "x"}});
    struct Case {
        std::uint32_t size;
        std::uint64_t available;
        bool downloads;
    } cases[] = {{500, 500, true}, {500, 499, false}, {0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " MB needed, " + std::to_string(c.available) + " MB free");
        Corvanta::Test::TempDir scratch;
        ComponentUpdater fresh(scratch.file("components"), internet, true);
        fresh.setFreeSpaceProbe([&](const std::string&) { return std::optional<std::uint64_t>(c.available * 1000000); });
        internet->requests.clear();
        Component r = record("1.0", "https://h/w.zip", sha);
        r.size_in_mb_ = c.size;
        EXPECT_EQ(fresh.updateComponent(widget, r), c.downloads);
        EXPECT_EQ(internet->requests.size(), c.downloads ? 1u : 0u);
    }
}

TEST_F(ComponentUpdaterTest, MissingDigestWithoutEnforcementInstallsUnchecked)
{
    widget.enforced = false;
    publish("https://h/w.zip", {{"f", "x"}});
    const Component r = record("1.0", "https://h/w.zip", "");
    EXPECT_TRUE(updater.updateComponent(widget, r));
    EXPECT_TRUE(distress->has("COMPONENT_MISSING_SHA_WIDGET", "Component's missing hash: WIDGET 1.0"));
    EXPECT_EQ(Corvanta::Test::readFile(folder() + "/f"), "x");
}

TEST_F(ComponentUpdaterTest, DownloadWithAnotherDigestLeavesTheOldInstallation)
{
    const std::string sha1 = publish("https://h/w1.zip", {{"bin/tool", "tool v1"}});
    ASSERT_TRUE(updater.updateComponent(widget, record("1.0", "https://h/w1.zip", sha1)));

    publish("https://h/w2.zip", {{"bin/tool", "tool v2 (tampered)"}});
    LogCapture log;
    EXPECT_FALSE(updater.updateComponent(widget, record("2.0", "https://h/w2.zip", std::string(64, 'a'))));
    EXPECT_TRUE(distress->has("COMPONENT_MISMATCH_SHA_WIDGET", "There's a mismatch for sha256: WIDGET 2.0"));
    EXPECT_TRUE(distress->has("COMPONENT_FAILED_TO_DOWNLOAD_WIDGET_2.0",
                              "Not updating component WIDGET, old component will remain, not continuing with "
                              "installation because file is not recognized after download -> "
                              "there_is_not_enough_space[false]"));
    EXPECT_TRUE(log.contains("Evaluating mismatch from " + folder() + "/widget_2.0.zip -> Expected[aaaa"));
    EXPECT_EQ(Corvanta::Test::readFile(folder() + "/bin/tool"), "tool v1");
    EXPECT_TRUE(exists(folder() + "/widget_1.0.zip"));
    // The package whose digest did not match is not kept.
    EXPECT_FALSE(exists(folder() + "/widget_2.0.zip"));
}

// A package on disk whose digest does not match is removed before it is
// fetched again, so that a failed download leaves no such file either.
TEST_F(ComponentUpdaterTest, AnUnverifiedArchiveGoesAlsoWhenItsDownloadFails)
{
    Corvanta::Test::makeDirs(folder());
    Corvanta::Test::writeFile(folder() + "/widget_3.0.zip", std::string(4096, 'g'));
    EXPECT_FALSE(updater.updateComponent(widget, record("3.0", "https://h/missing.zip", std::string(64, 'b'))));
    EXPECT_EQ(internet->requests.size(), 1u);
    EXPECT_FALSE(exists(folder() + "/widget_3.0.zip"));
}

TEST_F(ComponentUpdaterTest, DamagedArchiveOnDiskIsFetchedAgain)
{
    const std::string sha = publish("https://h/w.zip", {{"f", "x"}});
    const Component r = record("1.0", "https://h/w.zip", sha);
    ASSERT_TRUE(updater.updateComponent(widget, r));
    Corvanta::Test::writeFile(folder() + "/widget_1.0.zip", "garbage");
    EXPECT_TRUE(updater.updateComponent(widget, r));
    EXPECT_TRUE(distress->has("COMPONENT_MISMATCH_SHA_WIDGET"));
    EXPECT_EQ(internet->requests.size(), 2u);
    EXPECT_EQ(CommonUtils::sha256OfFile(folder() + "/widget_1.0.zip"), sha);
}

TEST_F(ComponentUpdaterTest, FailedDownloadIsRetriedOnlyAfterItsInterval)
{
    Component r = record("1.0", "https://h/missing.zip", std::string(64, 'b'));
    r.seconds_to_retry_download_ = 300;
    EXPECT_FALSE(updater.updateComponent(widget, r));
    EXPECT_TRUE(distress->has("COMPONENT_FAILED_TO_DOWNLOAD_WIDGET_1.0",
                              "Failed to download component <WIDGET>, version <1.0>"));
    ASSERT_EQ(internet->requests.size(), 1u);

    clock->advance(std::chrono::seconds(299));
    LogCapture log;
    EXPECT_FALSE(updater.updateComponent(widget, r));
    EXPECT_EQ(internet->requests.size(), 1u);
    EXPECT_TRUE(log.contains(
        "Failed to download component within the last 300 seconds, skipping update for <WIDGET>, version <1.0>"));

    // The failure above was not a new send: the interval still counts from the first one.
    clock->advance(std::chrono::seconds(2));
    const std::string sha = publish("https://h/missing.zip", {{"f", "x"}});
    r.sha256_ = sha;
    EXPECT_TRUE(updater.updateComponent(widget, r));
    EXPECT_EQ(internet->requests.size(), 2u);
}

// A download the agent's stop cut is no failure: no signal, nothing that
// throttles, so the next attempt (the next start) fetches the release at
// once; a real failure beside it still throttles. Rows: no archive yet (a
// first install) and a new release beside an installed one (an update).
TEST_F(ComponentUpdaterTest, ADownloadCutByTheStopIsNoFailureAndIsFetchedAgainAtOnce)
{
    // The first row installs 1.0, which the second replaces.
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "first install");
        const std::string version = update ? "2.0" : "1.0";
        const std::string url = "https://h/w-" + version + ".zip";
        const std::size_t before = internet->requests.size();
        internet->stopping = true;
        LogCapture log;
        EXPECT_FALSE(updater.updateComponent(widget, record(version, url, std::string(64, 'c'))));
        EXPECT_EQ(internet->requests.size(), before + 1);
        EXPECT_FALSE(distress->has("COMPONENT_FAILED_TO_DOWNLOAD_WIDGET_" + version));
        EXPECT_TRUE(log.contains("The agent stops: component WIDGET version " + version + " is not fetched now"))
            << log.text();
        EXPECT_EQ(exists(folder() + "/f"), update) << "the installed release stays";

        // The next start: fetched at once and installed.
        internet->stopping = false;
        const std::string sha = publish(url, {{"f", version}});
        EXPECT_TRUE(updater.updateComponent(widget, record(version, url, sha)));
        EXPECT_EQ(internet->requests.size(), before + 2);
        EXPECT_EQ(Corvanta::Test::readFile(folder() + "/f"), version);
        EXPECT_FALSE(distress->has("COMPONENT_FAILED_TO_DOWNLOAD_WIDGET_" + version));
    }
}

TEST_F(ComponentUpdaterTest, MissingInstalledFileIsReinstalledWithoutDownload)
{
    const std::string sha = publish("https://h/w.zip", {{"bin/tool", "tool"}, {"lib/a.so", "aaaa"}});
    const Component r = record("1.0", "https://h/w.zip", sha);
    ASSERT_TRUE(updater.updateComponent(widget, r));

    ::unlink((folder() + "/lib/a.so").c_str());
    Corvanta::Test::writeFile(folder() + "/bin/tool", "tool, but edited to another size");
    Corvanta::Test::writeFile(folder() + "/stray.txt", "left over");
    Corvanta::Test::makeDirs(folder() + "/old/sub");
    EXPECT_TRUE(updater.isUpdateRequired(widget, r));

    LogCapture log;
    EXPECT_TRUE(updater.updateComponent(widget, r));
    EXPECT_EQ(internet->requests.size(), 1u);
    EXPECT_TRUE(log.contains("Component widget is updating..."));
    EXPECT_TRUE(log.contains("Some files are not installed from " + folder() + "/widget_1.0.zip"));
    EXPECT_EQ(Corvanta::Test::readFile(folder() + "/lib/a.so"), "aaaa");
    EXPECT_EQ(Corvanta::Test::readFile(folder() + "/bin/tool"), "tool");
    EXPECT_FALSE(exists(folder() + "/stray.txt"));
    EXPECT_FALSE(exists(folder() + "/old"));
    EXPECT_TRUE(exists(folder() + "/widget_1.0.zip"));
}

TEST_F(ComponentUpdaterTest, ArchiveEntryLeavingTheFolderIsRefused)
{
    const std::string sha = publish("https://h/evil.zip", {{"ok.txt", "fine"}, {"../../evil.txt", "owned"}});
    LogCapture log;
    EXPECT_FALSE(updater.updateComponent(widget, record("1.0", "https://h/evil.zip", sha)));
    EXPECT_TRUE(log.contains("Installing component widget ... failed"));
    EXPECT_FALSE(exists(root.file("evil.txt")));
    EXPECT_FALSE(exists(root.file("components/evil.txt")));
}

TEST_F(ComponentUpdaterTest, EvaluationGoesOnAfterAFailure)
{
    struct Other : TestDefinition {
        std::string componentKey() const override { return "ZZ_OTHER"; }
        std::string folderName() const override { return "other"; }
        std::string componentName() const override { return "other"; }
    } second;
    const std::string sha = publish("https://h/o.zip", {{"o", "o"}});
    Component failing = record("1.0", "https://h/none.zip", std::string(64, 'c'));
    Component working = record("1.0", "https://h/o.zip", sha);
    working.name_ = "ZZ_OTHER";
    Component unknown = record("1.0", "https://h/u.zip", sha);
    unknown.name_ = "NOBODY";

    bool changed = false;
    EXPECT_FALSE(updater.evaluateComponent({&widget, &second},
                                           {{"WIDGET", failing}, {"ZZ_OTHER", working}, {"NOBODY", unknown}}, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(Corvanta::Test::readFile(root.file("components/other/o")), "o");
    EXPECT_EQ(internet->requests, (std::vector<std::string>{"https://h/none.zip", "https://h/o.zip"}));
}

TEST_F(ComponentUpdaterTest, InstallFunctionAndDownloadOnlyDefinitions)
{
    const std::string sha = publish("https://h/w.zip", {{"f", "x"}});
    std::vector<std::pair<std::string, std::string>> installs;
    widget.installFunction = [&](const Component& r, const std::string& archive) {
        installs.emplace_back(r.version_, archive);
        return false;
    };
    EXPECT_FALSE(updater.updateComponent(widget, record("1.0", "https://h/w.zip", sha)));
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0], std::make_pair(std::string("1.0"), folder() + "/widget_1.0.zip"));
    EXPECT_FALSE(exists(folder() + "/f")); // not unpacked by the updater

    TestDefinition downloadOnly;
    downloadOnly.installable = false;
    Corvanta::Test::TempDir scratch;
    ComponentUpdater fresh(scratch.file("components"), internet, true);
    EXPECT_TRUE(fresh.updateComponent(downloadOnly, record("1.0", "https://h/w.zip", sha)));
    EXPECT_TRUE(exists(scratch.file("components/widget/widget_1.0.zip")));
    EXPECT_FALSE(exists(scratch.file("components/widget/f")));
    EXPECT_FALSE(fresh.isUpdateRequired(downloadOnly, record("1.0", "https://h/w.zip", sha)));
}

// ---------------------------------------------------------------------------
// The patch engine: installed outside its folder, under the (relocated) data
// directory, with the engine made owner-executable.

class TrelmComponentTest : public ComponentUpdaterTest {
protected:
    void TearDown() override
    {
        AgentLogger::instance().setInternalEnvironment(false);
        ComponentUpdaterTest::TearDown();
    }
    std::string engineDir() const
    {
        return installation.root().file("opt/CorvantaAgent/programdata/components/app-patching-trelm");
    }

    Corvanta::Test::ScopedSettings installation;
    VemraTrelmComponent trelm;
};

TEST_F(TrelmComponentTest, InstallsTheEngineAndReinstallsWhenAFileGoes)
{
    EXPECT_EQ(VemraTrelmComponent::installDirectory(), engineDir());
    const std::string sha = publish("https://h/trelm.zip", {{"VemraTrelm", "#!engine"}, {"lib/x.so", "xx"}});
    Component r = record("4.1", "https://h/trelm.zip", sha);
    r.name_ = "PATCH_MGMT_TRELM_LINUX";

    EXPECT_TRUE(updater.updateComponent(trelm, r));
    EXPECT_TRUE(exists(root.file("components/Trelm/Trelm_4.1_Linux_amd64.zip")));
    EXPECT_EQ(Corvanta::Test::readFile(engineDir() + "/lib/x.so"), "xx");
    struct stat st;
    ASSERT_EQ(::stat((engineDir() + "/VemraTrelm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0100u);
    EXPECT_FALSE(updater.isUpdateRequired(trelm, r));

    ::unlink((engineDir() + "/lib/x.so").c_str());
    LogCapture log;
    EXPECT_TRUE(updater.isUpdateRequired(trelm, r));
    EXPECT_TRUE(log.contains("Some files are not installed from " + root.file("components/Trelm/Trelm_4.1_Linux_amd64.zip") +
                             " in " + engineDir()));
    EXPECT_TRUE(updater.updateComponent(trelm, r));
    EXPECT_EQ(Corvanta::Test::readFile(engineDir() + "/lib/x.so"), "xx");
    EXPECT_EQ(internet->requests.size(), 1u);
}

TEST_F(TrelmComponentTest, ForcedFailureOnlyInTheInternalEnvironment)
{
    Corvanta::Test::makeDirs(engineDir());
    Corvanta::Test::writeFile(engineDir() + "/VemraTrelm", "#!engine");
    Settings::instance()->set(SettingsType::Agent, "TRELM_FORCE_FAIL", "true");
    const Component r;
    EXPECT_TRUE(trelm.validationFunction(r, std::string()));

    AgentLogger::instance().setInternalEnvironment(true);
    LogCapture log;
    EXPECT_FALSE(trelm.validationFunction(r, std::string()));
    EXPECT_TRUE(log.contains("TRELM_FORCE_FAIL is set. Simulate failure for trelm component"));

    Settings::instance()->set(SettingsType::Agent, "TRELM_FORCE_FAIL", "false");
    EXPECT_TRUE(trelm.validationFunction(r, std::string()));
    // An emptied folder is not an installed engine.
    ::unlink((engineDir() + "/VemraTrelm").c_str());
    EXPECT_TRUE(std::filesystem::is_directory(engineDir()));
    EXPECT_FALSE(trelm.validationFunction(r, std::string()));
    std::filesystem::remove_all(engineDir());
    EXPECT_FALSE(trelm.validationFunction(r, std::string()));
}

TEST_F(TrelmComponentTest, RefusedArchiveKeepsTheInstalledEngine)
{
    const std::string good = publish("https://h/t1.zip", {{"VemraTrelm", "#!engine 1"}, {"lib/x.so", "one"}});
    Component first = record("1.0", "https://h/t1.zip", good);
    first.name_ = "PATCH_MGMT_TRELM_LINUX";
    ASSERT_TRUE(updater.updateComponent(trelm, first));

    const struct {
        const char* label;
        std::vector<Entry> entries;
    } cases[] = {
        {"entry leaving the folder", {{"VemraTrelm", "#!engine 2"}, {"../x", "escape"}}},
        {"archive without the engine", {{"lib/x.so", "two"}}},
    };
    int n = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string url = "https://h/t" + std::to_string(n) + ".zip";
        Component next = record(std::to_string(n++) + ".0", url, publish(url, c.entries));
        next.name_ = "PATCH_MGMT_TRELM_LINUX";
        EXPECT_FALSE(updater.updateComponent(trelm, next));
        EXPECT_EQ(Corvanta::Test::readFile(engineDir() + "/VemraTrelm"), "#!engine 1");
        EXPECT_EQ(Corvanta::Test::readFile(engineDir() + "/lib/x.so"), "one");
        EXPECT_FALSE(exists(installation.root().file("opt/CorvantaAgent/programdata/components/x")));
        EXPECT_FALSE(exists(engineDir() + ".new"));
    }
}

// ---------------------------------------------------------------------------
// Installed-files check

TEST(InstalledFiles, IsAnyFileMissing)
{
    TempDir dir;
    buildZip(dir.file("p.zip"), {{"a", "aaa"}, {"sub/b", "bb"}, {"empty", ""}});
    dir.write("garbage.zip", "not a zip");
    struct Case {
        const char* label;
        std::function<void(const TempDir&)> arrange;
        const char* archive;
        bool verify;
        bool missing;
    } cases[] = {
        {"all present", [](const TempDir& d) { d.write("t/a", "aaa"); d.write("t/sub/b", "bb"); }, "p.zip", true, false},
        {"other size", [](const TempDir& d) { d.write("t/a", "aaaa"); d.write("t/sub/b", "bb"); }, "p.zip", true, true},
        {"one absent", [](const TempDir& d) { d.write("t/a", "aaa"); }, "p.zip", true, true},
        {"not verified", [](const TempDir&) {}, "p.zip", false, false},
        {"no archive, verified", [](const TempDir&) {}, "none.zip", true, true},
        {"no archive, not verified", [](const TempDir&) {}, "none.zip", false, false},
        {"unreadable archive", [](const TempDir&) {}, "garbage.zip", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Corvanta::Test::makeDirs(dir.file("t"));
        c.arrange(dir);
        LogCapture log;
        EXPECT_EQ(IsAnyFileMissing(dir.file(c.archive), dir.file("t"), c.verify), c.missing);
        EXPECT_EQ(log.contains("Zip file " + dir.file(c.archive) + " does not exists."),
                  std::string(c.archive) == "none.zip");
        std::error_code ec;
        std::filesystem::remove_all(dir.file("t"), ec);
    }
}

} // namespace
