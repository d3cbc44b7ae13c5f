// The scripting worker learns the distribution from the monitoring worker
// (which reads /etc/os-release): a built-in patch action runs its Debian
// script, here with apt stood in, and its output reaches the server.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace Corvanta::Test::WholeAgent {
namespace {

const char kListSecurityPatches[] = "b8ad0990-8dcb-4db2-aea8-622577154e49";

const Preparation prepare("built-in patch action", [](Setup& s) {
    s.standin("apt", QJsonArray{"update"}, "");
    s.standin("apt", QJsonArray{"list", "-u"},
              "openssl/bookworm-security 3.0.15-1~deb12u1 amd64 [upgradable from: 3.0.11-1~deb12u2]\n"
              "tzdata/bookworm-updates 2024b-0+deb12u1 all [upgradable from: 2024a-0+deb12u1]\n");
    s.standin("uuidgen", QJsonValue(), "5b1c2a56-9d7e-5b8a-a1c4-6e2f0d9b7c13\n");
});

TEST(WholeAgent, ABuiltInPatchActionRunsTheDebianScript)
{
    Agent& agent = Agent::get();
    const QJsonObject action{{"actionUid", kListSecurityPatches}, {"actionName", "List security patches"},
                             {"actionParams", QJsonObject()}};
    agent.pushActionSetJobs(QJsonArray{QJsonObject{
        {"jobUid", "wa-patch-list"}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"}, {"nodeId", agent.node()},
        {"createTime", "2024-05-01T10:00:00Z"},
        {"content", QJsonObject{{"actionsetScheduleName", "Patches"}, {"enabled", true}, {"actions", QJsonArray{action}}}}}});

    const auto completed = [&](const char* type) {
        for (const QJsonObject& r : agent.jobReports("wa-patch-list"))
            if (r.value("jobType").toString() == type && r.value("jobStatus").toString() == "COMPLETED")
                return r;
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !completed("ACTIONSET").isEmpty(); }, 90000)) << agent.log();
    EXPECT_EQ(completed("ACTIONSET").value("jobResult").toString(), "SUCCESS");
    const QJsonObject ran = completed("ACTION");
    ASSERT_FALSE(ran.isEmpty()) << agent.log();
    EXPECT_EQ(ran.value("jobResult").toString(), "SUCCESS");
    const QString output =
        ran.value("data").toObject().value("message").toObject().value("params").toObject().value("output").toString();
    EXPECT_TRUE(output.contains(R"("name":"openssl 3.0.15-1~deb12u1")")) << output.toStdString();
    EXPECT_TRUE(output.contains(R"("source":"bookworm-security")")) << output.toStdString();
    EXPECT_FALSE(output.contains("tzdata")) << "only security updates are listed";
    EXPECT_FALSE(agent.logged("This action is not supported by this OS"));
    EXPECT_FALSE(agent.logged("Linux Distrubution is UNRECOGNIZED")) << agent.log();

    QStringList aptCalls;
    for (const QJsonValue& c : agent.standinCalls("apt"))
        aptCalls << c.toObject().value("args").toVariant().toStringList().join(' ');
    EXPECT_TRUE(aptCalls.contains("update")) << aptCalls.join('|').toStdString();
    EXPECT_TRUE(aptCalls.contains("list -u")) << aptCalls.join('|').toStdString();
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
