// A condition's remedy and the word that it ran: a closed-loop script-result
// condition finds a fault, its action set runs on the scripting worker and
// removes it, and the scripting worker hands the finished action set back to
// the alerting worker (the action-set job sink). Only then does the
// condition, which waits for its remedy, evaluate again: it finds the fault
// gone and is reset.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>

namespace Corvanta::Test::WholeAgent {
namespace {

const char kScriptResult[] = "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d";
const char kKey[] = "wa-remedied-fault";

QJsonObject script(const char* name, const std::string& code)
{
    return QJsonObject{{"name", name}, {"contentId", 1}, {"language", "sh"},
                       {"code", QString::fromLatin1(QByteArray::fromStdString(code).toBase64())},
                       {"architecture", QJsonArray{"64"}}, {"operatingSystems", QJsonArray{"LINUX"}}};
}

const Preparation prepare("remedied script condition", [](Setup& s) {
    s.root.write("wa-fault", "present\n");
    const std::string fault = s.root.file("wa-fault");
    s.document("/ws/agent/scripting/scripts/7705",
               script("Fault check", "if [ -e '" + fault + "' ]; then echo 'fault present'; else echo 'fault gone'; fi\n"));
    s.document("/ws/agent/scripting/scripts/7706",
               script("Remove fault", "rm -f '" + fault + "' && echo 'the fault is removed'\n"));
    const QJsonObject parameters{{"script", QJsonObject{{"scriptId", 7705}, {"scriptName", "Fault check"}}},
                                 {"result", QJsonObject{{"code", 0}, {"condition", "EQ"}}},
                                 {"output", QJsonObject{{"pattern", "fault present"}, {"location", "CONTAINS"}}}};
    s.condition(kKey, QJsonObject{{"conditionUid", kScriptResult},
                                  {"conditionName", "Fault"},
                                  {"enabled", true},
                                  {"resetThreshold", 86400},
                                  // Closed loop: reset a second after the fault is no longer found.
                                  {"resetIfNotPresentSeconds", 1},
                                  {"parameters", parameters},
                                  {"scripts", QJsonArray{QJsonObject{{"scriptId", 7706}, {"scriptName", "Remove fault"}}}}});
});

TEST(WholeAgent, AConditionsRemedyRunsAndItsCompletionLetsTheConditionReset)
{
    Agent& agent = Agent::get();
    const auto withStatus = [&](const char* status) {
        for (const QJsonObject& job : agent.conditionJobs(kKey))
            if (job.value("jobStatus").toString() == QLatin1String(status))
                return job;
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !withStatus("TRIGGERED").isEmpty(); }, 120000)) << agent.log();

    // The remedy ran on the scripting worker.
    const auto remedy = [&] {
        for (const QJsonObject& job : agent.jobsOfType("CONDITION_ACTIONSET"))
            for (const QJsonObject& report : agent.jobReports(job.value("jobUid").toString()))
                if (QJsonDocument(report).toJson().contains("the fault is removed"))
                    return job;
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !remedy().isEmpty(); }, 60000)) << agent.log();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(agent.root().file("wa-fault"))));

    // Told that its remedy completed, the condition evaluates again at its
    // next run (a minute on), finds the fault gone and is reset; without
    // that word it would wait for the remedy for ever.
    ASSERT_TRUE(waitFor([&] { return !withStatus("RESET").isEmpty(); }, 150000)) << agent.log();
    EXPECT_EQ(withStatus("TRIGGERED").value("jobUid"), withStatus("RESET").value("jobUid"))
        << QJsonDocument(withStatus("RESET")).toJson().toStdString();
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
