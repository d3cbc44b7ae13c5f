// Where the security-product workers look for their product manifests, and
// the records of the security products found on the machine.

#include "qt-shared/avsharedfunc.h"

#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/scoped_settings.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedSettings;

namespace {

// The logger's internal-environment flag for the scope.
class ScopedInternalFlag {
public:
    explicit ScopedInternalFlag(bool on) : before_(AgentLogger::instance().internalEnvironment())
    {
        AgentLogger::instance().setInternalEnvironment(on);
    }
    ~ScopedInternalFlag() { AgentLogger::instance().setInternalEnvironment(before_); }

private:
    bool before_;
};

void server(const char* host, const char* internalDomain = "")
{
    Settings::instance()->set(SettingsType::Server, "Host", host);
    Settings::instance()->set(SettingsType::Agent, "InternalTestDomain", internalDomain);
}

TEST(AntivirusManifestUrl, EnvironmentFolder)
{
    struct Case {
        const char* name;
        const char* host;
        const char* forceProd; // nullptr: not set
        bool flag;
        const char* folder;
    } cases[] = {
        {"setting true, flag true", "https://eu.qa.corvanta.com", "true", true, "PROD/"},
        {"setting false, flag true", "https://eu.qa.corvanta.com", "false", true, "DEV/"},
        {"setting missing, flag true", "https://eu.qa.corvanta.com", nullptr, true, "DEV/"},
        {"setting false, flag false", "https://eu.qa.corvanta.com", "false", false, "PROD/"},
        {"the domain itself", "https://qa.corvanta.com", nullptr, true, "DEV/"},
        {"with port and path", "https://x.qa.corvanta.com:8443/", nullptr, true, "DEV/"},
        // The start sequence's looser test sets the flag for these; they stay on PROD/.
        {"suffix without a dot boundary", "https://evil-qa.corvanta.com", nullptr, true, "PROD/"},
        {"domain inside another", "https://qa.corvanta.com.evil.net", nullptr, true, "PROD/"},
        {"dev- host elsewhere", "https://dev-eu.example.com", nullptr, true, "PROD/"},
    };
    for (const Case& c : cases) {
        ScopedSettings installation;
        server(c.host, "qa.corvanta.com");
        if (c.forceProd)
            Settings::instance()->set(SettingsType::Agent, "av_force_use_prod_manifest", c.forceProd);
        ScopedInternalFlag flag(c.flag);
        EXPECT_EQ(getAntivirusManifestUrl("https://cdn.example.com/SentinelOne/", "sentinelone_manifest_eu.json")
                      .toStdString(),
                  std::string("https://cdn.example.com/SentinelOne/") + c.folder + "sentinelone_manifest_eu.json")
            << c.name;
    }
}

TEST(AntivirusManifestUrl, NoInternalDomainMeansNoDevelopmentFolder)
{
    ScopedSettings installation;
    server("https://eu.qa.corvanta.com", "");
    ScopedInternalFlag flag(true);
    EXPECT_EQ(getAntivirusManifestUrl("https://cdn/x/", "m.json"), "https://cdn/x/PROD/m.json");
}

TEST(AntivirusManifestUrl, ExtensionOnlyForNamesWithoutADot)
{
    ScopedSettings installation;
    ScopedInternalFlag flag(false);
    EXPECT_EQ(getAntivirusManifestUrl("https://cdn/SentinelOne/", "sentinelone_manifest"),
              "https://cdn/SentinelOne/PROD/sentinelone_manifest.json");
    EXPECT_EQ(getAntivirusManifestUrl("https://cdn/SentinelOne/", "sentinelone_manifest.json"),
              "https://cdn/SentinelOne/PROD/sentinelone_manifest.json");
    EXPECT_EQ(getAntivirusManifestUrl("https://cdn/SentinelOne/", "manifest.v2"),
              "https://cdn/SentinelOne/PROD/manifest.v2");
}

TEST(AntivirusManifestUrl, OnlyHttpsIsAccepted)
{
    ScopedSettings installation;
    ScopedInternalFlag flag(false);
    LogCapture log;
    EXPECT_EQ(getAntivirusManifestUrl("http://cdn.example.com/SentinelOne/", "m.json"), "");
    EXPECT_EQ(getAntivirusManifestUrl("ftp://cdn.example.com/SentinelOne/", "m.json"), "");
    EXPECT_EQ(getAntivirusManifestUrl("/SentinelOne/", "m.json"), "");
    EXPECT_TRUE(log.contains("not https")) << log.text();
}

TEST(AntivirusManifestFileName, RegionFromTheServerHost)
{
    struct Case {
        const char* host;
        const char* name;
    } cases[] = {
        {"https://localhost", "gravityzone_manifest.json"},
        {"https://corvanta.com", "gravityzone_manifest.json"},
        {"https://eu.corvanta.com", "gravityzone_manifest_eu.json"},
        {"https://us-2.app.corvanta.com", "gravityzone_manifest_us-2.json"},
        {"eu.corvanta.com", "gravityzone_manifest_eu.json"}, // the scheme is put in front
        {"http://ap.corvanta.com", "gravityzone_manifest_ap.json"},
        // "www." after the scheme: nothing is removed, the label would hold the scheme.
        {"https://www.corvanta.com", "gravityzone_manifest.json"},
        {"https://EU.corvanta.com", "gravityzone_manifest.json"},
        {"https://a/b.corvanta.com", "gravityzone_manifest.json"},
        {"https://..corvanta.com", "gravityzone_manifest.json"},
        {"", "gravityzone_manifest.json"},
    };
    for (const Case& c : cases) {
        ScopedSettings installation;
        server(c.host);
        EXPECT_EQ(antivirusManifestFileName("gravityzone_manifest").toStdString(), c.name) << c.host;
    }
}

TEST(AntivirusManifestFileName, CrowdStrikeDataCentre)
{
    ScopedSettings installation;
    server("https://eu.corvanta.com");
    struct Case {
        bool multiTenancy;
        const char* dataCenter;
        const char* name;
    } cases[] = {
        {true, "us-2", "us-2_crowdstrike_manifest.json"},
        {false, "us-2", "crowdstrike_manifest_eu.json"},
        {true, "", "crowdstrike_manifest_eu.json"},
        {true, "../us-2", "crowdstrike_manifest_eu.json"},
        {true, "us/2", "crowdstrike_manifest_eu.json"},
        {true, "US-2", "crowdstrike_manifest_eu.json"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crowdstrikeManifestFileName(c.multiTenancy, c.dataCenter).toStdString(), c.name) << c.dataCenter;
}

TEST(ComponentResources, SettingOrTheServerItself)
{
    ScopedSettings installation;
    server("https://eu.corvanta.com/");
    EXPECT_EQ(componentResourcesBaseUrl(), "https://eu.corvanta.com");
    Settings::instance()->set(SettingsType::Server, "ComponentResourcesUrl", "https://cdn.example.com/files/");
    EXPECT_EQ(componentResourcesBaseUrl(), "https://cdn.example.com/files");
}

TEST(AVProducts, MapFromTheThirdPartyAnswer)
{
    const QJsonObject answer{{"items", QJsonArray{
                                           QJsonObject{{"name", "ClamAV"}, {"version", "0.103"}},
                                           QJsonObject{{"name", "Sophos"}, {"productState", "ON"}},
                                           QJsonObject{{"name", "ClamAV"}, {"version", "1.0"},
                                                       {"definitionStatus", "UP_TO_DATE"}},
                                           QJsonObject{{"version", "9"}},
                                           "not an object",
                                           QJsonObject{{"name", 7}, {"version", 8}},
                                       }}};
    const QHash<QString, AVProductInfo> products = avProductsFromDataspec(answer);
    ASSERT_EQ(products.size(), 3);
    EXPECT_EQ(products.value("ClamAV").version, "1.0");
    EXPECT_EQ(products.value("ClamAV").definitionStatus, "UP_TO_DATE");
    EXPECT_EQ(products.value("Sophos").productState, "ON");
    // Items without a text name all land under the empty name; the last wins.
    EXPECT_EQ(products.value("").version, "");
    EXPECT_TRUE(products.contains(""));

    EXPECT_TRUE(avProductsFromDataspec(QJsonObject{}).isEmpty());
    EXPECT_TRUE(avProductsFromDataspec(QJsonObject{{"items", "x"}}).isEmpty());
    EXPECT_TRUE(avProductsFromDataspec(QJsonObject{{"data", QJsonObject{{"items", QJsonArray{QJsonObject{{"name", "A"}}}}}}})
                    .isEmpty());
}

} // namespace
