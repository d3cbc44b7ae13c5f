// The SentinelOne worker's own steps on fakes: the component chosen by
// processor and package family, the package (download, digest, unpacking,
// installer choice), the pending-reboot mark, and the information loop.

#include "qt-svclib/workers/sentinelone/sentinelone_worker.h"

#include "agent-common/globals.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/settings/settings.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/sentinelone/sentinelone_install_state.h"
#include "support/fake_command_runner.h"
#include "support/zip_writer.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <zip.h>

namespace {

using namespace Corvanta::Test;
using Corvanta::Common::SentinelOneInstallState;

using Entry = Corvanta::Test::ZipMember;

std::string makeZip(const std::string& path, const std::vector<Entry>& entries)
{
    EXPECT_EQ(Corvanta::Test::writeZip(path, entries), "");
    return path;
}

std::string fileText(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::ReadOnly);
    return f.readAll().toStdString();
}

class FakeInternet : public Corvanta::Common::Interfaces::IInternetAccess {
public:
    std::map<std::string, std::string> files; // url -> local file to serve
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName) override
    {
        auto it = files.find(url);
        if (it == files.end())
            return false;
        return QFile::copy(QString::fromStdString(it->second), QString::fromStdString(directory + "/" + fileName));
    }
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                      Corvanta::Common::Interfaces::HttpResponse&, bool) override
    {
        return DownloadFile(url, directory, fileName);
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 0; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return 0; }
};

class DocNet : public INetWorker {
public:
    std::map<QString, QByteArray> documents; // path prefix -> body
    std::vector<std::pair<QString, QByteArray>> posts;
    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod method, QObject*, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup, qint64, NetStopCallback) override
    {
        if (method == POST)
            posts.emplace_back(path, payload);
        auto job = std::make_shared<NetJob>(1, method, nullptr, payload, QDateTime(), false);
        job->success = true;
        job->response = R"({"resultCode":"SUCCESS"})";
        for (const auto& d : documents)
            if (path.startsWith(d.first))
                job->response = d.second;
        if (callback)
            callback(job);
        return 1;
    }
    bool isLoggedOn() override { return true; }
};

class RecordingReboot : public IAVRebootActions {
public:
    std::vector<QString> reboots;
    bool isUserLoggedIn() override { return false; }
    bool promptReboot(const QString&, const QString&, int, bool) override { return false; }
    void reboot(const QString& reason) override { reboots.push_back(reason); }
};

const char* kDebian = "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n";

class SentinelOneWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SentinelOneWorkerPrivate::resetIdentityCache();
        SentinelOneInstallState = {};
        host.write("etc/os-release", kDebian);
        settings.settings().set(SettingsType::Server, "ComponentResourcesUrl", "https://res.example.test");
        fake->on("uname", {"-m"}, FakeAnswer::output("x86_64\n"));
        tool = SentinelOneWorkerPrivate::sentinelctlPath();
        // The package manager places the tool, as the real package does
        // (and fails when asked to); what it was given is looked at while it runs.
        fake->onProgram("dpkg", [this](const FakeCall& call) {
            struct stat st {};
            const QString folder = QFileInfo(call.arguments.value(1)).path();
            installerFolderMode = ::stat(folder.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
            installerWasFile = QFileInfo(call.arguments.value(1)).isFile();
            if (dpkgFails)
                return FakeAnswer::exit(1, "dpkg: error processing archive");
            QDir().mkpath(QFileInfo(tool).path());
            QFile f(tool);
            f.open(QIODevice::WriteOnly);
            return FakeAnswer::output("Setting up sentinelagent");
        });
        fake->on(tool, {"version"}, FakeAnswer::output("Agent version: 24.1\n"));
        fake->on(tool, {"management", "status"}, FakeAnswer::output("UUID 9F00AA\n"));
        fake->onProgram(tool, FakeAnswer::output("ok"));
        worker = std::make_unique<SentinelOneWorker>(nullptr, 0);
        worker->setNetWorker(net);
        worker->setInternet(internet);
        worker->setRebootActions(reboot);
        worker->setDataDirectory(QString::fromStdString(settings.root().file("data")));
        worker->setInfoTimer([this](int ms, QObject*, std::function<void()>) { timers.push_back(ms); });
        worker->setReporter({[](auto&&...) {}, [](auto&&...) {}});
    }

    // A policy (with the token) and a manifest naming the package.
    void givePackage(const std::vector<Entry>& entries, const char* extraPolicy = "", bool wrongDigest = false)
    {
        const std::string zip = makeZip(files.file("s1.zip"), entries);
        internet->files["https://dl.example.test/s1.zip"] = zip;
        QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(fileText(zip)), QCryptographicHash::Sha256).toHex();
        if (wrongDigest)
            digest = QByteArray(64, 'a');
        net->documents["/ws/agent/config/antivirus"] =
            QByteArray(R"({"config":{"general":{"enabled":true,"productCode":"SENTINEL_ONE"},"sentinelone":{"siteToken":"site-TOKEN-9"})")
            + extraPolicy + "}}";
        net->documents["https://res.example.test/SentinelOne/"] =
            R"({"SentinelOne_linux-x86-64_deb":{"URL":"https://dl.example.test/s1.zip","sha256":")" + digest + R"("}})";
        worker->getGenericAVConfig();
        worker->getS1Manifest();
    }
    QString components() const { return QString::fromStdString(settings.root().file("data")) + "/components/sentinelone"; }

    ScopedCoreApplication app;
    ScopedSettings settings;
    TempDir host;
    TempDir files;
    Corvanta::Common::ScopedHostRoot hostRoot{host.path()};
    ScopedFakeCommands fake;
    QString tool;
    std::shared_ptr<DocNet> net = std::make_shared<DocNet>();
    std::shared_ptr<FakeInternet> internet = std::make_shared<FakeInternet>();
    std::shared_ptr<RecordingReboot> reboot = std::make_shared<RecordingReboot>();
    std::unique_ptr<SentinelOneWorker> worker;
    std::vector<int> timers;
    QString message, code;
    bool dpkgFails = false;
    unsigned installerFolderMode = 0;
    bool installerWasFile = false;
};

// Names in a folder, sorted; "." and ".." left out.
QStringList namesIn(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

TEST_F(SentinelOneWorkerTest, ComponentNameByMachine)
{
    struct Case {
        const char* uname;
        const char* osRelease; // nullptr: no file
        const char* name;
    };
    const Case cases[] = {
        {"x86_64\n", kDebian, "SentinelOne_linux-x86-64_deb"},
        {"x86_64\n", "ID=\"rhel\"\nID_LIKE=\"fedora\"\n", "SentinelOne_linux-x86-64_rpm"},
        {"x86_64\n", "ID=rocky\nID_LIKE=\"rhel centos fedora\"\n", "SentinelOne_linux-x86-64_rpm"},
        {"aarch64\n", kDebian, "SentinelOne_linux-aarch-64_deb"},
        {"aarch64\n", "ID=\"centos\"\n", "SentinelOne_linux-aarch-64_rpm"},
        {"x86_64\n", nullptr, "SentinelOne_linux-x86-64_rpm"},
        {"armv7l\n", kDebian, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uname) + (c.osRelease ? c.osRelease : "(none)"));
        ScopedFakeCommands local;
        local->on("uname", {"-m"}, FakeAnswer::output(c.uname));
        std::filesystem::remove(host.file("etc/os-release"));
        if (c.osRelease)
            host.write("etc/os-release", c.osRelease);
        EXPECT_EQ(SentinelOneWorker::componentNameForMachine(), c.name);
    }
}

TEST_F(SentinelOneWorkerTest, UnsupportedMachineIsReportedWithItsKey)
{
    ScopedFakeCommands armOnly;
    armOnly->on("uname", {"-m"}, FakeAnswer::output("armv7l\n"));
    struct Act {
        QString code, key, param, value;
    };
    std::vector<Act> acts;
    worker->setReporter({[&](const QString& c, const QString&, const QString& k, const QString& p, const QString& v) {
                             acts.push_back({c, k, p, v});
                         },
                         [](auto&&...) {}});
    givePackage({{"a.deb", "x"}});
    worker->cycle();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].code, "SENTINEL_ONE_AGENT_INSTALLATION_FAILED");
    EXPECT_EQ(acts[0].key, "agent_act_sentinelone_inst_aborted_unsupported_arch");
    EXPECT_EQ(acts[0].value, "SentinelOne: installation aborted. Unsupported architecture");
    ASSERT_FALSE(net->posts.empty());
    EXPECT_TRUE(net->posts.back().second.contains("\"INSTALL_FAILED\""));
}

TEST_F(SentinelOneWorkerTest, Packages)
{
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool wrongDigest;
        bool installed;
        const char* installer; // the entry dpkg gets, or nullptr when not run
    };
    const Case cases[] = {
        {"rpm before deb", {{"agent.rpm", "r"}, {"agent.deb", "d"}}, false, true, "agent.deb"},
        {"zip slip", {{"../../evil.deb", "e"}, {"agent.deb", "d"}}, false, false, nullptr},
        {"link entry", {{"agent.deb", "/etc/passwd", true}}, false, false, nullptr},
        {"wrong digest", {{"agent.deb", "d"}}, true, false, nullptr},
        {"no installer", {{"readme.txt", "t"}}, false, false, nullptr},
        {"installer is a folder", {{"pkg.deb/readme.txt", "t"}}, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        QDir(components()).removeRecursively();
        std::filesystem::remove(tool.toStdString());
        fake->clearCalls();
        givePackage(c.entries, "", c.wrongDigest);
        message.clear();
        code = "SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED";
        EXPECT_EQ(worker->downloadAndInstall(message, code), c.installed) << message.toStdString();
        const auto dpkg = fake->callsOf("dpkg");
        if (c.installer) {
            ASSERT_EQ(dpkg.size(), 1u);
            EXPECT_EQ(dpkg[0].arguments.at(0), "-i");
            EXPECT_TRUE(dpkg[0].arguments.at(1).endsWith(QString("/") + c.installer)) << dpkg[0].arguments.at(1).toStdString();
            EXPECT_TRUE(installerWasFile);
            EXPECT_EQ(installerFolderMode, 0700u) << "a fresh folder of the owner's only";
            EXPECT_TRUE(fake->wasCalled(tool, {"management", "token", "set", "site-TOKEN-9"}));
        } else {
            EXPECT_TRUE(dpkg.empty());
        }
        EXPECT_FALSE(std::filesystem::exists(settings.root().file("data/components/evil.deb")));
        EXPECT_FALSE(std::filesystem::exists(settings.root().file("data/evil.deb")));
        if (c.wrongDigest) {
            EXPECT_EQ(message, "Failed to download or update SentinelOne component");
            EXPECT_EQ(code, "SENTINEL_ONE_AGENT_INSTALLATION_FAILED");
        }
        // Whatever the outcome: the package stays packed (a refused one is
        // never unpacked), the attempt's work folder is gone; a package whose
        // digest did not match is not kept at all.
        EXPECT_EQ(namesIn(components()), c.wrongDigest ? QStringList{} : QStringList{"sentinelone.zip"});
    }
}

// Attempt after attempt (failed at the package manager, then successful)
// the folder holds the package alone: the updater keeps it packed and each
// attempt's one unpacking goes with the attempt.
TEST_F(SentinelOneWorkerTest, AttemptsLeaveOnlyThePackage)
{
    givePackage({{"agent.deb", "d"}, {"docs/readme.txt", "r"}});
    dpkgFails = true;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt == 3)
            dpkgFails = false;
        message.clear();
        code = "SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED";
        EXPECT_EQ(worker->downloadAndInstall(message, code), attempt == 3) << message.toStdString();
        EXPECT_EQ(fake->callsOf("dpkg").size(), static_cast<size_t>(attempt));
        EXPECT_TRUE(installerWasFile) << "the installer was unpacked before the package manager ran";
        EXPECT_EQ(namesIn(components()), QStringList{"sentinelone.zip"});
    }
    EXPECT_EQ(message, "Installation successful.");
}

// Leftovers of earlier runs (work folders of attempts cut short, copies the
// updater used to unpack, stray files, links) go at start and before each
// attempt; the package and what a link points to stay.
TEST_F(SentinelOneWorkerTest, LeftoversAreRemoved)
{
    const std::string folder = components().toStdString();
    const std::string outside = files.file("outside");
    auto plant = [&] {
        std::filesystem::create_directories(folder + "/unpacked-1f2e/sub");
        std::filesystem::create_directories(folder + "/.attempt-AbC123");
        std::filesystem::create_directories(outside);
        files.write("outside/keep.txt", "mine");
        QFile pkg(QString::fromStdString(folder + "/.attempt-AbC123/agent.deb"));
        pkg.open(QIODevice::WriteOnly);
        QFile stray(QString::fromStdString(folder + "/agent.deb"));
        stray.open(QIODevice::WriteOnly);
        std::filesystem::create_directory_symlink(outside, folder + "/linked");
    };

    plant();
    worker->removeLeftovers();
    EXPECT_EQ(namesIn(components()), QStringList{});
    EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt")) << "a link is removed, not followed";

    // Before an attempt: the package stays (and is not fetched again).
    givePackage({{"agent.deb", "d"}});
    message.clear();
    code = "SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED";
    ASSERT_TRUE(worker->downloadAndInstall(message, code)) << message.toStdString();
    plant();
    std::filesystem::remove(tool.toStdString());
    internet->files.clear();
    message.clear();
    code = "SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED";
    EXPECT_TRUE(worker->downloadAndInstall(message, code)) << "the kept package needs no download";
    EXPECT_EQ(namesIn(components()), QStringList{"sentinelone.zip"});
    EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));
}

TEST_F(SentinelOneWorkerTest, DeviceControlServiceMarksAPendingReboot)
{
    fake->on(tool, {"control", "start"}, FakeAnswer::output("Service still exists: SentinelDeviceControl\n"));
    givePackage({{"agent.deb", "d"}},
                R"(,"augmentedRebootOptions":{"userNotLoggedIn":{"rebootAction":"REBOOT_IMMEDIATELY"}})");
    code = "SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED";
    EXPECT_FALSE(worker->downloadAndInstall(message, code));
    EXPECT_EQ(message, "A reboot may be needed to successfully install SentinelOne");
    EXPECT_EQ(code, "SENTINEL_ONE_AGENT_INSTALLATION_FAILED");
    EXPECT_TRUE(SentinelOneInstallState.rebootPending);
    EXPECT_EQ(Settings::instance()->get(SettingsType::Agent, "SentinelOnePendingReboot").toString(),
              "SENTINEL_ONE_REBOOT_INSTALL_FAIL");
    EXPECT_TRUE(reboot->reboots.empty());
    worker->cycle();
    EXPECT_EQ(reboot->reboots.size(), 1u) << "the next cycle's reboot handling acts";

    // A later attempt whose download fails is not judged by the old output.
    internet->files.clear();
    QDir(components()).removeRecursively();
    message.clear();
    code = "SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED";
    EXPECT_FALSE(worker->downloadAndInstall(message, code));
    EXPECT_EQ(message, "Failed to download or update SentinelOne component");
    givePackage({{"agent.deb", "d"}});

    // A later attempt starts from an empty output: the stale text fails nothing.
    fake->on(tool, {"control", "start"}, FakeAnswer::output("started"));
    message.clear();
    code = "SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED";
    EXPECT_TRUE(worker->downloadAndInstall(message, code)) << message.toStdString();
}

TEST_F(SentinelOneWorkerTest, InformationLoop)
{
    givePackage({{"agent.deb", "d"}});
    QDir().mkpath(QFileInfo(tool).path());
    QFile(tool).open(QIODevice::WriteOnly);

    worker->getSentinelOneInfo();
    ASSERT_EQ(net->posts.size(), 1u);
    const QJsonObject report = QJsonDocument::fromJson(net->posts[0].second).object();
    EXPECT_EQ(report.value("installationStatus").toString(), "INSTALLED");
    EXPECT_EQ(report.value("activationStatus").toString(), "ACTIVATED");
    EXPECT_EQ(report.value("content").toObject().value("installationId").toString(), "9f00aa");
    EXPECT_EQ(timers, std::vector<int>{900000});

    // Notified with an unchanged id: quiet; a new id: reported again.
    settings.settings().set(SettingsType::Agent, "SentinelOneNotified", true);
    settings.settings().set(SettingsType::Agent, "SentinelOneNotifiedInstalledId", "9f00aa");
    worker->getSentinelOneInfo();
    EXPECT_EQ(net->posts.size(), 1u);
    settings.settings().set(SettingsType::Agent, "SentinelOneNotifiedInstalledId", "other");
    worker->getSentinelOneInfo();
    EXPECT_EQ(net->posts.size(), 2u);
    EXPECT_EQ(timers.size(), 3u);

    const SentinelOneProductInfo info = worker->productInfo();
    EXPECT_TRUE(info.installed);
    EXPECT_EQ(info.name, "SentinelOne");
    EXPECT_EQ(info.version, "24.1");
    EXPECT_EQ(info.productState, "ON");
}

// The installed-product service the monitoring worker's antivirus data set
// needs: nothing while the product is absent, its four values once it is
// installed.
TEST_F(SentinelOneWorkerTest, InstalledProductServiceAnswersOnlyForAnInstalledProduct)
{
    using Manager = WorkerManager<QString, BaseWorker>;
    auto manager = std::make_shared<Manager>(nullptr);
    auto s1 = manager->add<SentinelOneWorker>(QStringLiteral("WORKER_SENTINELONE"), manager, 0);
    IInstalledSecurityProduct& service = *s1;
    QString name, status, version, state;
    EXPECT_FALSE(service.installedProduct(name, status, version, state)) << "product not installed";
    EXPECT_TRUE(name.isEmpty());

    QDir().mkpath(QFileInfo(tool).path());
    QFile(tool).open(QIODevice::WriteOnly);
    EXPECT_TRUE(service.installedProduct(name, status, version, state));
    EXPECT_EQ(name, "SentinelOne");
    EXPECT_EQ(status, "Up-to-Date");
    EXPECT_EQ(version, "24.1");
    EXPECT_EQ(state, "ON");
    manager->releaseWorkers();
}

TEST_F(SentinelOneWorkerTest, PolicyCopyIsPrivateAndTokenMasked)
{
    givePackage({{"agent.deb", "d"}});
    const QString copy = QString::fromStdString(settings.root().file("data/policy/ws.agent.config.sentinelone.generic.json"));
    ASSERT_TRUE(QFileInfo::exists(copy));
    struct stat st {};
    ASSERT_EQ(::stat(copy.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "owner only";
    EXPECT_EQ(worker->siteToken(), "site-TOKEN-9");

    // Members nested some hundred levels deep would grow hundreds of times
    // over indented (indentation grows with the square of the depth): the
    // copy stays near the size received and is still the policy.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    std::string extra;
    for (int i = 0; i < 20; ++i)
        extra += ",\"extra" + std::to_string(i) + "\":" + deep;
    givePackage({{"agent.deb", "d"}}, extra.c_str());
    const QByteArray received = net->documents["/ws/agent/config/antivirus"];
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_LE(text.size(), 4 * received.size()) << "a copy of " << text.size() << " bytes";
    EXPECT_TRUE(QJsonDocument::fromJson(text).object().contains("extra19")) << text.left(300).toStdString();
}

TEST_F(SentinelOneWorkerTest, ExistingInstallationEnableFieldAndRemoval)
{
    struct Act {
        QString code, key, param, value;
    };
    std::vector<Act> acts;
    worker->setReporter({[&](const QString& c, const QString&, const QString& k, const QString& p, const QString& v) {
                             acts.push_back({c, k, p, v});
                         },
                         [](auto&&...) {}});
    settings.settings().set(SettingsType::Agent, "SentinelOneInstalledByVemra", false);
    givePackage({{"agent.deb", "d"}});
    QDir().mkpath(QFileInfo(tool).path());
    QFile(tool).open(QIODevice::WriteOnly);
    auto statuses = [&] {
        const QJsonObject r = QJsonDocument::fromJson(net->posts.back().second).object();
        return r.value("installationStatus").toString() + "/" + r.value("activationStatus").toString();
    };

    worker->cycle();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].code, "SENTINEL_ONE_EXISTING_INSTALLATION_DETECTED");
    EXPECT_EQ(acts[0].key, "agent_act_sentinelone_inst_existing_detected_postinfo");
    EXPECT_EQ(acts[0].param, "product_version");
    EXPECT_EQ(acts[0].value, "24.1");
    ASSERT_EQ(net->posts.size(), 1u);
    EXPECT_EQ(statuses(), "INSTALLED/ACTIVATED");
    EXPECT_TRUE(Settings::instance()->get(SettingsType::Agent, "SentinelOneInstalledByVemra").toBool());
    worker->cycle();
    EXPECT_EQ(net->posts.size(), 1u) << "acknowledged and unchanged: nothing more";

    // Disabled while installed: no report, the activation becomes DEACTIVATED.
    net->documents["/ws/agent/config/antivirus"] =
        R"({"config":{"general":{"enabled":false,"productCode":"SENTINEL_ONE"}}})";
    worker->getGenericAVConfig();
    worker->cycle();
    EXPECT_EQ(net->posts.size(), 1u);
    EXPECT_EQ(worker->prevState().activation, "DEACTIVATED");
    EXPECT_EQ(Settings::instance()->get(SettingsType::Agent, "SentinelOneActivationStatus").toString(), "DEACTIVATED");

    // Enabled again: one enable-field report with ACTIVATED.
    net->documents["/ws/agent/config/antivirus"] =
        R"({"config":{"general":{"enabled":true,"productCode":"SENTINEL_ONE"}}})";
    worker->getGenericAVConfig();
    worker->cycle();
    ASSERT_EQ(net->posts.size(), 2u);
    EXPECT_EQ(statuses(), "INSTALLED/ACTIVATED");
    worker->cycle();
    EXPECT_EQ(net->posts.size(), 2u);

    // Removed while disabled: one uninstalled report, then quiet.
    net->documents["/ws/agent/config/antivirus"] =
        R"({"config":{"general":{"enabled":false,"productCode":"SENTINEL_ONE"}}})";
    worker->getGenericAVConfig();
    QFile::remove(tool);
    worker->cycle();
    ASSERT_EQ(net->posts.size(), 3u);
    EXPECT_EQ(statuses(), "UNINSTALLED/DEACTIVATED");
    worker->cycle();
    EXPECT_EQ(net->posts.size(), 3u);
}

} // namespace
