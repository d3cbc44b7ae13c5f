// A security-product worker asks the monitoring worker for the other
// products on the machine: SentinelOne, with another antivirus present and
// "anotherSecurityAction" 0, reports the other product and runs no
// installer.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>

#include <zip.h>

namespace Corvanta::Test::WholeAgent {
namespace {

const Preparation prepare("SentinelOne beside another antivirus", [](Setup& s) {
    // The other product, as the machine's antivirus list names it.
    s.root.write("opt/CorvantaAgent/programdata/customization/av_override.json",
                 R"({"av_override":[{"av_name":"Acme Antivirus","av_version":"9.1","av_status":"Up-to-Date","av_state":"ON"}]})");
    s.document("/ws/agent/config/antivirus",
               QJsonObject{{"config", QJsonObject{{"general", QJsonObject{{"enabled", true}, {"productCode", "SENTINEL_ONE"}}},
                                                  {"installOptions", QJsonObject{{"anotherSecurityAction", 0}}},
                                                  {"sentinelone", QJsonObject{{"siteToken", "site-token-wa"}}}}}});
    // A package the worker could install, were it allowed to.
    const std::string zipPath = s.root.file("s1-package.zip");
    int err = 0;
    zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    static const char content[] = "package";
    zip_file_add(za, "SentinelAgent_linux.deb", zip_source_buffer(za, content, sizeof content - 1, 0), ZIP_FL_ENC_UTF_8);
    zip_close(za);
    const QByteArray bytes = QByteArray::fromStdString(readFile(zipPath));
    const QString url = s.file("SentinelOne/wa-s1.zip", bytes);
    const QJsonObject entry{{"URL", url},
                            {"sha256", QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())}};
    s.file("SentinelOne/PROD/sentinelone_manifest.json",
           QJsonDocument(QJsonObject{{"SentinelOne_linux-x86-64_deb", entry}, {"SentinelOne_linux-aarch64_deb", entry}})
               .toJson(QJsonDocument::Compact));
    s.setting(SettingsType::Server, "ComponentResourcesUrl", s.server.baseUrl() + "/files");
});

TEST(WholeAgent, SentinelOneReportsTheOtherProductAndInstallsNothing)
{
    Agent& agent = Agent::get();
    const QString status = "SENTINEL_ONE_INSTALLATION_ANOTHER_AV_DETECTED";
    ASSERT_TRUE(waitFor([&] { return !agent.activities(status).isEmpty(); }, 90000)) << agent.log();
    const QJsonObject activity = agent.activities(status).first();
    EXPECT_TRUE(activity.value("message").toString().contains("Acme Antivirus"))
        << QJsonDocument(activity).toJson().toStdString();
    EXPECT_TRUE(agent.logged("Detected already installed AV: Acme Antivirus")) << agent.log();
    for (const QJsonValue& call : agent.standinCalls("dpkg"))
        EXPECT_NE(call.toObject().value("args").toArray().first().toString(), "-i")
            << "an installer ran: " << QJsonDocument(call.toObject()).toJson().toStdString();
    EXPECT_TRUE(agent.server().requests("/files/SentinelOne/wa-s1.zip").isEmpty()) << "the package was not fetched";
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
