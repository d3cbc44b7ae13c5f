// Worker support types: the job record, the server-corrected time and the
// user switch of the script process.

#include "qt-svclib/workers/base/job_qt.h"
#include "qt-svclib/workers/base/q_scripting_process.h"
#include "qt-svclib/network/server_time.h"

#include "base/clock.h"
#include "logging/tracer.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <algorithm>
#include <grp.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

TEST(JobQtTest, CopiesAreIndependent)
{
    JobQt job(QJsonObject{{"jobUid", "u-1"}, {"jobStatus", "QUEUED"}});
    job.statusCodes["attempts"] = 2;
    JobQt copy = job;
    copy.json()["jobStatus"] = "RUNNING";
    copy.statusCodes["attempts"] = 3;
    copy.resultCodes["pid"] = 42;

    EXPECT_EQ(job.json().value("jobStatus").toString(), "QUEUED");
    EXPECT_EQ(job.statusCodes.at("attempts"), 2);
    EXPECT_TRUE(job.resultCodes.count("pid") == 0 && !job.resultCodes.empty());
    EXPECT_EQ(copy.json().value("jobUid").toString(), "u-1");
    JsonWrapper& wrapped = copy;
    EXPECT_EQ(wrapped.json().value("jobStatus").toString(), "RUNNING");
}

TEST(JobQtTest, StatusOperations)
{
    const auto tracer = makeTracer(__FILE__, __LINE__, "test");
    JobQt job(QJsonObject{{"jobUid", "u-2"}, {"jobStatus", "START_REQUESTED"}, {"jobResult", "SUCCESS"}});
    job.setStarted(tracer);
    EXPECT_EQ(job.status(), "STARTED");
    EXPECT_FALSE(job.json().contains("jobResult"));
    job.setCompleted(tracer);
    EXPECT_EQ(job.status(), "COMPLETED");
    EXPECT_EQ(job.json().value("jobResult").toString(), "SUCCESS");
    job.setCancelled(tracer);
    EXPECT_EQ(job.status(), "CANCELLED");
    EXPECT_EQ(job.json().value("jobResult").toString(), "FAILURE");
    EXPECT_EQ(job.statusCodes.at("CANCEL_REQUESTED"), 5);
    EXPECT_EQ(job.resultCodes.at("FAILURE"), 1);
    EXPECT_TRUE(JobQt(QJsonObject{{"jobStatus", "STARTED"}}).uid().isEmpty());
}

TEST(JobQtTest, SourceConfigUidKeptOrMadeFresh)
{
    const QJsonObject plain{{"jobUid", "u-3"}, {"content", QJsonObject{{"actionsetScheduleName", "x"}}}};
    const JobQt a(plain);
    const JobQt b(plain);
    const QString uidA = JobQt(a).json().value("sourceConfigUid").toString();
    EXPECT_EQ(uidA.size(), 36);
    EXPECT_NE(uidA, JobQt(b).json().value("sourceConfigUid").toString());
    QJsonObject sent = plain;
    sent.insert("sourceConfigUid", "server-uid");
    EXPECT_EQ(JobQt(sent).json().value("sourceConfigUid").toString(), "server-uid");
    // Content that is no action set is refused.
    QJsonObject bad = plain;
    bad.insert("content", QJsonObject{{"actionsetScheduleName", 7}});
    EXPECT_ANY_THROW(JobQt{bad});
}

int g_offset = 0;
int readOffset()
{
    return g_offset;
}

TEST(ServerTimeTest, WallClockPlusServerOffsetPlusDelay)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    const std::int64_t now = 1700000000;

    struct Row {
        bool source;
        int offset;
        int delay;
        std::int64_t expected;
    };
    const Row rows[] = {
        {false, 0, 0, now},      {false, 0, 60, now + 60}, {true, -30, 0, now - 30},
        {true, 45, 60, now + 105}, {true, 0, -10, now - 10},
    };
    for (const auto& row : rows) {
        g_offset = row.offset;
        setServerClockOffsetSource(row.source ? &readOffset : nullptr);
        EXPECT_EQ(currentServerTime(row.delay), row.expected) << row.offset << " " << row.delay;
    }
    setServerClockOffsetSource(nullptr);
}

// Runs /usr/bin/id with one switch in a process set up as given.
std::string runId(QScriptingProcess& process, const char* option)
{
    process.start("/usr/bin/id", {option});
    if (!process.waitForFinished(5000))
        return "<no finish>";
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return "<exit " + std::to_string(process.exitCode()) + ">";
    return process.readAllStandardOutput().trimmed().toStdString();
}

TEST(ScriptingProcessTest, RejectedNamesChangeNothing)
{
    QScriptingProcess process;
    EXPECT_FALSE(process.setUser(""));
    EXPECT_FALSE(process.setUser("no-such-user-corvanta"));
    EXPECT_EQ(process.userId(), 0u);
    EXPECT_EQ(runId(process, "-u"), std::to_string(::getuid())); // no switch

    ASSERT_TRUE(process.setUser("root"));
    EXPECT_EQ(process.userId(), 0u); // uid 0: no switch at all
    EXPECT_EQ(runId(process, "-u"), std::to_string(::getuid()));
}

TEST(ScriptingProcessTest, ChildRunsAsTheGivenUserWithItsGroupsOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    QScriptingProcess process;
    ASSERT_TRUE(process.setUser("nobody"));
    EXPECT_FALSE(process.setUser("no-such-user-corvanta")); // keeps nobody
    EXPECT_EQ(process.userName(), "nobody");
    EXPECT_EQ(process.userId(), 65534u);

    EXPECT_EQ(runId(process, "-u"), "65534");

    // Give this process the root group as a supplementary group for the
    // check (a sandbox may start it with none); none of it may survive.
    std::vector<gid_t> saved(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    ASSERT_EQ(::getgroups(static_cast<int>(saved.size()), saved.data()), static_cast<int>(saved.size()));
    const gid_t rootGroup = 0;
    ASSERT_EQ(::setgroups(1, &rootGroup), 0);
    QScriptingProcess groups;
    ASSERT_TRUE(groups.setUser("nobody"));
    const std::string childGroups = runId(groups, "-G");
    ::setgroups(saved.size(), saved.data());
    EXPECT_EQ(childGroups, std::to_string(groups.groupId()));
}

} // namespace
