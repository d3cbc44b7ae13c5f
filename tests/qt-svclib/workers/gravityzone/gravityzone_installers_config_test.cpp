// Installers-configuration requests and answers with a scripted environment,
// a manual clock, a recorded activity sink and a private settings root.

#include "qt-svclib/workers/gravityzone/gravityzone_installers_config.h"

#include "base/clock.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/scoped_settings.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using namespace Corvanta::Test;
using Corvanta::Common::GravityZone::InstallersAnswer;
using Corvanta::Common::GravityZone::InstallersConfig;

constexpr qint64 kNow = 1700000000;

class GravityZoneInstallersConfigTest : public ::testing::Test {
protected:
    InstallersConfig make()
    {
        return InstallersConfig([this](const char* name) { return env.count(name) ? env[name] : QByteArray(); },
                                [this](const QString& status, const QString&, const QString& locKey) {
                                    activities.push_back(status.toStdString() + "/" + locKey.toStdString());
                                },
                                QString::fromStdString(dir.path()));
    }
    static InstallersAnswer answer(int status, QByteArray body = {}, std::map<QByteArray, QByteArray> headers = {})
    {
        InstallersAnswer a;
        a.jobId = 7;
        a.status = status;
        a.success = status == 200;
        a.body = std::move(body);
        a.headers = std::move(headers);
        return a;
    }

    ScopedSettings settings;
    std::shared_ptr<Corvanta::Common::ManualClock> clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scopedClock{clock};
    TempDir dir;
    std::map<std::string, QByteArray> env;
    std::vector<std::string> activities;
    QJsonObject server{{"installerLinks", QJsonObject{{"installLinkLinux", "https://k/x.tar"}}}};
    QJsonObject generic{{"general", "x"}};
};

TEST_F(GravityZoneInstallersConfigTest, RetryAfterPostponesAndEmptiesBothConfigurations)
{
    struct Case {
        const char* header;
        qint64 wait;
    };
    const Case cases[] = {{"120", 120}, {"abc", 0}, {"1000000000000", 86400}, {"-5", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        LogCapture log;
        InstallersConfig config = make();
        QJsonObject s = server, g = generic;
        config.handleAnswer(answer(503, "{}", {{"retry-after", c.header}}), s, g);
        EXPECT_EQ(config.installersRetryAfter, kNow + c.wait);
        EXPECT_TRUE(s.isEmpty());
        EXPECT_TRUE(g.isEmpty());
        EXPECT_FALSE(log.contains("5XX detected"));
        EXPECT_TRUE(config.onceFlags.empty());
        EXPECT_FALSE(config.due(kNow + c.wait - 1));
        EXPECT_TRUE(config.due(kNow + c.wait));
    }
}

TEST_F(GravityZoneInstallersConfigTest, FailedAnswersReportOnceUntilFlagsAreCleared)
{
    LogCapture log;
    InstallersConfig config = make();
    QJsonObject s = server, g = generic;
    config.handleAnswer(answer(400, R"({"incidentId":"abc"})"), s, g);
    EXPECT_TRUE(log.contains("IncidentId: abc"));
    config.handleAnswer(answer(500, "not json"), s, g);
    EXPECT_EQ(activities, std::vector<std::string>{"GRAVITYZONE_DOWNLOAD_FAILED/agent_act_gravityzone_download_failed_config"});
    EXPECT_FALSE(log.contains("5XX detected"));

    config.handleAnswer(answer(502), s, g);
    config.handleAnswer(answer(503), s, g);
    const std::string text = log.text();
    EXPECT_NE(text.find("5XX detected. ResponseCode: 502"), std::string::npos);
    EXPECT_EQ(text.find("ResponseCode: 503"), std::string::npos);
    // Failed answers leave the stored configuration alone.
    EXPECT_EQ(s, server);

    config.onceFlags.clear();
    log.reset();
    config.handleAnswer(answer(500, "{}"), s, g);
    EXPECT_EQ(activities.size(), 2u);
    EXPECT_TRUE(log.contains("400/500 detected. ResponseCode: 500. jobID# 7. IncidentId: "));
    EXPECT_FALSE(log.contains("IncidentId: abc"));
}

TEST_F(GravityZoneInstallersConfigTest, OnlyA200BodyBecomesTheConfiguration)
{
    InstallersConfig config = make();
    QJsonObject s = server, g = generic;
    InstallersAnswer redirect = answer(302, R"({"enabled":true})");
    redirect.success = true;
    config.handleAnswer(redirect, s, g);
    EXPECT_EQ(s, server);

    config.handleAnswer(answer(200, R"({"enabled":true,"installerLinks":{}})"), s, g);
    EXPECT_EQ(s.value("enabled"), true);
    const std::string cache = readFile(dir.path() + "/policy/" + InstallersConfig::cacheFileName().toStdString());
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(cache)).object(), s) << "no links: the copy is whole";

    config.handleAnswer(answer(200, "[1,2]"), s, g);
    EXPECT_TRUE(s.isEmpty());
}

// The installer links carry the vendor's tokens: the worker keeps them whole,
// but neither the debug log (verbose on) nor the cache copy (owner-only) holds
// a token; the copy keeps each link's origin and the other members.
TEST_F(GravityZoneInstallersConfigTest, InstallerTokensStayOutOfLogAndCopy)
{
    const QByteArray body = R"({"enabled":true,"installerLinks":{"installLinkLinux":)"
                            R"("https://dl.vendor.test:8443/Packages/tok-5Fe2/kit.tar?t=tok-7Ab9",)"
                            R"("installLinkMac":"https://dl.vendor.test/tok-5Fe2/kit.dmg","installLinkWindows":null}})";
    LogCapture log;
    const bool verbose = AgentLogger::isVerbose();
    AgentLogger::instance().setVerbose(true);
    InstallersConfig config = make();
    QJsonObject s, g;
    config.handleAnswer(answer(200, body), s, g);
    AgentLogger::instance().setVerbose(verbose);

    EXPECT_EQ(s, QJsonDocument::fromJson(body).object()) << "kept whole for the download";
    EXPECT_TRUE(log.contains("OK! LAMBDA")) << log.text();
    EXPECT_FALSE(log.contains("tok-")) << log.text();
    const std::string path = dir.path() + "/policy/" + InstallersConfig::cacheFileName().toStdString();
    const std::string cache = readFile(path);
    EXPECT_EQ(cache.find("tok-"), std::string::npos) << cache;
    const QJsonObject copy = QJsonDocument::fromJson(QByteArray::fromStdString(cache)).object();
    EXPECT_EQ(copy.value("enabled"), true);
    const QJsonObject links = copy.value("installerLinks").toObject();
    EXPECT_EQ(links.value("installLinkLinux").toString(), "https://dl.vendor.test:8443/(secured)");
    EXPECT_EQ(links.value("installLinkMac").toString(), "https://dl.vendor.test/(secured)");
    EXPECT_TRUE(links.value("installLinkWindows").isNull());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "owner only";
}

TEST_F(GravityZoneInstallersConfigTest, EnabledOverrideFromTheEnvironment)
{
    const std::pair<const char*, QJsonValue> cases[] = {
        {nullptr, QJsonValue(true)}, {"", QJsonValue(true)}, {"1", QJsonValue(true)},
        {"0", QJsonValue(false)},    {"yes", QJsonValue(false)},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value ? value : "unset");
        env.clear();
        if (value)
            env["GRAVITYZONE_ENABLED_VALUE"] = value;
        InstallersConfig config = make();
        QJsonObject s, g;
        config.handleAnswer(answer(200, R"({"enabled":true})"), s, g);
        EXPECT_EQ(s.value("enabled"), expected);
    }
}

TEST_F(GravityZoneInstallersConfigTest, RequestPath)
{
    struct Case {
        const char* name;
        bool regenerate;
        const char* force;
        const char* sample;
        const char* path;
    };
    const Case cases[] = {
        {"plain", false, nullptr, nullptr, "/ws/agent/config/gravityzone"},
        {"after a 404 kit", true, nullptr, nullptr, "/ws/agent/config/gravityzone?forceRegenerate=1"},
        {"forced", false, "1", nullptr, "/ws/agent/config/gravityzone?forceRegenerate=1"},
        {"forced only by exactly 1", false, "true", nullptr, "/ws/agent/config/gravityzone"},
        {"sample policy", true, "1", "1", "https://cr.test/components/gravityzone/sample_policy_tmp_2.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.clear();
        if (c.force)
            env["GRAVITYZONE_FORCE_REGENERATE_INSTALL_LINKS"] = c.force;
        if (c.sample)
            env["GRAVITYZONE_USE_SAMPLE_POLICY"] = c.sample;
        InstallersConfig config = make();
        EXPECT_EQ(config.installersRetryAfter, kNow);
        config.regenerateInstallerLinks = c.regenerate;
        EXPECT_EQ(config.requestPath("https://cr.test").toStdString(), c.path);
        EXPECT_EQ(config.installersRetryAfter, 0);
        EXPECT_FALSE(config.due(kNow + 100000));
    }
}

} // namespace
