// A condition script that runs as another account: the alerting worker takes
// the server's credential for it, the way a scripting job does, and the
// script runs as that account.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace Corvanta::Test::WholeAgent {
namespace {

const char kScriptResult[] = "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d";

const Preparation prepare("condition script as another account", [](Setup& s) {
    s.server.control("POST", "/control/credential",
                     QJsonObject{{"credentialId", "wa-credential"}, {"username", "nobody"}, {"password", "unused"},
                                 {"domain", ""}});
    const QByteArray script = "echo \"runs as $(id -un)\"\n";
    s.document("/ws/agent/scripting/scripts/7702",
               QJsonObject{{"name", "Who runs"}, {"contentId", 1}, {"language", "sh"},
                           {"code", QString::fromLatin1(script.toBase64())}, {"architecture", QJsonArray{"64"}},
                           {"operatingSystems", QJsonArray{"LINUX"}}});
    const QJsonObject parameters{
        {"script", QJsonObject{{"scriptId", 7702}, {"scriptName", "Who runs"},
                               {"parameters", QJsonObject{{"runAs", "wa-credential"}}}}},
        {"result", QJsonObject{{"code", 0}, {"condition", "EQ"}}},
        {"output", QJsonObject{{"pattern", "runs as nobody"}, {"location", "CONTAINS"}}},
        {"IncludeScriptOutput", true}};
    s.condition("wa-script-as-nobody", QJsonObject{{"conditionUid", kScriptResult},
                                                   {"conditionName", "Runs as nobody"},
                                                   {"enabled", true},
                                                   {"resetThreshold", 86400},
                                                   {"parameters", parameters}});
});

TEST(WholeAgent, AConditionScriptRunsAsTheCredentialsAccount)
{
    Agent& agent = Agent::get();
    const auto triggered = [&] {
        for (const QJsonObject& job : agent.conditionJobs("wa-script-as-nobody"))
            if (job.value("jobStatus").toString() == "TRIGGERED")
                return job;
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !triggered().isEmpty(); }, 120000)) << agent.log();
    EXPECT_TRUE(QJsonDocument(triggered()).toJson().contains("runs as nobody"))
        << QJsonDocument(triggered()).toJson().toStdString();
    EXPECT_FALSE(requestsUnder(agent.server(), "/ws/agent/credential", 0, "POST").isEmpty())
        << "the credential came from the server";
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
