// The record of started jobs: what survives a restart of the agent, what it
// never holds (scripts, parameters, variables), and its bound.

#include "qt-svclib/workers/scripting/running_jobs_record.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <sys/stat.h>

namespace {

QJsonObject job(const QString& uid)
{
    const QJsonObject action{{"scriptId", 12},
                             {"actionName", "Backup"},
                             {"actionUid", "act-1"},
                             {"parameters", QJsonObject{{"scriptParam", "--token plain-param-77"}}},
                             {"scriptVariables", QJsonArray{QJsonObject{{"calculatedName", "SECRET"},
                                                                        {"value", "secure-value-77"},
                                                                        {"type", "SECURE"}}}}};
    return QJsonObject{{"jobUid", uid},
                       {"jobType", "ACTIONSET"},
                       {"jobStatus", "STARTED"},
                       {"nodeId", 7},
                       {"createTime", "2024-05-01T10:00:00Z"},
                       {"code", "echo inline-script-77"},
                       {"content", QJsonObject{{"actionsetScheduleUid", "set-1"},
                                               {"actionsetScheduleName", "Set"},
                                               {"actions", QJsonArray{action}}}}};
}

TEST(RunningJobsRecord, SurvivesARestartWithoutSecretsAndIsBounded)
{
    Corvanta::Test::TempDir dir;
    const QString path = QString::fromStdString(dir.file("storage/running.json"));
    {
        RunningJobsRecord record(path);
        record.put(job("one"), QString());
        record.put(job("two"), "mark-2");
        record.put(job("one"), "mark-1"); // replaces, keeps its place
        record.remove("nobody");
    }
    const std::string text = Corvanta::Test::readFile(path.toStdString());
    for (const char* secret : {"plain-param-77", "secure-value-77", "inline-script-77", "scriptVariables"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "private to the agent";

    RunningJobsRecord again(path);
    again.load();
    ASSERT_EQ(again.entries().size(), 2);
    EXPECT_EQ(again.entries()[0].job.value("jobUid").toString(), "one");
    EXPECT_EQ(again.entries()[0].mark, "mark-1");
    EXPECT_EQ(again.entries()[1].mark, "mark-2");
    // What the whole-job report needs is kept.
    const QJsonObject kept = again.entries()[0].job;
    EXPECT_EQ(kept.value("nodeId").toInt(), 7);
    EXPECT_EQ(kept.value("createTime").toString(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(kept.value("content").toObject().value("actionsetScheduleUid").toString(), "set-1");
    EXPECT_EQ(kept.value("content").toObject().value("actions").toArray().at(0).toObject(),
              (QJsonObject{{"actionName", "Backup"}, {"actionUid", "act-1"}}));

    again.remove("one");
    RunningJobsRecord third(path);
    third.load();
    ASSERT_EQ(third.entries().size(), 1);
    EXPECT_EQ(third.entries()[0].job.value("jobUid").toString(), "two");

    // Never more than the bound: the oldest go.
    for (int i = 0; i < RunningJobsRecord::kMaxEntries + 5; ++i)
        third.put(job(QString("bulk-%1").arg(i)), QString());
    EXPECT_EQ(third.entries().size(), RunningJobsRecord::kMaxEntries);
    EXPECT_FALSE(third.contains("two"));
    EXPECT_TRUE(third.contains(QString("bulk-%1").arg(RunningJobsRecord::kMaxEntries + 4)));

    // A file that is no record reads as none.
    dir.write("storage/broken.json", "{not json");
    RunningJobsRecord broken(QString::fromStdString(dir.file("storage/broken.json")));
    broken.load();
    EXPECT_TRUE(broken.entries().empty());
}

TEST(RunningJobsRecord, TheRunningActionSurvivesARestart)
{
    Corvanta::Test::TempDir dir;
    const QString path = QString::fromStdString(dir.file("storage/running.json"));
    {
        RunningJobsRecord record(path);
        record.put(job("one"), QString());
        record.setOpenAction("one", 2);
        record.put(job("one"), "mark-1"); // its script started: the action stays open
        record.setOpenAction("nobody", 1);
        record.put(job("two"), QString());
        record.setOpenAction("two", 1);
        record.setOpenAction("two", 0); // that action ended
    }
    RunningJobsRecord again(path);
    again.load();
    ASSERT_EQ(again.entries().size(), 2);
    EXPECT_EQ(again.entries()[0].openAction, 2);
    EXPECT_EQ(again.entries()[0].mark, "mark-1");
    EXPECT_EQ(again.entries()[1].openAction, 0);
    EXPECT_FALSE(again.contains("nobody"));
}

} // namespace
