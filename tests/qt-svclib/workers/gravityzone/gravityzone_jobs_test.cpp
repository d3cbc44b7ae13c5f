// Antivirus jobs, node-product records and the worker's small checks, with a
// private settings store and recorded completions.

#include "qt-svclib/workers/gravityzone/gravityzone_jobs.h"

#include "agent-common/settings/settings.h"
#include "support/log_capture.h"
#include "support/scoped_settings.h"

#include <QJsonValue>

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using namespace Corvanta::Test;
namespace GZ = Corvanta::Common::GravityZone;

class GravityZoneJobsTest : public ::testing::Test {
protected:
    GZ::JobHooks hooks()
    {
        GZ::JobHooks h;
        h.pause = [this] { events.push_back("pause"); };
        h.completed = [this](const QJsonObject& job, const QString& status, const QString&, const QString& locKey) {
            events.push_back(job.value("jobUid").toString().toStdString() + " " + status.toStdString() + " " +
                             locKey.toStdString());
        };
        return h;
    }
    QVariant agent(const char* key) { return settings.settings().get(SettingsType::Agent, key); }

    ScopedSettings settings;
    std::vector<std::string> events;
    bool retry = false;
};

TEST_F(GravityZoneJobsTest, RetryJobInUpperCaseAfterAnEmptyObject)
{
    GZ::processAntivirusJobs(
        R"({"jobs":[{}, 5, {"jobUid":"j1","sourceUid":"0E78D8BA-6F67-4CC5-9EA4-F8ADEA02EC23"}]})", retry, hooks());
    EXPECT_TRUE(retry);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "pause", "j1 GRAVITYZONE_RETRY_INSTALL_COMPLETED agent_gravityzone_retry_install_completed"}));
}

// A long list holds the worker's thread for at most the bound: 500 listed
// jobs make 100 pauses, the last 100 (the retry job listed last among them).
TEST_F(GravityZoneJobsTest, LongListsAreCutToTheBound)
{
    QJsonArray jobs;
    for (int i = 0; i < 499; ++i)
        jobs.append(QJsonObject{{"jobUid", QStringLiteral("j%1").arg(i)}, {"sourceUid", "other"}});
    jobs.append(QJsonObject{{"jobUid", "last"}, {"sourceUid", GZ::kRetryInstallSourceUid}});
    GZ::processAntivirusJobs(QJsonDocument(QJsonObject{{"jobs", jobs}}).toJson(), retry, hooks());
    EXPECT_EQ(std::count(events.begin(), events.end(), "pause"), GZ::kMaxJobsPerAnswer);
    EXPECT_TRUE(retry);
    EXPECT_EQ(events.back(), "last GRAVITYZONE_RETRY_INSTALL_COMPLETED agent_gravityzone_retry_install_completed");
}

TEST_F(GravityZoneJobsTest, JobsThatAreNotAnswered)
{
    struct Case {
        const char* body;
        const char* logged;
        int pauses;
    };
    const Case cases[] = {
        {R"({"jobs":[{"jobUid":"j2"}]})", "Undefined job uid found", 1},
        {R"({"jobs":[{"jobUid":"j3","sourceUid":"other"}]})", "Undefined job uid found", 1},
        {R"({"jobs":[{"sourceUid":"0e78d8ba-6f67-4cc5-9ea4-f8adea02ec23"}]})", "Unable to process job without uid", 1},
        {"not json", nullptr, 0},
        {R"({"other":[]})", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        LogCapture log;
        events.clear();
        retry = false;
        GZ::processAntivirusJobs(c.body, retry, hooks());
        EXPECT_FALSE(retry);
        EXPECT_EQ(events, std::vector<std::string>(c.pauses, "pause"));
        if (c.logged)
            EXPECT_TRUE(log.contains(c.logged));
    }
}

// Any answer holding "SUCCESS" (case-sensitive) acknowledges, whatever its shape.
TEST_F(GravityZoneJobsTest, NodeProductRecordedOnAnAnswerHoldingSuccess)
{
    const GZ::NodeProductRecord record{"inst-1", "comp-1", "INSTALLED", "ACTIVE"};
    struct Case {
        const char* name;
        bool succeeded;
        const char* body;
        bool noRecord;
        bool recorded;
    };
    const Case cases[] = {
        {"server verdict", true, R"({"resultCode":"SUCCESS"})", false, true},
        {"SUCCESS inside another member", true, R"({"status":{"text":"SUCCESS"}})", false, true},
        {"lower case only", true, R"({"resultCode":"success"})", false, false},
        {"neither", true, R"({"resultCode":"ERROR"})", false, false},
        {"not JSON", true, "SUCCESS", false, true},
        {"empty answer", true, "", false, false},
        {"noRecord", true, R"({"resultCode":"SUCCESS"})", true, false},
        {"failed job", false, R"({"resultCode":"SUCCESS"})", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* key : {"GravityZoneNotified", "GravityZoneNotifiedInstalledId", "GravityZoneNotifiedCompanyId",
                                "GravityZoneInstallationStatus", "GravityZoneActivationStatus"})
            settings.settings().remove(SettingsType::Agent, key);
        EXPECT_EQ(GZ::recordNodeProductAnswer(c.succeeded, c.body, record, c.noRecord), c.recorded);
        if (c.recorded) {
            EXPECT_TRUE(agent("GravityZoneNotified").toBool());
            EXPECT_EQ(agent("GravityZoneNotifiedInstalledId").toString(), "inst-1");
            EXPECT_EQ(agent("GravityZoneNotifiedCompanyId").toString(), "comp-1");
            EXPECT_EQ(agent("GravityZoneInstallationStatus").toString(), "INSTALLED");
            EXPECT_EQ(agent("GravityZoneActivationStatus").toString(), "ACTIVE");
        } else {
            EXPECT_FALSE(settings.settings().contains(SettingsType::Agent, "GravityZoneNotified"));
            EXPECT_FALSE(settings.settings().contains(SettingsType::Agent, "GravityZoneInstallationStatus"));
        }
    }
}

TEST_F(GravityZoneJobsTest, Checks)
{
    for (const auto& [value, expected] : std::vector<std::pair<const char*, bool>>{
             {nullptr, false}, {"1", true}, {"yes", false}, {"0", false}}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value)
            settings.settings().set(SettingsType::Agent, "ForceGZReboot", value);
        EXPECT_EQ(GZ::isRebootRequired(), expected);
    }

    const auto env = [](const char* downloader, const char* full) {
        return [=](const char* name) -> QByteArray {
            if (std::string(name) == "GRAVITYZONE_FORCE_DOWNLOADER" && downloader)
                return downloader;
            if (std::string(name) == "GRAVITYZONE_FORCE_FULL" && full)
                return full;
            return {};
        };
    };
    EXPECT_TRUE(GZ::isFullKit(env(nullptr, nullptr)));
    EXPECT_FALSE(GZ::isFullKit(env("1", "1")));
    EXPECT_TRUE(GZ::isFullKit(env("true", nullptr)));

    EXPECT_FALSE(GZ::hasNullInstallerLinks(QJsonObject{}));
    EXPECT_TRUE(GZ::hasNullInstallerLinks(QJsonObject{{"installerLinks", QJsonValue::Null}}));
    EXPECT_FALSE(GZ::hasNullInstallerLinks(QJsonObject{{"installerLinks", QJsonObject{}}}));
}

} // namespace
