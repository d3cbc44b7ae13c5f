// The alerting worker with the data of the other workers: a stopped daemon
// of the monitoring worker's latest snapshot raises "System Daemon: ...",
// and a compound condition matches through its daemon, installed-software
// (include and exclude, from the monitoring worker's inventory) and
// custom-field (the custom-fields worker's values) sub-conditions. A
// compound whose sub-conditions all fail stays quiet. The daemon condition's
// action set runs on the scripting worker, and the last-patch condition
// reads the OS patch worker's history.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace Corvanta::Test::WholeAgent {
namespace {

const char kDaemonState[] = "43149a01-8f9f-4ffe-a652-12328002ef15";
const char kCompound[] = "2633d2a1-49c5-4a82-bfce-30d626bf9bb3";
const char kSoftware[] = "e3745938-a9c2-472c-a5a5-afa229624120";
const char kCustomFields[] = "36bcfc38-519d-4efb-9995-35cf4848f268";

QJsonObject condition(const char* type, const char* name, const QJsonObject& parameters)
{
    return QJsonObject{{"conditionUid", type}, {"conditionName", name}, {"enabled", true},
                       {"resetThreshold", 86400}, {"parameters", parameters}};
}

QJsonObject daemon(const char* state, const char* pattern)
{
    return condition(kDaemonState, "Acme agent", QJsonObject{{"state", state}, {"include", QJsonArray{pattern}},
                                                             {"duration", 0}});
}

QJsonObject fieldIs(const char* value)
{
    return condition(kCustomFields, "Colour",
                     QJsonObject{{"matchAll", QJsonArray{QJsonObject{{"attributeId", 17}, {"operator", "EQUALS"},
                                                                     {"attributeValue", value}}}}});
}

QJsonObject compound(const char* name, const char* match, const QJsonArray& parts)
{
    return condition(kCompound, name, QJsonObject{{"match", match}, {"conditions", parts}});
}

const Preparation prepare("daemon and compound conditions", [](Setup& s) {
    s.services(QJsonArray{QJsonObject{{"name", "cron"}, {"running", true}},
                          QJsonObject{{"name", "acme-agent"}, {"running", false}}});
    s.customFields(QJsonArray{QJsonObject{{"attributeId", 17}, {"attributeName", "colour"}, {"value", "blue"}}});
    // Its action set runs on the scripting worker.
    QJsonObject stopped = daemon("STOPPED", "acme-agent*");
    stopped.insert("scripts", QJsonArray{QJsonObject{{"scriptId", 7703}, {"scriptName", "Remedy"}}});
    s.condition("wa-daemon-stopped", stopped);
    const QByteArray remedy = "echo \"remedy ran for the stopped daemon\"\n";
    s.document("/ws/agent/scripting/scripts/7703",
               QJsonObject{{"name", "Remedy"}, {"contentId", 1}, {"language", "sh"},
                           {"code", QString::fromLatin1(remedy.toBase64())}, {"architecture", QJsonArray{"64"}},
                           {"operatingSystems", QJsonArray{"LINUX"}}});
    // The OS patch worker knows of no patch installed (it has no history).
    s.condition("wa-last-patch",
                condition("2bf6e786-ac1b-441b-9bc1-867a0288107f", "Last OS patch",
                          QJsonObject{{"patchType", "OS"}, {"threshold", 30}}));
    s.condition("wa-compound-all",
         compound("Acme machine", "ALL",
                  QJsonArray{QJsonObject{{"daemon", daemon("STOPPED", "acme-agent*")}},
                             QJsonObject{{"has-bash", condition(kSoftware, "bash", QJsonObject{{"include", QJsonArray{"BASH"}}})}},
                             QJsonObject{{"no-acme", condition(kSoftware, "acme", QJsonObject{{"exclude", QJsonArray{"acme-tools-*"}}})}},
                             QJsonObject{{"blue", fieldIs("blue")}}}));
    s.condition("wa-compound-none",
         compound("Never", "ANY",
                  QJsonArray{QJsonObject{{"daemon", daemon("STOPPED", "cron*")}},
                             QJsonObject{{"acme", condition(kSoftware, "acme", QJsonObject{{"include", QJsonArray{"acme-tools-*"}}})}},
                             QJsonObject{{"bash-gone", condition(kSoftware, "bash", QJsonObject{{"exclude", QJsonArray{"bash"}}})}},
                             QJsonObject{{"green", fieldIs("green")}}}));
});

QJsonObject triggered(Agent& agent, const char* key)
{
    for (const QJsonObject& job : agent.conditionJobs(key))
        if (job.value("jobStatus").toString() == "TRIGGERED")
            return job;
    return QJsonObject();
}

TEST(WholeAgent, AStoppedDaemonAndACompoundOfOtherWorkersDataRaiseAlerts)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(waitFor([&] { return !triggered(agent, "wa-daemon-stopped").isEmpty(); }, 120000)) << agent.log();
    const QJsonObject daemonJob = triggered(agent, "wa-daemon-stopped");
    EXPECT_TRUE(daemonJob.value("message").toString().startsWith("System Daemon: 'acme-agent*' is stopped at '"))
        << QJsonDocument(daemonJob).toJson().toStdString();
    EXPECT_EQ(daemonJob.value("sourceUid").toString(), kDaemonState);

    // The condition's action set went to the scripting worker, which ran it.
    const auto remedy = [&] {
        for (const QJsonObject& job : agent.jobsOfType("CONDITION_ACTIONSET"))
            if (job.value("jobStatus").toString() == "COMPLETED")
                return job;
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !remedy().isEmpty(); }, 60000)) << agent.log();
    EXPECT_EQ(remedy().value("jobResult").toString(), "SUCCESS") << QJsonDocument(remedy()).toJson().toStdString();
    bool remedyOutput = false;
    for (const QJsonObject& action : agent.jobReports(remedy().value("jobUid").toString()))
        remedyOutput |= QJsonDocument(action).toJson().contains("remedy ran for the stopped daemon");
    EXPECT_TRUE(remedyOutput);

    ASSERT_TRUE(waitFor([&] { return !triggered(agent, "wa-compound-all").isEmpty(); }, 60000)) << agent.log();
    EXPECT_EQ(triggered(agent, "wa-compound-all").value("sourceUid").toString(), kCompound);
    ASSERT_TRUE(waitFor([&] { return !triggered(agent, "wa-last-patch").isEmpty(); }, 60000)) << agent.log();
    EXPECT_TRUE(triggered(agent, "wa-last-patch").value("message").toString().contains(
        "No OS patch installed in last 30 day(s)"))
        << QJsonDocument(triggered(agent, "wa-last-patch")).toJson().toStdString();

    // Evaluated in the same passes: none of its sub-conditions holds.
    EXPECT_TRUE(agent.conditionJobs("wa-compound-none").isEmpty())
        << QJsonDocument(agent.conditionJobs("wa-compound-none").first()).toJson().toStdString();
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
