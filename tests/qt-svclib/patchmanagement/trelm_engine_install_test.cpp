// Installation and update of the patch engine from the component manifest,
// with a scripted server link: packages are zips built here, downloads come
// from the link's file table, the data directory is a temporary root.

#include "qt-svclib/patchmanagement/shared/system_command_executer.h"
#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/zip_writer.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include <sys/stat.h>
#include <zip.h>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedDistress;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr char ManifestPath[] = "/ws/agent/patching/components/LINUX";

using ZipEntry = Corvanta::Test::ZipMember;

std::string buildZip(const std::string& path, const std::vector<ZipEntry>& entries)
{
    EXPECT_EQ(Corvanta::Test::writeZip(path, entries), "");
    return Corvanta::Test::readFile(path);
}

// The server link: one manifest answer and a table of downloadable files.
class ScriptedServer : public Corvanta::Common::Interfaces::IInternetAccess {
public:
    bool manifestAnswers = true;
    std::string manifest;
    std::map<std::string, std::string> files;
    std::vector<std::string> gets;
    std::vector<std::string> downloads;

    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName) override
    {
        downloads.push_back(url);
        const auto it = files.find(url);
        if (it == files.end())
            return false;
        Corvanta::Test::writeFile(directory + "/" + fileName, it->second);
        return true;
    }
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                      Corvanta::Common::Interfaces::HttpResponse&, bool) override
    {
        return DownloadFile(url, directory, fileName);
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string& tag, const std::string& url, std::string& response) override
    {
        gets.push_back(tag + " " + url);
        if (!manifestAnswers || url != ManifestPath)
            return false;
        response = manifest;
        return true;
    }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 200; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return 0; }
};

json entry(const std::string& code, const std::string& version, const std::string& url, const std::string& sha)
{
    return {{"code", code},
            {"version", version},
            {"urlMap", {{"url_x64", url}}},
            {"sha256Map", {{"sha256_x64", sha}}},
            {"name", "ignored"}};
}

class EngineInstallTest : public ::testing::Test {
public: // the case tables arrange the fixture
    void SetUp() override
    {
        TrelmPatchManagementSDK::resetSettingsForTests();
        sdk = std::make_unique<TrelmPatchManagementSDK>(std::make_shared<SystemCommandExecuter>(), server,
                                                        defaultTrelmOutputDirectory());
        sdk->setArchitectureSource([this] { return architecture; });
    }
    void TearDown() override
    {
        AgentLogger::instance().setInternalEnvironment(false);
        TrelmPatchManagementSDK::resetSettingsForTests();
    }

    // Publishes an engine package; returns its digest.
    std::string publish(const std::string& version, const std::string& engineText,
                        std::vector<ZipEntry> extra = {})
    {
        extra.insert(extra.begin(), {"VemraTrelm", engineText});
        const std::string url = "https://server/packages/trelm-" + version + ".zip";
        const std::string path = built.file(version + ".zip");
        server->files[url] = buildZip(path, extra);
        return CommonUtils::sha256OfFile(path);
    }
    std::string url(const std::string& version) const { return "https://server/packages/trelm-" + version + ".zip"; }
    void serve(const json& entries) { server->manifest = entries.dump(); }
    std::string engineText() const { return Corvanta::Test::readFile(TrelmPatchManagementSDK::enginePath()); }
    static int engineMode()
    {
        struct stat st {};
        return ::stat(TrelmPatchManagementSDK::enginePath().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777)
                                                                               : -1;
    }
    // Installs 1.0 ("engine 1") through the flag form.
    void installFirst()
    {
        serve(json::array({entry("PATCH_MGMT_TRELM_LINUX", "1.0", url("1.0"), publish("1.0", "engine 1"))}));
        ASSERT_TRUE(sdk->InstallEngine(false));
        ASSERT_EQ(engineText(), "engine 1");
    }

    Corvanta::Test::ScopedSettings settings;
    Corvanta::Test::TempDir built;
    ScopedDistress distress;
    std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
    std::string architecture = "amd64";
    std::unique_ptr<TrelmPatchManagementSDK> sdk;
};

} // namespace

TEST_F(EngineInstallTest, ManifestEngineEntryIsInstalledThenUpToDate)
{
    const std::string sha = publish("1.2.3", "engine 1.2.3", {{"lib/helper.so", "helper"}});
    serve(json::array({entry("OTHER_COMPONENT", "9.9", "https://server/other.zip", "00"),
                       entry("PATCH_MGMT_TRELM_LINUX", "1.2.3", url("1.2.3"), sha)}));
    EXPECT_FALSE(sdk->IsEngineUpToDate()); // fresh wrapper

    LogCapture log;
    EXPECT_TRUE(sdk->InstallEngine(false));
    EXPECT_EQ(server->gets, std::vector<std::string>{std::string("endpoint-identity ") + ManifestPath});
    EXPECT_EQ(server->downloads, std::vector<std::string>{url("1.2.3")});
    EXPECT_EQ(engineText(), "engine 1.2.3");
    EXPECT_EQ(engineMode(), 0100);
    EXPECT_THAT(log.text(), HasSubstr("Vemra Software management installed successfully. Version: 1.2.3"));
    EXPECT_TRUE(sdk->IsEngineUpToDate());
    EXPECT_TRUE(distress->captures().empty());

    // Up to date: no package request, no callback line.
    log.reset();
    EXPECT_TRUE(sdk->InstallEngine(false));
    EXPECT_EQ(server->downloads.size(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("Trelm detected as up to date."));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("installed successfully")));

    // An emptied install folder is reinstalled (from the kept archive).
    fs::remove(TrelmPatchManagementSDK::enginePath());
    EXPECT_FALSE(sdk->IsEngineUpToDate());
    EXPECT_TRUE(sdk->InstallEngine(false));
    EXPECT_EQ(engineText(), "engine 1.2.3");
    EXPECT_EQ(engineMode(), 0100);
}

TEST_F(EngineInstallTest, ManifestReading)
{
    const json good = entry("A", "1", "https://a", "aa");
    json noUrlMap = entry("C", "3", "https://c", "cc");
    noUrlMap.erase("urlMap");
    const struct {
        const char* name;
        std::string response;
        std::vector<std::string> codes;
        bool distress;
        const char* errorLine;
    } cases[] = {
        {"third of five without urlMap",
         json::array({good, entry("B", "2", "https://b", "bb"), noUrlMap, entry("D", "4", "https://d", "dd"),
                      entry("E", "5", "https://e", "ee")})
             .dump(),
         {"A", "B"}, true, nullptr},
        {"object members count as entries", json{{"x", good}, {"y", entry("B", "2", "https://b", "bb")}}.dump(),
         {"A", "B"}, false, nullptr},
        {"version a number", json::array({good, json{{"code", "B"}, {"version", 2}, {"urlMap", {{"url_x64", "u"}}},
                                                     {"sha256Map", {{"sha256_x64", "s"}}}}}).dump(),
         {"A"}, true, nullptr},
        {"not json", "<html>down</html>", {}, true, "Failed while parsing json response from [/ws/agent/patching"},
        {"empty array", "[]", {}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDistress local;
        server->manifest = c.response;
        LogCapture log;
        std::vector<std::string> codes;
        for (const auto& [code, data] : sdk->DownloadDataManifests())
            codes.push_back(code);
        EXPECT_EQ(codes, c.codes);
        const auto captures = local->captures();
        ASSERT_EQ(captures.size(), c.distress ? 1u : 0u);
        if (c.distress) {
            EXPECT_EQ(captures[0].code, "PATCHMGMT_BAD_COMPONENTS");
            EXPECT_THAT(captures[0].message, HasSubstr("Failed while parsing component json. Error: "));
            EXPECT_THAT(captures[0].message, HasSubstr("Response: " + c.response));
        }
        if (c.errorLine)
            EXPECT_THAT(log.text(), HasSubstr(c.errorLine));
    }

    // Duplicate codes: the later entry wins; the data holds the four fields.
    server->manifest = json::array({entry("PATCH_MGMT_TRELM_LINUX", "1.0", "https://old", "11"),
                                    entry("PATCH_MGMT_TRELM_LINUX", "2.0", "https://new", "22")})
                           .dump();
    const auto manifest = sdk->DownloadDataManifests();
    ASSERT_EQ(manifest.size(), 1u);
    const auto& data = manifest.begin()->second;
    EXPECT_EQ(data.version + " " + data.url + " " + data.sha256 + " " + data.code, "2.0 https://new 22 PATCH_MGMT_TRELM_LINUX");
    EXPECT_EQ(data.alternateUrl + data.vendor + data.description, "");
    EXPECT_EQ(data.sizeInMb, 0);
    EXPECT_EQ(data.secondsToRetryDownload, 86400);
}

TEST_F(EngineInstallTest, FailuresKeepTheInstalledEngine)
{
    installFirst();
    const struct {
        const char* name;
        std::function<void(EngineInstallTest&)> arrange;
        bool downloads;
    } cases[] = {
        {"manifest request fails", [](EngineInstallTest& t) { t.server->manifestAnswers = false; }, false},
        {"manifest not json", [](EngineInstallTest& t) { t.server->manifest = "{broken"; }, false},
        {"wrong digest",
         [](EngineInstallTest& t) {
             t.publish("2.0", "engine 2");
             t.serve(json::array({entry("PATCH_MGMT_TRELM_LINUX", "2.0", t.url("2.0"), std::string(64, 'a'))}));
         },
         true},
        {"missing digest",
         [](EngineInstallTest& t) {
             t.publish("2.1", "engine 2.1");
             t.serve(json::array({entry("PATCH_MGMT_TRELM_LINUX", "2.1", t.url("2.1"), "")}));
         },
         false},
        {"entry leaving the folder",
         [](EngineInstallTest& t) {
             const std::string sha = t.publish("2.2", "engine 2.2", {{"../x", "escape"}});
             t.serve(json::array({entry("PATCH_MGMT_TRELM_LINUX", "2.2", t.url("2.2"), sha)}));
         },
         true},
        {"link entry",
         [](EngineInstallTest& t) {
             const std::string sha = t.publish("2.3", "engine 2.3", {{"lib/link", "/etc/passwd", true}});
             t.serve(json::array({entry("PATCH_MGMT_TRELM_LINUX", "2.3", t.url("2.3"), sha)}));
         },
         true},
        {"not x86-64",
         [](EngineInstallTest& t) {
             t.architecture = "arm64";
             const std::string sha = t.publish("2.4", "engine 2.4");
             t.serve(json::array({entry("PATCH_MGMT_TRELM_LINUX", "2.4", t.url("2.4"), sha)}));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->manifestAnswers = true;
        architecture = "amd64";
        c.arrange(*this);
        server->downloads.clear();
        LogCapture log;
        EXPECT_FALSE(sdk->InstallEngine(false));
        EXPECT_EQ(engineText(), "engine 1");
        EXPECT_EQ(engineMode(), 0100);
        EXPECT_EQ(!server->downloads.empty(), c.downloads);
        EXPECT_FALSE(fs::exists(Corvanta::Common::programDataDir() + "/components/x"));
        EXPECT_FALSE(fs::exists(TrelmPatchManagementSDK::enginePath().substr(
                                    0, TrelmPatchManagementSDK::enginePath().rfind('/')) + "/lib/link"));
        EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("installed successfully")));
    }
}

TEST_F(EngineInstallTest, CallbackFormsAndIgnoreSetting)
{
    LogCapture log;
    std::vector<std::pair<bool, std::string>> calls;
    const auto record = [&calls](bool ok, const std::string& version) { calls.emplace_back(ok, version); };
    EXPECT_FALSE(sdk->InstallEngine(record));
    EXPECT_THAT(log.text(), HasSubstr("Component data not provided yet"));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(server->downloads.empty());

    const std::string sha = publish("3.0", "engine 3");
    EXPECT_TRUE(sdk->UpdateEngine(url("3.0"), sha, "3.0", record));
    EXPECT_THAT(log.text(), HasSubstr("Update Engine VemraTrelm"));
    EXPECT_EQ(calls, (std::vector<std::pair<bool, std::string>>{{true, "3.0"}}));
    EXPECT_EQ(engineText(), "engine 3");
    EXPECT_EQ(sdk->componentData()->code, "PATCH_MGMT_TRELM_LINUX");

    // Outside the internal environment the ignore setting does nothing.
    settings.settings().set(SettingsType::Agent, QStringLiteral("3PPIgnoreInstall"), QStringLiteral("1"));
    server->manifestAnswers = false;
    EXPECT_FALSE(sdk->InstallEngine(false));
    AgentLogger::instance().setInternalEnvironment(true);
    log.reset();
    server->gets.clear();
    EXPECT_TRUE(sdk->InstallEngine(false));
    EXPECT_TRUE(sdk->InstallEngine(record));
    EXPECT_THAT(log.text(), HasSubstr("Ignoring 3PP request to install patch management software."));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(EngineInstallTest, DebugBuildDeployment)
{
    installFirst();
    Corvanta::Common::ScopedClock clockScope{std::make_shared<Corvanta::Common::ManualClock>()};
    auto& clock = static_cast<Corvanta::Common::ManualClock&>(Corvanta::Common::Clock::instance());
    Corvanta::Test::TempDir debug;
    ::chmod(debug.path().c_str(), 0755);
    const std::string debugEngine = debug.write("VemraTrelm", "debug engine", 0755);
    settings.settings().set(SettingsType::Agent, QStringLiteral("3PPDebugTrelmPath"),
                            QString::fromStdString(debug.path()));
    const std::string engine = TrelmPatchManagementSDK::enginePath();
    const auto backups = [&engine] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::path(engine).parent_path()))
            if (e.path().extension() == ".bkp")
                names.push_back(e.path().filename().string());
        return names;
    };

    // Outside the internal environment: never.
    sdk->deployDebugBuild();
    EXPECT_EQ(engineText(), "engine 1");

    AgentLogger::instance().setInternalEnvironment(true);
    TrelmPatchManagementSDK::resetSettingsForTests();
    LogCapture log;
    sdk->deployDebugBuild();
    EXPECT_EQ(engineText(), "debug engine");
    EXPECT_EQ(backups(), std::vector<std::string>{"VemraTrelm_1700000000.bkp"});
    EXPECT_THAT(log.text(), HasSubstr("Trelm will be substituted with debug build " + debugEngine + " and old will be " +
                                      engine + "_1700000000.bkp"));
    clock.advance(std::chrono::seconds(90));
    EXPECT_TRUE(sdk->InstallEngine(false)); // up to date against the archive: debug deployed again
    EXPECT_EQ(backups(), std::vector<std::string>{"VemraTrelm_1700000090.bkp"});
    EXPECT_EQ(engineText(), "debug engine");

    // A failed copy puts the engine back.
    clock.advance(std::chrono::seconds(10));
    sdk->setFileCopier([](const std::string&, const std::string&, std::string& error) {
        error = "No space left on device";
        return false;
    });
    log.reset();
    sdk->deployDebugBuild();
    EXPECT_THAT(log.text(), HasSubstr("Debug Trelm couldnt be deployed due to No space left on device"));
    EXPECT_EQ(engineText(), "debug engine");
    EXPECT_TRUE(fs::exists(engine));
    sdk->setFileCopier(nullptr);

    // A debug build others may write is refused.
    ::chmod(debugEngine.c_str(), 0775);
    Corvanta::Test::writeFile(engine, "engine again");
    TrelmPatchManagementSDK::resetSettingsForTests();
    log.reset();
    sdk->deployDebugBuild();
    EXPECT_EQ(engineText(), "engine again");
    EXPECT_THAT(log.text(), HasSubstr("refused"));
    ::chmod(debugEngine.c_str(), 0755);
    ::chmod(debug.path().c_str(), 0777);
    TrelmPatchManagementSDK::resetSettingsForTests();
    sdk->deployDebugBuild();
    EXPECT_EQ(engineText(), "engine again");
}
