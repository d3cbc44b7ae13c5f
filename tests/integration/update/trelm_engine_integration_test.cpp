// The patch engine's installation over the HTTP stack: the component
// manifest and the engine packages come from the development server, the
// packages hold the engine stand-in, the data directory is a temporary root.

#include "net_fixture.h"

#include "agent-common/commonutils_system.h"
#include "qt-svclib/patchmanagement/shared/system_command_executer.h"
#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"

#include <QJsonArray>

#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <zip.h>

namespace Corvanta::Test {
namespace {

using Common::PatchManagement::SystemCommandExecuter;
using Common::PatchManagement::TrelmPatchManagementSDK;

constexpr char ManifestPath[] = "/ws/agent/patching/components/LINUX";

// A zip holding the stand-in engine as "VemraTrelm", a marker file and,
// when given, one more entry.
std::string enginePackage(const std::string& path, const std::string& marker, const std::string& extraName = {})
{
    const std::string engine = readFile(TRELM_STANDIN_PATH);
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    std::vector<std::pair<std::string, std::string>> entries{{"VemraTrelm", engine}, {"version.txt", marker}};
    if (!extraName.empty())
        entries.emplace_back(extraName, "escape");
    for (const auto& [name, content] : entries) {
        void* copy = std::malloc(content.size());
        std::memcpy(copy, content.data(), content.size());
        zip_source_t* source = zip_source_buffer(za, copy, content.size(), 1);
        EXPECT_GE(zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    EXPECT_EQ(zip_close(za), 0);
    return readFile(path);
}

class TrelmEngineIntegration : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        if (HasFatalFailure())
            return;
        TrelmPatchManagementSDK::resetSettingsForTests();
        downloader = std::make_shared<HttpDownloader>(manager);
        sdk = std::make_unique<TrelmPatchManagementSDK>(std::make_shared<SystemCommandExecuter>(), downloader,
                                                        packages.file("jsonoutput"));
        sdk->setArchitectureSource([] { return std::string("amd64"); });
    }
    void TearDown() override
    {
        sdk.reset();
        TrelmPatchManagementSDK::resetSettingsForTests();
        NetFixture::TearDown();
    }

    // Publishes a package; returns its digest.
    std::string publishPackage(const std::string& version, const std::string& extraName = {})
    {
        const std::string name = "trelm-" + version + ".zip";
        const std::string bytes = enginePackage(packages.file(name), version, extraName);
        storeFile(QString::fromStdString(name), QByteArray::fromStdString(bytes));
        return CommonUtils::sha256OfFile(packages.file(name));
    }
    QString packageUrl(const std::string& version) const
    {
        return server.baseUrl() + "/files/trelm-" + QString::fromStdString(version) + ".zip";
    }
    void publishManifest(const QJsonArray& entries)
    {
        server.control("POST", "/control/document",
                       QJsonObject{{"path", ManifestPath}, {"body_text", QString::fromUtf8(QJsonDocument(entries).toJson())}});
    }
    static QJsonObject entry(const QString& code, const std::string& version, const QString& url,
                             const std::string& sha)
    {
        return QJsonObject{{"code", code},
                           {"version", QString::fromStdString(version)},
                           {"urlMap", QJsonObject{{"url_x64", url}}},
                           {"sha256Map", QJsonObject{{"sha256_x64", QString::fromStdString(sha)}}}};
    }
    static int engineMode()
    {
        struct stat st {};
        return ::stat(TrelmPatchManagementSDK::enginePath().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777)
                                                                               : -1;
    }
    static std::string installedVersion()
    {
        const std::string engine = TrelmPatchManagementSDK::enginePath();
        return readFile(engine.substr(0, engine.rfind('/')) + "/version.txt");
    }

    ScopedSettings installation; // the temporary data directory
    TempDir packages;
    std::shared_ptr<HttpDownloader> downloader;
    std::unique_ptr<TrelmPatchManagementSDK> sdk;
};

TEST_F(TrelmEngineIntegration, InstallsFromTheManifestAndKeepsItOnFailures)
{
    const std::string sha = publishPackage("1.2.3");
    publishManifest({entry("OTHER_COMPONENT", "7.0", server.baseUrl() + "/files/other.zip", "00"),
                     entry("PATCH_MGMT_TRELM_LINUX", "1.2.3", packageUrl("1.2.3"), sha)});

    LogCapture log;
    EXPECT_TRUE(sdk->InstallEngine(false));
    EXPECT_EQ(installedVersion(), "1.2.3");
    EXPECT_EQ(readFile(TrelmPatchManagementSDK::enginePath()), readFile(TRELM_STANDIN_PATH));
    EXPECT_EQ(engineMode(), 0100);
    EXPECT_TRUE(log.contains("Vemra Software management installed successfully. Version: 1.2.3")) << log.text();
    EXPECT_EQ(recorded(ManifestPath).size(), 1);
    EXPECT_EQ(recorded("/files/trelm-1.2.3.zip").size(), 1);
    EXPECT_EQ(recorded("/files/other.zip").size(), 0);

    // Up to date: the manifest is asked again, no package is fetched.
    EXPECT_TRUE(sdk->InstallEngine(false));
    EXPECT_EQ(recorded(ManifestPath).size(), 2);
    EXPECT_EQ(recorded("/files/trelm-1.2.3.zip").size(), 1);

    // A newer package whose digest differs: downloaded, refused, old engine kept.
    publishPackage("2.0.0");
    publishManifest({entry("PATCH_MGMT_TRELM_LINUX", "2.0.0", packageUrl("2.0.0"), std::string(64, 'b'))});
    EXPECT_FALSE(sdk->InstallEngine(false));
    EXPECT_EQ(recorded("/files/trelm-2.0.0.zip").size(), 1);
    EXPECT_EQ(installedVersion(), "1.2.3");
    EXPECT_EQ(engineMode(), 0100);

    // The manifest cannot be fetched: false, the engine stays.
    server.control("POST", "/control/document", QJsonObject{{"path", ManifestPath}, {"delete", true}});
    log.reset();
    EXPECT_FALSE(sdk->InstallEngine(false));
    EXPECT_TRUE(log.contains("Patch engine manifest could not be fetched or read")) << log.text();
    EXPECT_EQ(installedVersion(), "1.2.3");
}

TEST_F(TrelmEngineIntegration, UnreadableManifestAndEscapingPackageInstallNothing)
{
    const std::string sha = publishPackage("1.0.0");
    publishManifest({entry("PATCH_MGMT_TRELM_LINUX", "1.0.0", packageUrl("1.0.0"), sha)});
    ASSERT_TRUE(sdk->InstallEngine(false));
    ASSERT_EQ(installedVersion(), "1.0.0");

    // Not JSON: one distress signal, nothing fetched, the engine stays.
    {
        ScopedDistress distress;
        server.control("POST", "/control/document", QJsonObject{{"path", ManifestPath}, {"body_text", "<html>"}});
        EXPECT_FALSE(sdk->InstallEngine(false));
        EXPECT_TRUE(sdk->DownloadDataManifests().empty());
        ASSERT_EQ(distress->codes(), (std::vector<std::string>{"PATCHMGMT_BAD_COMPONENTS", "PATCHMGMT_BAD_COMPONENTS"}));
        EXPECT_NE(distress->captures()[0].message.find("Response: <html>"), std::string::npos);
    }

    // A package with an entry leaving the folder: fetched, refused whole.
    const std::string bad = publishPackage("1.1.0", "../x");
    publishManifest({entry("PATCH_MGMT_TRELM_LINUX", "1.1.0", packageUrl("1.1.0"), bad)});
    EXPECT_FALSE(sdk->InstallEngine(false));
    EXPECT_EQ(recorded("/files/trelm-1.1.0.zip").size(), 1);
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_EQ(engineMode(), 0100);
    const std::string engine = TrelmPatchManagementSDK::enginePath();
    const std::string components = engine.substr(0, engine.rfind('/'));
    EXPECT_FALSE(std::filesystem::exists(components.substr(0, components.rfind('/')) + "/x"));
}

} // namespace
} // namespace Corvanta::Test
