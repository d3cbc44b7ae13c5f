// The condition kinds that are not performance thresholds: pending reboot,
// system uptime, FileVault, custom fields, last patch, battery and compound
// conditions, each against fixtures of what it reads.

#include "evaluation_fixture.h"

#include "agentlib/policy/conditions/PolicySettings.h"
#include "qt-shared/platform_seams.h"
#include "qt-svclib/policy/conditions/compoundconditions/i_condition_evaluation_host.h"
#include "support/log_capture.h"
#include "support/scoped_root.h"

#include <gmock/gmock.h>

#include <QDir>
#include <QFile>

using namespace Corvanta::Test;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

const char* const PendingReboot = "0ef5238c-0bb5-4bb9-9656-fbc467c70d47";
const char* const Uptime = "7f19f7b2-b2ff-42fb-8a8a-7e0c1fb67ff1";
const char* const FileVault = "e1994b02-886b-466f-9f42-180809c66b63";
const char* const CustomFields = "36bcfc38-519d-4efb-9995-35cf4848f268";
const char* const LastPatch = "2bf6e786-ac1b-441b-9bc1-867a0288107f";
const char* const Battery = "6a626396-d869-43d9-b813-e21422f6bbea";
const char* const Compound = "2633d2a1-49c5-4a82-bfce-30d626bf9bb3";
const qint64 OldStart = 1699999000123;

QJsonObject duration(int n, const char* type) { return {{"duration", n}, {"durationType", type}}; }

class PendingRebootTest : public EvaluationTest {
protected:
    PendingRebootTest()
    {
        sources.rebootPending = [this] { return pending; };
        sources.usersIdleTime = [this] { return users; };
    }
    // The flag file in the temporary root, made now (its status-change
    // time is the real time); the manual clock is put `age` after it.
    void flagAged(std::chrono::seconds age)
    {
        const QString dir = QString::fromStdString(root.path()) + "/var/run";
        QDir().mkpath(dir);
        QFile flag(dir + "/reboot-required");
        ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
        flag.close();
        clock->setWall(std::chrono::system_clock::now() + age);
    }
    QJsonObject trigger(const QString& key) const
    {
        const QJsonArray t = triggers(key);
        return t.isEmpty() ? QJsonObject() : t.last().toObject();
    }

    ScopedRoot root;
    bool pending = true;
    QMap<QString, int> users;
};

} // namespace

TEST_F(PendingRebootTest, DetectedWithoutParametersThroughTheFlagFile)
{
    // The machine's own check: on this platform the flag file in the root.
    sources.rebootPending = nullptr;
    Corvanta::Common::detail::resetRebootLatch();
    configure({{"k", condition(PendingReboot, {}, {{"displayName", "Reboot me"}})}});
    pass();
    EXPECT_TRUE(triggers("k").isEmpty()); // no flag: nothing pending

    flagAged(std::chrono::seconds(0));
    pass();
    Corvanta::Common::detail::resetRebootLatch();
    const QJsonObject t = trigger("k");
    EXPECT_EQ(t.value("loc_code"), "agent_cond_pending_reboot_detected");
    EXPECT_EQ(t.value("name"), "A pending reboot has been detected.");
    EXPECT_EQ(t.value("conditionName"), "Reboot me");
    EXPECT_EQ(t.value("custom"), true);
    EXPECT_EQ(t.value("data").toObject(),
              (QJsonObject{{"message", QJsonObject{{"code", "agent_cond_pending_reboot_detected"}, {"params", QJsonObject{}}}}}));
    EXPECT_EQ(t.value("start_ts").toDouble(), double(nowMs()));
    EXPECT_EQ(entry("k").value("start_ts").toDouble(), double(nowMs()));
}

TEST_F(PendingRebootTest, PendingDuration)
{
    QJsonObject p{{"pendingRebootDuration", duration(2, "Hours")}};
    flagAged(std::chrono::hours(3));
    configure({{"k", condition(PendingReboot, p)}});
    pass();
    const QJsonObject t = trigger("k");
    EXPECT_EQ(t.value("loc_code"), "agent_cond_pending_reboot_with_pending_duration");
    EXPECT_EQ(t.value("num_of_minutes"), "120");
    EXPECT_EQ(t.value("conditionName"), "cond");
    EXPECT_THAT(t.value("name").toString().toStdString(),
                EndsWith("detected. The reboot has been pending for 120 minutes."));
    EXPECT_EQ(t.value("data").toObject().value("message").toObject().value("params").toObject(),
              (QJsonObject{{"num_of_minutes", "120"}}));

    // Pending for one hour only: not yet.
    flagAged(std::chrono::hours(1));
    configure({{"k", condition(PendingReboot, p)}});
    pass();
    EXPECT_TRUE(triggers("k").isEmpty());
    EXPECT_FALSE(entry("k").contains("start_ts"));
}

TEST_F(PendingRebootTest, UserIdleDuration)
{
    const QJsonObject p{{"userIdleDuration", duration(30, "Minutes")}};
    configure({{"k", condition(PendingReboot, p)}});
    pass(); // nobody logged on
    EXPECT_EQ(trigger("k").value("loc_code"), "agent_cond_pending_reboot_with_idle_duration_no_users");
    EXPECT_THAT(trigger("k").value("name").toString().toStdString(), EndsWith(" There are no logged in users."));
    EXPECT_FALSE(trigger("k").contains("idle_minutes"));

    users = {{"bob", 600}, {"alice", 3600}}; // bob was active 10 minutes ago
    configure({{"k", condition(PendingReboot, p)}});
    pass();
    EXPECT_TRUE(triggers("k").isEmpty());

    users = {{"bob", 2000}, {"alice", 3600}};
    configure({{"k", condition(PendingReboot, p)}});
    pass();
    const QJsonObject t = trigger("k");
    EXPECT_EQ(t.value("loc_code"), "agent_cond_pending_reboot_with_idle_duration");
    EXPECT_EQ(t.value("idle_minutes"), "30");
    EXPECT_EQ(t.value("user_list"), "alice : 60, bob : 33");
    EXPECT_EQ(t.value("name"), "A pending reboot has been detected. All logged in users have been idle for longer than "
                               "30 minutes. Current logged in user(s) with idle time in minutes: alice : 60, bob : 33.");
    EXPECT_EQ(t.value("data").toObject().value("message").toObject().value("params").toObject(),
              (QJsonObject{{"user_list", "alice : 60, bob : 33"}}));

    // Both durations, nobody logged on.
    flagAged(std::chrono::hours(25));
    users.clear();
    configure({{"k", condition(PendingReboot, QJsonObject{{"pendingRebootDuration", duration(1, "Days")},
                                                           {"userIdleDuration", duration(1, "Hours")}})}});
    pass();
    EXPECT_EQ(trigger("k").value("loc_code"), "agent_cond_pending_reboot_all_no_users");
    EXPECT_EQ(trigger("k").value("num_of_minutes"), "1440");
}

TEST_F(PendingRebootTest, AlreadyRaised)
{
    const QJsonObject raised{{"start_ts", double(OldStart)}, {"triggerInfo", QJsonArray{QJsonObject{{"name", "x"}}}}};
    // No longer pending: reset at once.
    pending = false;
    configure({{"k", condition(PendingReboot, {}, raised)}});
    pass();
    EXPECT_EQ(entry("k").value("reset_ts").toDouble(), double(nowMs()));
    EXPECT_FALSE(entry("k").contains("start_ts"));
    EXPECT_FALSE(entry("k").contains("triggerInfo"));

    // Still pending: stays met, no second trigger.
    pending = true;
    configure({{"k", condition(PendingReboot, {}, raised)}});
    pass();
    EXPECT_EQ(entry("k").value("start_ts").toDouble(), double(OldStart));
    EXPECT_EQ(triggers("k").size(), 1);

    // With an idle duration and a delay of 1 s: a user came back.
    QJsonObject idleRaised = raised;
    idleRaised.insert("resetIfNotPresentSeconds", 1);
    const QJsonObject p{{"userIdleDuration", duration(30, "Minutes")}};
    users = {{"alice", 10}};
    configure({{"k", condition(PendingReboot, p, idleRaised)}});
    pass();
    EXPECT_FALSE(entry("k").contains("start_ts"));
    EXPECT_TRUE(entry("k").contains("reset_ts"));

    users = {{"alice", 3600}}; // still away
    configure({{"k", condition(PendingReboot, p, idleRaised)}});
    pass();
    EXPECT_EQ(entry("k").value("start_ts").toDouble(), double(OldStart));
}

namespace {

class OtherKindsTest : public EvaluationTest {
protected:
    void bootDaysAgo(double days)
    {
        monitoring->info.set("os", QJsonObject{{"lastBootTime", double(clock->nowMs()) - days * 86400000.0}});
    }
};

} // namespace

TEST_F(OtherKindsTest, Uptime)
{
    bootDaysAgo(31);
    configure({{"k", condition(Uptime, QJsonObject{{"threshold", 30}})}});
    pass();
    EXPECT_EQ(entry("k").value("parameters").toObject(),
              (QJsonObject{{"threshold", 30}, {"unit", "UPTIME_DAYS"}, {"operator", "GT"}}));
    ASSERT_EQ(triggers("k").size(), 1);
    const QJsonObject t = triggers("k")[0].toObject();
    EXPECT_EQ(t.value("reboot_days"), "30");
    EXPECT_EQ(t.value("loc_code"), "agent_cond_sys_uptime");
    EXPECT_EQ(t.value("custom"), true);
    EXPECT_EQ(t.value("reboot_date"), "2023-10-14T22:13:20Z");
    EXPECT_EQ(t.value("name"),
              "System has not rebooted for more than 30 days. Last reboot time: '2023-10-14T22:13:20Z'");
    EXPECT_FALSE(t.contains("start_ts")); // no delay: no per-trigger stamps
    EXPECT_TRUE(entry("k").contains("start_ts"));

    bootDaysAgo(29);
    configure({{"k", condition(Uptime, QJsonObject{{"threshold", 30}})}});
    pass();
    EXPECT_TRUE(triggers("k").isEmpty());
    EXPECT_FALSE(entry("k").contains("start_ts"));

    // No "os" data set, or a boot time that cannot be read: left untouched.
    for (const bool withOs : {false, true}) {
        if (withOs)
            monitoring->info.set("os", QJsonObject{{"lastBootTime", "not a date"}});
        else
            monitoring->info.remove("os");
        configure({{"k", condition(Uptime, QJsonObject{{"threshold", 30}}, {{"runEverySeconds", 60}})}});
        const QJsonObject before = entry("k");
        pass();
        EXPECT_EQ(entry("k"), before);
        EXPECT_TRUE(worker->isScheduleDue("k", entry("k")));
    }

    // With a reset delay the trigger keeps its own stamps.
    bootDaysAgo(40);
    configure({{"k", condition(Uptime, QJsonObject{{"threshold", 30}}, {{"resetIfNotPresentSeconds", 300}})}});
    pass();
    EXPECT_TRUE(entry("k").value("subTriggerConditions").toBool());
    EXPECT_EQ(triggers("k")[0].toObject().value("start_ts").toDouble(), double(nowMs()));
}

TEST_F(OtherKindsTest, FileVault)
{
    struct Case {
        QJsonValue on;
        bool target;
        bool met;
        const char* loc;
    };
    const Case cases[] = {{true, true, true, "agent_cond_filevault_enabled"},
                          {false, false, true, "agent_cond_filevault_disabled"},
                          {true, false, false, ""},
                          {QJsonValue(), false, false, ""}}; // no FileVault state reported
    for (const Case& c : cases) {
        QJsonObject system{{"manufacturer", "x"}};
        if (!c.on.isUndefined())
            system.insert("fileVaultIsOn", c.on);
        monitoring->info.set("computerSystem", system);
        configure({{"k", condition(FileVault, QJsonObject{{"targetStatus", c.target}})}});
        pass();
        EXPECT_EQ(entry("k").contains("start_ts"), c.met) << c.loc;
        if (c.met) {
            ASSERT_EQ(triggers("k").size(), 1);
            EXPECT_EQ(triggers("k")[0].toObject().value("loc_code"), c.loc);
            EXPECT_EQ(triggers("k")[0].toObject().value("fileVaultIsOn"), c.on);
        }
    }
    monitoring->info.remove("computerSystem");
    configure({{"k", condition(FileVault, QJsonObject{{"targetStatus", false}}, {{"runEverySeconds", 60}})}});
    const QJsonObject before = entry("k");
    pass();
    EXPECT_EQ(entry("k"), before);
}

TEST_F(OtherKindsTest, CustomFields)
{
    LogCapture log;
    // No custom-fields worker: not met, said once.
    const QJsonObject p{{"field", "Owner"}, {"value", "ops"}};
    configure({{"k", condition(CustomFields, p, {{"start_ts", double(OldStart)}, {"resetIfNotPresentSeconds", 1}})}});
    pass();
    pass();
    EXPECT_TRUE(entry("k").contains("reset_ts"));
    const std::string text = log.text();
    const std::string line = "No custom fields worker: custom fields condition k is not met";
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find(line), std::string::npos);

    QJsonObject asked;
    sources.customFields = [&](const QJsonObject& parameters) -> std::optional<bool> {
        asked = parameters;
        return true;
    };
    QJsonObject unnamed = condition(CustomFields, p, {{"displayName", ""}});
    unnamed.insert("conditionName", "");
    configure({{"k", unnamed}, {"n", condition(CustomFields, p, {{"displayName", "Shown"}})}});
    pass();
    EXPECT_EQ(asked, p);
    ASSERT_EQ(triggers("k").size(), 1);
    EXPECT_EQ(triggers("k")[0].toObject().value("conditionName"), "Custom Fields");
    EXPECT_EQ(triggers("k")[0].toObject().value("loc_code"), "agent_customfields_matched");
    EXPECT_EQ(triggers("n")[0].toObject().value("conditionName"), "Shown");
    EXPECT_EQ(triggers("n")[0].toObject().value("name"), "Custom Fields condition was matched: cond");
}

TEST_F(OtherKindsTest, LastPatch)
{
    // No OS patch worker: never met.
    configure({{"k", condition(LastPatch, QJsonObject{{"patchType", "OS"}, {"threshold", 7}})}});
    pass();
    EXPECT_FALSE(entry("k").contains("start_ts"));

    // Installed 10 days ago; nothing within the last 7 days.
    const qint64 tenDaysAgo = clock->nowMs() / 1000 - 10 * 86400;
    const std::string installed =
        QDateTime::fromSecsSinceEpoch(tenDaysAgo, Qt::UTC).toString("yyyy-MM-ddTHH:mm:ssZ").toStdString();
    sources.osPatches = [&] {
        return std::optional<std::vector<Corvanta::Alerting::PatchRecord>>({{"kernel", "INSTALLED", installed}});
    };
    configure({{"k", condition(LastPatch, QJsonObject{{"patchType", "os"}, {"threshold", 7}})},
               {"sw", condition(LastPatch, QJsonObject{{"patchType", "SOFTWARE"}, {"threshold", 7}})},
               {"recent", condition(LastPatch, QJsonObject{{"patchType", "OS"}, {"threshold", 11}})}});
    pass();
    pass();
    ASSERT_EQ(triggers("k").size(), 1); // met twice, one entry
    EXPECT_EQ(triggers("k")[0].toObject(),
              (QJsonObject{{"threshold", 7},
                           {"name", "Last patch"},
                           {"loc_code", "agent_cond_os_last_patch"},
                           {"custom", true},
                           {"custom_params", QJsonArray{"name", "patchType", "threshold"}},
                           {"custom_message", "Last patch: No OS patch installed in last 7 day(s)"}}));
    EXPECT_FALSE(entry("sw").contains("start_ts"));
    EXPECT_FALSE(entry("recent").contains("start_ts"));

    // A new threshold adds an entry (the stored triggers survive the new configuration).
    worker->applyConditionConfig(QJsonDocument(QJsonObject{{"config", QJsonObject{{"k", condition(LastPatch, QJsonObject{{"patchType", "OS"}, {"threshold", "5"}})}}}}).toJson());
    pass();
    ASSERT_EQ(triggers("k").size(), 2);
    EXPECT_EQ(triggers("k")[1].toObject().value("custom_message"), "Last patch: No OS patch installed in last 5 day(s)");
}

TEST_F(OtherKindsTest, Battery)
{
    const auto info = [](const char* name, const char* present, const char* design = "5000", const char* max = "3500",
                         const char* cycles = "600") {
        return QJsonObject{{"name", name}, {"isPresent", present}, {"designCapacity", design}, {"maxCapacity", max},
                           {"cycleCount", cycles}};
    };
    const auto applied = [](const char* kind, const char* op, double threshold, const char* unit) {
        QJsonObject p = params(op, threshold, unit);
        p.insert("appliedCondition", kind);
        return p;
    };
    monitoring->info.set("battery", QJsonArray{info("BAT0", "true"), info("BAT1", "true", "4000", "1000", "900")});
    monitoring->perf.set("battery", QJsonArray{QJsonObject{{"name", "BAT0"}, {"currentCapacity", "15"}},
                                               QJsonObject{{"name", "BAT1"}, {"currentCapacity", "5"}}});
    configure({{"charge", condition(Battery, applied("BATTERY_CHARGE", "LT", 20, "PERCENT"))},
               {"cycles", condition(Battery, applied("BATTERY_CYCLES", "GT", 500, "CYCLES"))},
               {"capacity", condition(Battery, applied("BATTERY_CAPACITY", "LT", 80, "PERCENT"))},
               {"unknown", condition(Battery, applied("BATTERY_COLOUR", "LT", 80, "PERCENT"))}});
    for (int tick = 0; tick < 3; ++tick) {
        advance(1000);
        pass();
    }
    // The first battery is met: the second is not looked at; one entry per
    // battery however many ticks it stays met.
    ASSERT_EQ(triggers("charge").size(), 1);
    EXPECT_EQ(triggers("charge")[0].toObject(), (QJsonObject{{"name", "Battery charge"},
                                                             {"loc_code", "agent_cond_battery_charge_"},
                                                             {"percent", "15"},
                                                             {"unit_value", "15"},
                                                             {"battery_name", "BAT0"}}));
    ASSERT_EQ(triggers("cycles").size(), 1);
    EXPECT_EQ(triggers("cycles")[0].toObject().value("cycles"), "600");
    ASSERT_EQ(triggers("capacity").size(), 1);
    EXPECT_EQ(triggers("capacity")[0].toObject().value("percent"), "70");
    EXPECT_EQ(triggers("capacity")[0].toObject().value("max_capacity"), "3500");
    EXPECT_EQ(triggers("capacity")[0].toObject().value("design_capacity"), "5000");
    EXPECT_FALSE(entry("unknown").contains("start_ts"));

    // Design capacity 0, a battery not present, a charge missing from the
    // performance rows: nothing met.
    LogCapture log;
    monitoring->info.set("battery",
                         QJsonArray{info("BATX", "true", "0"), info("BAT1", "false"), info("BAT2", "true", "5000", "4500")});
    configure({{"capacity", condition(Battery, applied("BATTERY_CAPACITY", "LT", 80, "PERCENT"))},
               {"charge", condition(Battery, applied("BATTERY_CHARGE", "LT", 20, "PERCENT"))}});
    pass();
    EXPECT_THAT(log.text(), HasSubstr("Invalid battery capacity: inf"));
    EXPECT_FALSE(entry("capacity").contains("start_ts"));
    EXPECT_FALSE(entry("charge").contains("start_ts"));

    // No performance rows: a charge condition is skipped, the others are not.
    monitoring->perf.remove("battery");
    monitoring->info.set("battery", QJsonArray{info("BAT0", "true")});
    configure({{"charge", condition(Battery, applied("BATTERY_CHARGE", "LT", 20, "PERCENT"), {{"runEverySeconds", 60}})},
               {"cycles", condition(Battery, applied("BATTERY_CYCLES", "GT", 500, "CYCLES"))}});
    pass();
    EXPECT_TRUE(worker->isScheduleDue("charge", entry("charge")));
    EXPECT_FALSE(entry("charge").contains("triggerInfo"));
    EXPECT_TRUE(entry("cycles").contains("start_ts"));
}

namespace {

// State sub-conditions answer from a table; script sub-conditions report one
// triggered output each.
class FakeHost final : public IConditionEvaluationHost {
public:
    std::map<std::string, bool> states;
    bool scriptMatches = false;
    bool checkStateExists(const ConditionPtr& c) override { return states[c->m_data.configUid()]; }
    void AddCompoundConditionScriptsToRunner(const std::vector<ConditionPtr>&) override {}
    bool isCompoundScriptDone(const std::string&) override { return true; }
    bool isCompoundScriptStarted(const std::string&) override { return true; }
    void CheckCompoundConditionScriptResults(std::vector<Corvanta::Alerting::ConditionOutput>& outputs,
                                             const std::string& key) override
    {
        if (!scriptMatches || !outputs.empty())
            return;
        Corvanta::Alerting::ConditionOutput o;
        o.configUid = key;
        o.conditionUid = "c-" + key;
        o.message = "script " + key;
        o.localizedMessage.key = "agent_cond_script_result";
        o.localizedMessage.addParam("output_message", "disk nearly full");
        outputs.push_back(o);
    }
    void RemoveCompoundConditionScriptsFromRunner(const std::vector<ConditionPtr>&) override {}
};

QJsonObject processSub()
{
    return QJsonObject{{"conditionUid", "44ee32f7-403a-4583-a821-6ab0c9453cdd"},
                       {"conditionName", "proc"},
                       {"enabled", true},
                       {"parameters", QJsonObject{{"include", QJsonArray{"nginx"}}, {"state", "STARTED"}}}};
}

QJsonObject scriptSub()
{
    return QJsonObject{
        {"conditionUid", "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d"},
        {"conditionName", "script"},
        {"enabled", true},
        {"parameters", QJsonObject{{"script", QJsonObject{{"scriptId", "77"}, {"scriptName", "probe"}}},
                                   {"IncludeScriptOutput", true},
                                   {"result", QJsonObject{{"code", 0}, {"condition", "EQ"}}},
                                   {"output", QJsonObject{{"pattern", "x"}, {"location", "CONTAINS"}}}}}};
}

QJsonObject compound(const char* match, const QJsonArray& subs)
{
    return condition(Compound, QJsonObject{{"match", match}, {"conditions", subs}}, {{"displayName", "Shown name"}});
}

} // namespace

TEST_F(OtherKindsTest, Compound)
{
    FakeHost host;
    sources.compoundHost = [&] { return static_cast<IConditionEvaluationHost*>(&host); };
    host.states["p"] = true;
    configure({{"k", compound("ANY", QJsonArray{QJsonObject{{"p", processSub()}}})}});
    pass();
    ASSERT_EQ(triggers("k").size(), 1);
    QJsonObject t = triggers("k")[0].toObject();
    EXPECT_EQ(t.value("custom"), true);
    EXPECT_EQ(t.value("name"), "Compound condition was matched: Shown name");
    EXPECT_EQ(t.value("loc_code"), "agent_compound_condition_matched");
    EXPECT_EQ(t.value("conditionName"), "Shown name"); // a message parameter
    EXPECT_FALSE(t.contains("script_result_condition_outputs"));

    host.scriptMatches = true;
    configure({{"k", compound("ALL", QJsonArray{QJsonObject{{"p", processSub()}}, QJsonObject{{"s", scriptSub()}}})}});
    pass();
    ASSERT_EQ(triggers("k").size(), 1);
    t = triggers("k")[0].toObject();
    ASSERT_EQ(t.value("script_result_condition_outputs").toArray().size(), 1);
    const QJsonObject output = t.value("script_result_condition_outputs").toArray()[0].toObject();
    EXPECT_EQ(output.value("conditionConfigUid"), "s");
    EXPECT_EQ(output.value("conditionUid"), "c-s");
    EXPECT_EQ(output.value("scriptName"), "probe");
    EXPECT_THAT(output.value("outputMessage").toString().toStdString(), HasSubstr("disk nearly full"));

    // Not met: the stored triggers stay.
    host.states["p"] = false;
    configure({{"k", compound("ANY", QJsonArray{QJsonObject{{"p", processSub()}}})}});
    pass();
    EXPECT_FALSE(entry("k").contains("triggerInfo"));
    EXPECT_FALSE(entry("k").contains("start_ts"));

    // A compound the factory cannot build (nested too deep) is not met.
    QJsonObject deep = processSub();
    for (int i = 0; i < 20; ++i)
        deep = compound("ANY", QJsonArray{QJsonObject{{QString("n%1").arg(i), deep}}});
    deep.insert("start_ts", double(OldStart));
    deep.insert("resetIfNotPresentSeconds", 1);
    configure({{"deep", deep}});
    pass();
    EXPECT_TRUE(entry("deep").contains("reset_ts"));
    EXPECT_FALSE(entry("deep").contains("start_ts"));
}
