#include "qt-svclib/policy/conditions/process_state_condition_handler.h"

#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "base/clock.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include <QJsonDocument>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

using namespace Corvanta::Conditions;
using Corvanta::AgentLib::Condition;
using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedFakeCommands;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr char kProcessUid[] = "69a87e2e-9115-4a83-bad2-3d10cbd03dee";
constexpr std::int64_t kSecond = 1000000000LL;
constexpr std::int64_t kMinute = 60 * kSecond;

ConditionPtr processCondition(const std::string& key, const std::string& state, std::vector<std::string> names,
                              json header = json::object(), const std::string& type = kProcessUid)
{
    json doc = {{"conditionUid", type},
                {"conditionName", "proc " + key},
                {"enabled", true},
                {"parameters", {{"include", names}, {"state", state}}}};
    for (auto& [k, v] : header.items())
        doc[k] = v;
    return std::make_shared<Condition>(key, doc);
}

std::string dump(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

} // namespace

TEST(ConditionHandlerRegistry, KeysShareAndReplaceHandlersIgnoringCase)
{
    ConditionHandlerRegistry registry;
    auto first = std::make_shared<ProcessStateConditionHandler>();
    for (const char* key : {"69a87e2e-9115-4a83-bad2-3d10cbd03dee", "9b62b476-38d0-45d5-8572-55a31091b392",
                            "44ee32f7-403a-4583-a821-6ab0c9453cdd"})
        registry.registerConditionHandler(key, first);
    EXPECT_EQ(registry.size(), 3u);
    EXPECT_EQ(registry.findConditionHandler("9B62B476-38D0-45D5-8572-55A31091B392"), first);
    EXPECT_EQ(registry.findConditionHandler("43149a01-8f9f-4ffe-a652-12328002ef15"), nullptr);

    auto second = std::make_shared<ProcessStateConditionHandler>();
    registry.registerConditionHandler("69A87E2E-9115-4A83-BAD2-3D10CBD03DEE", second);
    EXPECT_EQ(registry.size(), 3u);
    EXPECT_EQ(registry.findConditionHandler(kProcessUid), second);
    EXPECT_EQ(registry.findConditionHandler("44ee32f7-403a-4583-a821-6ab0c9453cdd"), first);

    // The handler itself takes its types in any case too.
    EXPECT_TRUE(first->IsHandledConditionType("44EE32F7-403A-4583-A821-6AB0C9453CDD"));
    EXPECT_FALSE(first->IsHandledConditionType("347443f1-c019-423c-8ab0-2f8ece3908d6"));
}

TEST(ConditionMet, IsResetDue)
{
    const auto condition = processCondition("k", "EXIST", {"a"}, {{"resetThreshold", 300}});
    const std::int64_t now = 1700000000LL * kSecond;
    struct Case {
        const char* name;
        bool requested;
        bool triggered;
        std::int64_t updateTime;
        bool due;
    };
    const std::vector<Case> cases = {
        {"asked for", true, false, 0, true},
        {"not triggered", false, false, now - 1000 * kSecond, false},
        {"threshold not passed", false, true, now - 300 * kSecond, false},
        {"threshold passed", false, true, now - 300 * kSecond - 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionMet met(now, *condition, L"a");
        met.resetRequested = c.requested;
        met.triggered = c.triggered;
        met.updateTime = c.updateTime;
        EXPECT_EQ(met.IsResetDue(now), c.due);
    }
    // Threshold 0: due at the first pass after the trigger.
    const auto zero = processCondition("z", "EXIST", {"a"});
    ConditionMet met(now, *zero, L"a");
    met.triggered = true;
    met.updateTime = now;
    EXPECT_TRUE(met.IsResetDue(now + 1));
    // The record keeps its own copy of the condition.
    EXPECT_NE(met.condition.get(), zero.get());
    EXPECT_EQ(met.condition->m_data.configUid(), "z");
}

TEST(ConditionHandler, ResetJob)
{
    ProcessStateConditionHandler handler;
    const auto condition = processCondition("cfg", "EXIST", {"a"}, {{"resetThreshold", 300}});
    auto met = std::make_shared<ConditionMet>(0, *condition, L"a");
    met->updateTime = 1700000000000000000LL;
    QJsonArray jobs;
    handler.CreateResetJob(1700000400000000000LL, condition, met, jobs);
    EXPECT_TRUE(jobs.isEmpty()); // no job uid: it never reached a triggered job
    met->jobUid = "job-1";
    handler.CreateResetJob(1700000400000000000LL, condition, met, jobs);
    ASSERT_EQ(jobs.size(), 1);
    const QJsonObject job = jobs[0].toObject();
    EXPECT_EQ(job["createTime"].toVariant().toLongLong(), 1700000300001LL);
    EXPECT_EQ(job["updateTime"].toVariant().toLongLong(), 1700000400001LL);
    EXPECT_EQ(job["jobUid"].toString(), "job-1");
    EXPECT_EQ(job["jobStatus"].toString(), "RESET");
    EXPECT_EQ(job["jobResult"].toString(), "SUCCESS");
    EXPECT_EQ(job["sourceConfigUid"].toString(), "cfg");
    EXPECT_EQ(job["sourceUid"].toString(), kProcessUid);
    EXPECT_EQ(job["message"].toString(), "Reset condition: 'proc cfg'");
    EXPECT_EQ(dump(job["data"].toObject()),
              R"({"message":{"code":"agent_condition_reset_condition","params":{"condition_name":"proc cfg"}}})");
    EXPECT_EQ(dump(job["resultContent"].toObject()), R"({"errorMessage":""})");
}

TEST(ConditionHandler, ActionSetJob)
{
    ProcessStateConditionHandler handler;
    struct Case {
        const char* name;
        const char* actionSet;
        const char* names; // nullptr: no job
    };
    const std::vector<Case> cases = {
        {"names with an empty one", R"({"actions":[{"actionName":"A"},{}],"scripts":[{"scriptName":"S"},{}]})",
         "A, , S"},
        {"empty actions, no scripts", R"({"actions":[]})", nullptr},
        {"scripts only", R"({"scripts":[{"scriptName":"S1"},{"scriptName":"S2"}]})", "S1, S2"},
        {"actions not an array", R"({"actions":"x"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto condition = processCondition("cfg", "EXIST", {"a"});
        condition->m_data.actionDescription = QJsonDocument::fromJson(c.actionSet).object();
        const QJsonObject job = handler.CreateActionSetJob(1700000000000000000LL, 77, condition);
        if (!c.names) {
            EXPECT_TRUE(job.isEmpty());
            continue;
        }
        EXPECT_EQ(job["message"].toString().toStdString(), std::string("Condition actions: ") + c.names);
        EXPECT_EQ(job["data"].toObject()["message"].toObject()["params"].toObject()["action_names"].toString().toStdString(),
                  c.names);
        EXPECT_EQ(job["data"].toObject()["message"].toObject()["code"].toString(), "agent_cond_actions");
        EXPECT_EQ(job["jobType"].toString(), "CONDITION_ACTIONSET");
        EXPECT_EQ(job["sourceUid"].toString(), "cfg");
        EXPECT_EQ(job["nodeId"].toInt(), 77);
        EXPECT_EQ(job["createTime"].toVariant().toLongLong(), 1700000000001LL);
        EXPECT_EQ(job["jobUid"].toString().size(), 36);
        EXPECT_EQ(job["content"].toObject(), condition->m_data.actionDescription);
    }
}

TEST(ConditionHandler, RestoreFromServerJob)
{
    auto clock = std::make_shared<ManualClock>(ManualClock::SystemTime(std::chrono::seconds(1700000100)));
    ScopedClock scoped(clock);
    ProcessStateConditionHandler handler;
    const auto condition = processCondition("cfg", "EXIST", {"a"}, {{"resetThreshold", 600}});
    const auto job = [](const char* extra) {
        return QJsonDocument::fromJson(
                   QByteArray(R"({"jobUid":"j","createTime":1699999999,"data":{"message":{"code":"x","params":{"process_name":"sshd"}}}})")
                       .chopped(1) +
                   extra + "}")
            .object();
    };
    struct Case {
        const char* name;
        const char* extra;
        std::int64_t updateTime;
        bool reset;
    };
    const std::vector<Case> cases = {
        {"seconds with a fraction", R"(,"updateTime":1700000000.9)", 1700000000LL * kSecond, false},
        {"milliseconds", R"(,"updateTime":1700000000123)", 1700000000123000000LL, false},
        {"server asked for the reset", R"(,"updateTime":1700000000,"jobStatus":"RESET")", 1700000000LL * kSecond, true},
        {"threshold already passed", R"(,"updateTime":1699999000)", 1699999000LL * kSecond, true},
        {"a time that does not fit", R"(,"updateTime":1e300)", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto met = handler.RestoreConditionMetFromJob(job(c.extra), condition);
        ASSERT_TRUE(met);
        EXPECT_EQ(met->updateTime, c.updateTime);
        EXPECT_EQ(met->createTime, 1699999999LL * kSecond);
        EXPECT_TRUE(met->triggered);
        EXPECT_EQ(met->jobUid, "j");
        EXPECT_EQ(met->programName, L"sshd");
        EXPECT_EQ(met->resetRequested, c.reset);
    }
    EXPECT_FALSE(handler.RestoreConditionMetFromJob(
        QJsonDocument::fromJson(R"({"jobUid":"j","data":{"message":{"code":"x","params":{}}}})").object(), condition));
    EXPECT_FALSE(handler.RestoreConditionMetFromJob(
        QJsonDocument::fromJson(R"({"jobUid":"j","data":{"message":{"params":{"daemon_name":"x"}}}})").object(),
        condition));
}

TEST(ConditionHandler, FindConditionMetByPatternAndConfigUid)
{
    ProcessStateConditionHandler handler;
    const auto condition = processCondition("cfg", "EXIST", {"a"});
    const auto other = processCondition("other", "EXIST", {"a"});
    ConditionMetList list;
    list.push_back(std::make_shared<ConditionMet>(0, *other, L"nginx-worker"));
    list.push_back(std::make_shared<ConditionMet>(0, *condition, L"nginx-worker"));
    list.push_back(std::make_shared<ConditionMet>(0, *condition, L"nginx"));
    EXPECT_EQ(handler.FindConditionMet(list, condition, L"nginx*"), std::next(list.begin()));
    EXPECT_EQ(handler.FindConditionMet(list, condition, L"NGINX"), list.end());
    EXPECT_EQ(handler.FindConditionMet(list, condition, L"nginx"), std::prev(list.end()));
    EXPECT_EQ(handler.FindConditionMet(list, condition, L""), std::next(list.begin()));
    // A copy of the condition is found by its configUid.
    const auto copy = processCondition("cfg", "STOPPED", {"b"});
    EXPECT_EQ(handler.FindConditionMet(list, copy, L"nginx"), std::prev(list.end()));
}

TEST(ProgramStateDuration, FiveMinutes)
{
    ProcessStateConditionHandler handler;
    auto condition = processCondition("d", "EXIST", {"nginx"});
    condition->m_StateChangeConditions[0]->duration = 5;
    ConditionMetList engine;
    QtMessageCapture qt;
    const std::int64_t t0 = 1700000000LL * kSecond;
    for (int minute = 0; minute <= 5; ++minute) {
        SCOPED_TRACE(minute);
        const std::int64_t now = t0 + minute * kMinute;
        handler.CheckDurationAndAddConditionMet(engine, now, condition, {"nginx", 10});
        handler.NotifyConditionEvaluationTickEnded(now);
        if (minute < 5) {
            EXPECT_TRUE(engine.empty());
        }
    }
    EXPECT_EQ(qt.count("Duration waiting created for program_state_change_condition met"), 1);
    EXPECT_EQ(qt.count("Duration not exceeded for program_state_change_condition met"), 4);
    EXPECT_EQ(qt.count("Duration exceeded for program_state_change_condition met"), 1);
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine.front()->createTime, t0 + 5 * kMinute);
    EXPECT_FALSE(engine.front()->triggered);
    EXPECT_TRUE(handler.pending().empty()); // lapsed at the end of the 5:00 tick

    // While the record lives, no second one is added.
    handler.CheckDurationAndAddConditionMet(engine, t0 + 6 * kMinute, condition, {"nginx", 10});
    handler.CheckDurationAndAddConditionMet(engine, t0 + 12 * kMinute, condition, {"nginx", 10});
    EXPECT_EQ(engine.size(), 1u);
}

TEST(ProgramStateDuration, AMissedTickRestartsTheCount)
{
    ProcessStateConditionHandler handler;
    auto condition = processCondition("d", "EXIST", {"nginx"});
    condition->m_StateChangeConditions[0]->duration = 5;
    ConditionMetList engine;
    const std::int64_t t0 = 1700000000LL * kSecond;
    std::int64_t addedAt = -1;
    for (int minute = 0; minute <= 9; ++minute) {
        const std::int64_t now = t0 + minute * kMinute;
        if (minute != 2) // the state was not seen at 2:00
            handler.CheckDurationAndAddConditionMet(engine, now, condition, {"nginx", 10});
        handler.NotifyConditionEvaluationTickEnded(now);
        if (addedAt < 0 && !engine.empty())
            addedAt = minute;
    }
    EXPECT_EQ(addedAt, 8); // counted again from 3:00

    // Duration 0: at the first tick, no pending record.
    ProcessStateConditionHandler plain;
    auto immediate = processCondition("i", "EXIST", {"nginx"});
    ConditionMetList list;
    plain.CheckDurationAndAddConditionMet(list, t0, immediate, {"nginx", 10});
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(plain.pending().empty());
}

namespace {

// ps output with the agent's own children and kernel threads.
QByteArray psListing(const std::vector<std::pair<int, std::string>>& processes)
{
    const int self = static_cast<int>(::getpid());
    std::string text = "    1     0 /sbin/init splash\n"
                       "    2     0 [kthreadd]\n"
                       "   15     2 [kworker/0:1-events]\n";
    text += std::to_string(900000) + " " + std::to_string(self) + " /bin/bash child-of-agent\n";
    text += "  4242 " + std::to_string(self) + " ps -eo pid,ppid,command --no-header\n";
    for (const auto& [pid, command] : processes)
        text += "  " + std::to_string(pid) + "     1 " + command + "\n";
    text += "garbage line\n\n";
    return QByteArray::fromStdString(text);
}

class ProcessHandler : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scoped{clock};
    ScopedFakeCommands fake;
    std::int64_t now() const { return nowNs(); }
    void answer(const QByteArray& listing) { fake->onProgram("ps", FakeAnswer::output(listing)); }
    int psRuns() const { return static_cast<int>(fake->callsOf("ps").size()); }
};

} // namespace

TEST(ProcessListing, ParsesNamesAndSkipsTheAgentsChildren)
{
    const ProcessList list = ProcessStateConditionHandler::ParseProcesses(
        psListing({{300, "/usr/sbin/sshd -D"}, {200, "nginx: worker process"}}).toStdString(),
        static_cast<int>(::getpid()), 4242);
    const ProcessList expected = {{"init", 1}, {"[kthreadd]", 2}, {"0:1-events]", 15}, {"nginx:", 200}, {"sshd", 300}};
    EXPECT_EQ(list, expected);
}

TEST_F(ProcessHandler, ListingIsCachedForTenSeconds)
{
    answer(psListing({{300, "/usr/sbin/sshd -D"}}));
    ProcessStateConditionHandler handler;
    const auto condition = processCondition("e", "EXIST", {"sshd"});
    EXPECT_TRUE(handler.CheckStateExists(condition));
    clock->advance(3s);
    EXPECT_TRUE(handler.CheckStateExists(condition));
    EXPECT_EQ(psRuns(), 1);
    ASSERT_FALSE(fake->callsOf("ps").empty());
    EXPECT_EQ(fake->callsOf("ps")[0].arguments, (QStringList{"-eo", "pid,ppid,command", "--no-header"}));
    clock->advance(10s);
    EXPECT_TRUE(handler.CheckStateExists(condition));
    EXPECT_EQ(psRuns(), 2);
}

TEST_F(ProcessHandler, StartedStoppedExistAndNotExist)
{
    answer(psListing({{300, "/usr/sbin/sshd -D"}}));
    ProcessStateConditionHandler handler;
    const auto started = processCondition("s", "STARTED", {"nginx"});
    const auto exist = processCondition("e", "EXIST", {"ssh*"});
    const auto notExist = processCondition("n", "NOTEXIST", {"foo"});
    ConditionMetList engine;

    // The first listing shows no change.
    handler.CheckAndGenerateMetOneIfNeeded(now(), started, engine);
    EXPECT_TRUE(engine.empty());

    handler.CheckAndGenerateMetOneIfNeeded(now(), exist, engine);
    handler.CheckAndGenerateMetOneIfNeeded(now(), notExist, engine);
    ASSERT_EQ(engine.size(), 2u);
    EXPECT_EQ(engine.front()->programName, L"sshd");
    EXPECT_EQ(engine.back()->programName, L"foo");
    const QJsonObject existJob = handler.GenerateJobContent(now(), exist, engine.front());
    EXPECT_EQ(existJob["message"].toString(), "Process: 'sshd' EXIST");
    EXPECT_EQ(dump(existJob["data"].toObject()),
              R"({"message":{"code":"agent_cond_proc_exists","params":{"process_name":"sshd","process_state":"exists"}}})");
    EXPECT_EQ(existJob["jobStatus"].toString(), "TRIGGERED");
    EXPECT_EQ(existJob["jobUid"].toString().toStdString(), engine.front()->jobUid);
    EXPECT_FALSE(existJob.contains("jobResult"));
    const QJsonObject notJob = handler.GenerateJobContent(now(), notExist, engine.back());
    EXPECT_EQ(notJob["message"].toString(), "Process: 'foo' NOTEXIST");
    EXPECT_EQ(notJob["data"].toObject()["message"].toObject()["params"].toObject()["process_state"].toString(),
              "does not exist");

    // Two new nginx processes: one record, for the lower id.
    answer(psListing({{300, "/usr/sbin/sshd -D"}, {520, "nginx: worker process"}, {510, "/usr/sbin/nginx -g x"}}));
    clock->advance(10s);
    const auto startedNginx = processCondition("s2", "STARTED", {"nginx*"});
    engine.clear();
    handler.CheckAndGenerateMetOneIfNeeded(now(), startedNginx, engine);
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine.front()->programName, L"nginx");
    EXPECT_EQ(handler.reported(), (ProcessList{{"nginx", 510}}));
    const QJsonObject startedJob = handler.GenerateJobContent(now(), startedNginx, engine.front());
    EXPECT_EQ(startedJob["message"].toString(), "Process: 'nginx' is STARTED");

    // A restart under a new id shows as stopped and started.
    answer(psListing({{300, "/usr/sbin/sshd -D"}, {520, "nginx: worker process"}, {610, "/usr/sbin/nginx -g x"}}));
    clock->advance(10s);
    const auto stopped = processCondition("st", "STOPPED", {"nginx"});
    const auto startedAgain = processCondition("sa", "STARTED", {"nginx"});
    ConditionMetList second;
    handler.CheckAndGenerateMetOneIfNeeded(now(), stopped, second);
    handler.CheckAndGenerateMetOneIfNeeded(now(), startedAgain, second);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second.front()->condition->m_data.configUid(), "st");
    EXPECT_EQ(second.back()->condition->m_data.configUid(), "sa");
}

TEST_F(ProcessHandler, StoppedWithAllPatterns)
{
    ProcessStateConditionHandler handler;
    const auto both = std::make_shared<Condition>(
        "ab", json{{"conditionUid", kProcessUid},
                   {"conditionName", "ab"},
                   {"enabled", true},
                   {"parameters", {{"include", {"a", "b"}}, {"state", "STOPPED"}, {"match", "ALL"}}}});
    ASSERT_TRUE(both->m_data.matchAll());
    const auto any = processCondition("any", "STOPPED", {"a", "b"});
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> running;
        bool all;
        bool anyOf;
    };
    const std::vector<Case> cases = {
        {"neither runs", {}, true, true},
        {"a runs", {{50, "/bin/a"}}, false, true},
        {"both run", {{50, "/bin/a"}, {51, "/bin/b"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(psListing(c.running));
        clock->advance(11s);
        EXPECT_EQ(handler.CheckStateExists(both), c.all);
        EXPECT_EQ(handler.CheckStateExists(any), c.anyOf);
    }
}

TEST_F(ProcessHandler, AnUnusableListingChangesNothing)
{
    const std::vector<std::pair<const char*, FakeAnswer>> failures = {
        {"fails to start", FakeAnswer::startFailure()},
        {"times out", FakeAnswer::timeout()},
        {"exits non-zero", FakeAnswer::exit(1, "  300 1 /usr/sbin/sshd\n")},
        {"lists nothing", FakeAnswer::output("")},
    };
    for (const auto& [name, failure] : failures) {
        SCOPED_TRACE(name);
        ProcessStateConditionHandler handler;
        const auto notExist = processCondition("n", "NOTEXIST", {"sshd"});
        const auto stopped = processCondition("s", "STOPPED", {"sshd"});
        ConditionMetList engine;
        // Without any usable listing nothing is met.
        fake->onProgram("ps", failure);
        handler.CheckAndGenerateMetOneIfNeeded(now(), notExist, engine);
        EXPECT_TRUE(engine.empty());
        EXPECT_FALSE(handler.CheckStateExists(notExist));

        // A good listing, then a failing one: the process is not reported stopped.
        answer(psListing({{300, "/usr/sbin/sshd -D"}}));
        clock->advance(11s);
        handler.CheckAndGenerateMetOneIfNeeded(now(), stopped, engine);
        fake->onProgram("ps", failure);
        clock->advance(11s);
        handler.CheckAndGenerateMetOneIfNeeded(now(), stopped, engine);
        handler.CheckAndGenerateMetOneIfNeeded(now(), notExist, engine);
        EXPECT_TRUE(engine.empty());
        EXPECT_FALSE(handler.CheckStateExists(notExist)); // sshd is still known to run
    }
}

TEST_F(ProcessHandler, MaintenanceModeForgetsTheListings)
{
    answer(psListing({{300, "/usr/sbin/sshd -D"}}));
    ProcessStateConditionHandler handler;
    const auto started = processCondition("s", "STARTED", {"nginx"});
    ConditionMetList engine;
    handler.CheckAndGenerateMetOneIfNeeded(now(), started, engine);
    handler.EvaluateMaintenanceMode();
    answer(psListing({{300, "/usr/sbin/sshd -D"}, {400, "/usr/sbin/nginx"}}));
    handler.CheckAndGenerateMetOneIfNeeded(now(), started, engine);
    EXPECT_TRUE(engine.empty()); // the first listing after it shows no change
}
