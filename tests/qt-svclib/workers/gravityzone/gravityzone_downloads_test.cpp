// Tool files and the installation kit with a scripted fetcher that serves
// files from a table of URLs, in a temporary data folder.

#include "qt-svclib/workers/gravityzone/gravityzone_downloads.h"

#include "qt-svclib/workers/gravityzone/gravityzone_eps.h"
#include "qt-svclib/workers/gravityzone/gravityzone_state.h"
#include "support/recording_distress.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>

namespace {

using namespace Corvanta::Test;
using Corvanta::Common::GravityZoneState;
using Corvanta::Common::GravityZone::Downloads;
using Corvanta::Common::GravityZone::Eps;
namespace fs = std::filesystem;

const std::string kTool = "#!/bin/sh\necho tool\n";
const std::string kLib = "library bytes";

std::string sha(const std::string& content)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Sha256).toHex().toStdString();
}

class GravityZoneDownloadsTest : public ::testing::Test {
protected:
    struct Served {
        int status;
        std::string body;
    };

    Downloads downloads(const QString& arch = QStringLiteral("amd64"))
    {
        return Downloads(eps,
                         [this](const QString& url, const QString& destination, bool securedAddress) {
                             fetched.push_back(url.toStdString());
                             if (securedAddress)
                                 securedFetches.push_back(url.toStdString());
                             const auto it = served.find(url.toStdString());
                             if (it == served.end())
                                 return -1;
                             if (it->second.status == 200)
                                 writeFile(destination.toStdString(), it->second.body);
                             return it->second.status;
                         },
                         QString::fromStdString(dir.path()), arch);
    }
    static QJsonObject entry(const std::string& url, const std::string& hash)
    {
        return QJsonObject{{"url", QString::fromStdString(url)}, {"sha256", QString::fromStdString(hash)}};
    }
    static QJsonObject manifest(const QString& arch, QJsonArray files)
    {
        return QJsonObject{{"lin", QJsonObject{{"version", "7"}, {arch, files}}}};
    }
    std::string toolDir(const std::string& arch = "amd64") const { return dir.path() + "/components/gravityzone/" + arch; }

    TempDir dir;
    GravityZoneState state;
    Eps eps{state};
    std::map<std::string, Served> served;
    std::vector<std::string> fetched;
    std::vector<std::string> securedFetches; // fetched with the address kept out of the logs
    ScopedDistress distress;
};

TEST_F(GravityZoneDownloadsTest, FetchesVerifiesAndMarksTheTool)
{
    served["https://cdn.test/gz/eps.rmm"] = {200, kTool};
    served["https://cdn.test/gz/lib%20one.so"] = {200, kLib};
    QJsonObject m = manifest("amd64", {entry("https://cdn.test/gz/eps.rmm", sha(kTool)),
                                       entry("https://cdn.test/gz/lib%20one.so", QString::fromStdString(sha(kLib)).toUpper().toStdString())});
    auto d = downloads();
    ASSERT_TRUE(d.checkAndDownloadSDKTools(m, true));
    EXPECT_EQ(state.sdkToolPath.toStdString(), toolDir() + "/eps.rmm");
    EXPECT_EQ(state.sdkToolHash.toStdString(), sha(kTool));
    EXPECT_EQ(readFile(toolDir() + "/lib one.so"), kLib);
    struct stat st {};
    ASSERT_EQ(::stat((toolDir() + "/eps.rmm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Verified files are not fetched again, even on a forced check.
    fetched.clear();
    ASSERT_TRUE(d.checkAndDownloadSDKTools(m, true));
    EXPECT_TRUE(fetched.empty());
}

TEST_F(GravityZoneDownloadsTest, RefusesToolFilesThatCannotBeTrusted)
{
    struct Case {
        const char* name;
        QJsonObject file;
        Served serve;
    };
    const Case cases[] = {
        {"no digest", entry("https://cdn.test/eps.rmm", "none"), {200, kTool}},
        {"empty digest", entry("https://cdn.test/eps.rmm", ""), {200, kTool}},
        {"wrong content", entry("https://cdn.test/eps.rmm", sha(kTool)), {200, "tampered"}},
        {"not found", entry("https://cdn.test/eps.rmm", sha(kTool)), {404, kTool}},
        {"climbing name", entry("https://cdn.test/x/..%2F..%2Feps.rmm", sha(kTool)), {200, kTool}},
        {"empty name", entry("https://cdn.test/x/", sha(kTool)), {200, kTool}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = {};
        state.sdkToolPath = QStringLiteral("/old/eps.rmm");
        state.sdkToolHash = QStringLiteral("old");
        served.clear();
        served[c.file.value("url").toString().toStdString()] = c.serve;
        QJsonObject m = manifest("amd64", {c.file});
        EXPECT_FALSE(downloads().checkAndDownloadSDKTools(m, true));
        EXPECT_TRUE(state.sdkToolPath.isEmpty());
        EXPECT_TRUE(state.sdkToolHash.isEmpty());
        EXPECT_FALSE(fs::exists(toolDir() + "/eps.rmm"));
        EXPECT_FALSE(fs::exists(dir.path() + "/components/eps.rmm"));
        EXPECT_FALSE(fs::exists(dir.path() + "/eps.rmm"));
    }
}

TEST_F(GravityZoneDownloadsTest, ManifestWithoutThisArchitectureIsEmptied)
{
    QJsonObject m = manifest("arm64", {entry("https://cdn.test/eps.rmm", sha(kTool))});
    EXPECT_FALSE(downloads().checkAndDownloadSDKTools(m, false));
    EXPECT_TRUE(m.isEmpty());
    EXPECT_EQ(distress->codes(), std::vector<std::string>{"GRAVITYZONE_SDK_TOOLS_ERR"});
}

TEST_F(GravityZoneDownloadsTest, ArmFetchesToolsButHasNoKit)
{
    served["https://cdn.test/arm/eps.rmm"] = {200, kTool};
    QJsonObject m = manifest("arm64", {entry("https://cdn.test/arm/eps.rmm", sha(kTool))});
    auto d = downloads(QStringLiteral("arm64"));
    EXPECT_TRUE(d.checkAndDownloadSDKTools(m, false));
    EXPECT_EQ(readFile(toolDir("arm64") + "/eps.rmm"), kTool);

    bool regenerate = false;
    const QJsonObject config{{"installerLinks", QJsonObject{{"installLinkLinux", "https://kit.test/k.tar"}}}};
    EXPECT_FALSE(d.checkAndDownloadInstaller(config, regenerate));
    EXPECT_FALSE(state.busy);
    EXPECT_EQ(distress->codes(), std::vector<std::string>{"GRAVITYZONE_INSTALLER_ERR"});
}

TEST_F(GravityZoneDownloadsTest, KitStep)
{
    struct Case {
        const char* name;
        const char* url;
        Served serve;
        bool ready;
        bool regenerate;
    };
    const Case cases[] = {
        {"fetched", "https://kit.test/a/kit%201.tar", {200, "kit"}, true, false},
        {"not found asks for new links", "https://kit.test/a/kit.tar", {404, ""}, false, true},
        {"server error", "https://kit.test/a/kit.tar", {500, ""}, false, false},
        {"plain http", "http://kit.test/a/kit.tar", {200, "kit"}, false, false},
        {"climbing name", "https://kit.test/a/..%2Fkit.tar", {200, "kit"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = {};
        served.clear();
        fetched.clear();
        served[c.url] = c.serve;
        bool regenerate = false;
        const QJsonObject config{{"installerLinks", QJsonObject{{"installLinkLinux", c.url}}}};
        EXPECT_EQ(downloads().checkAndDownloadInstaller(config, regenerate), c.ready);
        EXPECT_EQ(regenerate, c.regenerate);
        EXPECT_EQ(eps.isKitReady(), c.ready);
        EXPECT_FALSE(state.busy);
        // The kit address carries the vendor's token: fetched as a secret.
        EXPECT_EQ(securedFetches, fetched);
        securedFetches.clear();
        if (c.ready)
            EXPECT_EQ(readFile(state.installerPath.toStdString()), "kit");
        else
            EXPECT_FALSE(fs::exists(dir.path() + "/components/gravityzone/kit.tar"));
        fs::remove_all(dir.path() + "/components/gravityzone/kits");
    }
}

TEST_F(GravityZoneDownloadsTest, KitLeftFromAnEarlierRunIsUsedAndBusyBlocks)
{
    dir.write("components/gravityzone/kits/kit.tar", "old kit");
    const QJsonObject config{{"installerLinks", QJsonObject{{"installLinkLinux", "https://kit.test/kit.tar"}}}};
    bool regenerate = false;
    state.busy = true;
    EXPECT_FALSE(downloads().checkAndDownloadInstaller(config, regenerate));
    state.busy = false;
    EXPECT_TRUE(downloads().checkAndDownloadInstaller(config, regenerate));
    EXPECT_TRUE(fetched.empty());
    EXPECT_EQ(readFile(state.installerPath.toStdString()), "old kit");
}

TEST(GravityZoneFileName, DecodedLastSegmentMustBePlain)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/a/eps.rmm", "eps.rmm"},
        {"https://h/a/my%20kit.tar?sig=1/2", "my kit.tar"},
        {"https://h/a/%2E%2E", ""},
        {"https://h/a/..%2Fx", ""},
        {"https://h/a/", ""},
        {"https://h/a/x%00y", ""},
    };
    for (const auto& [url, name] : cases)
        EXPECT_EQ(Downloads::fileNameOf(url).toStdString(), name) << url;
}

} // namespace
