#include "qt-svclib/policy/conditions/daemon_state_condition_handler.h"

#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Corvanta::Conditions;
using Corvanta::AgentLib::Condition;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

constexpr char kLinuxDaemon[] = "43149a01-8f9f-4ffe-a652-12328002ef15";
constexpr std::int64_t kHour = 3600LL * 1000000000LL;
constexpr std::int64_t kT0 = 1700000000LL * 1000000000LL;

ConditionPtr daemonCondition(const std::string& key, const std::string& state, std::vector<std::string> names,
                             json extra = json::object())
{
    json parameters = {{"include", names}, {"state", state}};
    for (auto& [k, v] : extra.items())
        parameters[k] = v;
    return std::make_shared<Condition>(
        key, json{{"conditionUid", kLinuxDaemon}, {"conditionName", key}, {"enabled", true}, {"parameters", parameters}});
}

QJsonObject row(const char* name, const char* state, const char* startMode)
{
    return QJsonObject{{"name", name}, {"state", state}, {"startMode", startMode}};
}

struct Fixture {
    QJsonArray rows;
    std::vector<QString> asked;
    DaemonStateConditionHandler handler{[this](const QString& name) {
        asked.push_back(name);
        return rows;
    }};
};

std::vector<std::wstring> names(const ConditionMetList& list)
{
    std::vector<std::wstring> out;
    for (const auto& met : list)
        out.push_back(met->programName);
    return out;
}

} // namespace

TEST(DaemonHandler, EveryState)
{
    Fixture f;
    f.rows = QJsonArray{row(" ssh ", "Running", "enabled"), row("cups", "stopped", "Disabled"),
                        row("cron", "running", "enabled")};
    struct Case {
        const char* name;
        std::string state;
        std::vector<std::string> patterns;
        std::vector<std::wstring> met;
    };
    const std::vector<Case> cases = {
        {"STARTED by wildcard, named after the daemon", "STARTED", {"ss*"}, {L"ssh"}},
        {"STARTED not running", "STARTED", {"cups"}, {}},
        {"STOPPED listed and not running, named after the pattern", "STOPPED", {"cup?"}, {L"cup?"}},
        {"STOPPED but running", "STOPPED", {"cron"}, {}},
        {"EXIST", "EXIST", {"cron"}, {L"cron"}},
        {"NOTEXIST with a prefix that is listed", "NOTEXIST", {"cr*"}, {}},
        {"NOTEXIST with a prefix that is not", "NOTEXIST", {"nginx*"}, {L"nginx*"}},
        {"DISABLED", "DISABLED", {"cups"}, {L"cups"}},
        {"AUTOMATIC is never met", "AUTOMATIC", {"ssh", "cups", "cron"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionMetList list;
        const auto condition = daemonCondition("d", c.state, c.patterns);
        f.handler.CheckAndGenerateMetOneIfNeeded(kT0, condition, list);
        EXPECT_EQ(names(list), c.met);
    }
    EXPECT_EQ(f.asked.front(), "linuxDaemon");
}

TEST(DaemonHandler, IgnoreIfDisabled)
{
    Fixture f;
    f.rows = QJsonArray{row("cups", "stopped", "disabled"), row("ssh", "stopped", "enabled")};
    const auto condition = daemonCondition("d", "STOPPED", {"cups", "ssh"}, {{"ignoreIfServiceIsDisabled", true}});
    ConditionMetList list;
    f.handler.CheckAndGenerateMetOneIfNeeded(kT0, condition, list);
    EXPECT_EQ(names(list), std::vector<std::wstring>{L"ssh"});
    EXPECT_TRUE(f.handler.ShouldTriggerConditionMet(list.front()));
    // A recorded entry whose daemon became disabled (by the next tick) is not triggered.
    f.handler.NotifyConditionEvaluationTickEnded(kT0);
    f.rows = QJsonArray{row("cups", "stopped", "disabled"), row("ssh", "stopped", "disabled")};
    f.handler.CheckAndGenerateMetOneIfNeeded(kT0, condition, list);
    EXPECT_FALSE(f.handler.ShouldTriggerConditionMet(list.front()));
}

TEST(DaemonHandler, StoppedAfterLeavingTheListAndForgottenAfterADay)
{
    Fixture f;
    const auto condition = daemonCondition("d", "STOPPED", {"apache2"});
    const auto never = daemonCondition("n", "STOPPED", {"never-seen"});
    f.rows = QJsonArray{row("apache2", "running", "enabled"), row("ssh", "running", "enabled")};
    ConditionMetList list;
    f.handler.CheckAndGenerateMetOneIfNeeded(kT0, condition, list);
    EXPECT_TRUE(list.empty());

    f.rows = QJsonArray{row("ssh", "running", "enabled")}; // apache2 is gone
    f.handler.CheckAndGenerateMetOneIfNeeded(kT0 + kHour, condition, list);
    f.handler.CheckAndGenerateMetOneIfNeeded(kT0 + kHour, never, list);
    EXPECT_EQ(names(list), std::vector<std::wstring>{L"apache2"});

    list.clear();
    f.handler.CheckAndGenerateMetOneIfNeeded(kT0 + 25 * kHour, condition, list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(f.handler.seen().count(L"apache2"), 0u);
    EXPECT_EQ(f.handler.seen().count(L"ssh"), 1u);
}

TEST(DaemonHandler, EmptyDatasetChangesNothing)
{
    Fixture f;
    const auto condition = daemonCondition("d", "NOTEXIST", {"x"});
    auto pending = daemonCondition("p", "EXIST", {"ssh"});
    ASSERT_TRUE(GetStateChangeCondition(*pending));
    GetStateChangeCondition(*pending)->duration = 5;
    f.rows = QJsonArray{row("ssh", "running", "enabled")};
    ConditionMetList list;
    f.handler.CheckAndGenerateMetOneIfNeeded(kT0, pending, list);
    ASSERT_EQ(f.handler.pending().size(), 1u);

    f.handler.NotifyConditionEvaluationTickEnded(kT0);
    f.rows = QJsonArray{};
    LogCapture log;
    f.handler.CheckAndGenerateMetOneIfNeeded(kT0, condition, list);
    f.handler.CheckAndGenerateMetOneIfNeeded(kT0, pending, list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(f.handler.pending().size(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("GetDaemonInfo returned empty existing daemon list"));
    EXPECT_FALSE(f.handler.CheckStateExists(condition));
}

TEST(DaemonHandler, TheServiceListIsReadOncePerTickForAllConditions)
{
    Fixture f;
    f.rows = QJsonArray{row("ssh", "running", "enabled"), row("cron", "running", "enabled")};
    std::vector<ConditionPtr> conditions;
    for (int i = 0; i < 50; ++i)
        conditions.push_back(daemonCondition("d" + std::to_string(i), i % 2 ? "STARTED" : "STOPPED", {"ssh"}));
    ConditionMetList list;
    for (const auto& c : conditions)
        f.handler.CheckAndGenerateMetOneIfNeeded(kT0, c, list);
    f.handler.NotifyConditionEvaluationTickEnded(kT0);
    EXPECT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(list.size(), 25u); // the STARTED ones

    // The next tick reads the list again and sees what changed.
    f.rows = QJsonArray{row("ssh", "stopped", "enabled"), row("cron", "running", "enabled")};
    ConditionMetList next;
    for (const auto& c : conditions)
        f.handler.CheckAndGenerateMetOneIfNeeded(kT0 + kHour, c, next);
    EXPECT_EQ(f.asked.size(), 2u);
    EXPECT_EQ(next.size(), 25u); // the STOPPED ones
    EXPECT_EQ(next.front()->condition->m_data.uid, "d0");
}

TEST(DaemonHandler, AllMatchWithThreePatterns)
{
    Fixture f;
    f.rows = QJsonArray{row("a", "running", "enabled"), row("b", "running", "enabled"), row("c", "stopped", "enabled")};
    const auto all = std::make_shared<Condition>(
        "all", json{{"conditionUid", kLinuxDaemon},
                    {"conditionName", "all"},
                    {"enabled", true},
                    {"parameters", {{"include", {"a", "b", "c"}}, {"state", "STARTED"}, {"match", "ALL"}}}});
    ASSERT_TRUE(all->m_data.matchAll());
    EXPECT_FALSE(f.handler.CheckStateExists(all));
    f.rows = QJsonArray{row("a", "running", "enabled"), row("b", "running", "enabled"), row("c", "running", "enabled")};
    EXPECT_TRUE(f.handler.CheckStateExists(all));
    const auto any = daemonCondition("any", "STARTED", {"a", "zzz"});
    EXPECT_TRUE(f.handler.CheckStateExists(any));
}

TEST(DaemonHandler, JobTexts)
{
    Corvanta::Test::ScopedTz tz("UTC");
    Fixture f;
    const auto running = daemonCondition("r", "STARTED", {"ssh"});
    const auto exists = daemonCondition("e", "EXIST", {"ssh"});
    auto met = std::make_shared<ConditionMet>(kT0, *running, L"ssh");
    const QJsonObject job = f.handler.GenerateJobContent(kT0, running, met);
    EXPECT_EQ(job["message"].toString(), "System Daemon: 'ssh' is running at '2023-11-14T22:13:20'");
    EXPECT_EQ(QJsonDocument(job["data"].toObject()).toJson(QJsonDocument::Compact).toStdString(),
              R"({"message":{"code":"agent_cond_daemon_status","params":{"daemon_name":"ssh","daemon_state":"running","daemon_state_time":"2023-11-14T22:13:20"}}})");
    const QJsonObject existJob = f.handler.GenerateJobContent(kT0, exists, met);
    EXPECT_EQ(existJob["message"].toString(), "System Daemon: 'ssh' exists at '2023-11-14T22:13:20'");
    EXPECT_EQ(existJob["data"].toObject()["message"].toObject()["code"].toString(), "agent_cond_daemon_status_exists");
    EXPECT_EQ(f.handler.ProgramNameKey(), "daemon_name");
}
