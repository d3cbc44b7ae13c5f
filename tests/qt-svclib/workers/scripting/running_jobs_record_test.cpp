// The record of started jobs: what survives a restart of the agent, what it
// never holds (scripts, parameters, variables), and its bound.

#include "qt-svclib/workers/scripting/running_jobs_record.h"

#include "agent-common/private_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <functional>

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

// An ended job is noted, and kept over a replacement of its entry; when no
// new file can be written (a full disk), a change that makes the record no
// longer is written over the file in place, one that lengthens it is not
// (the file stays whole either way).
TEST(RunningJobsRecord, EndsAreNotedAndAShorterRecordIsWrittenWithoutNewSpace)
{
    Corvanta::Test::TempDir dir;
    const QString path = QString::fromStdString(dir.file("storage/running.json"));
    const auto reloaded = [&] {
        RunningJobsRecord again(path);
        again.load();
        QStringList out;
        for (const RunningJobsRecord::Entry& e : again.entries())
            out << QString("%1:%2%3").arg(e.job.value("jobUid").toString()).arg(e.openAction).arg(e.ended ? " ended" : "");
        return out;
    };
    RunningJobsRecord record(path);
    record.put(job("one"), QString());
    record.put(job("two"), QString());
    record.put(job("three"), QString());
    record.setOpenAction("one", 1);
    record.markEnded("two");
    record.put(job("two"), "mark"); // its entry replaced: still ended
    record.markEnded("nobody");
    ASSERT_EQ(reloaded(), (QStringList{"one:1", "two:0 ended", "three:0"}));

    // A job whose entry is longer than the file is now.
    const QString big = "big-" + QString(1000, 'x');
    const struct {
        const char* name;
        std::function<void()> change;
        QStringList expected;
    } cases[] = {
        {"a job leaves", [&] { record.remove("two"); }, {"one:1", "three:0"}},
        {"a job ends, within the file's length", [&] { record.markEnded("one"); }, {"one:1 ended", "three:0"}},
        {"a new job, longer than the file: not written", [&] { record.put(job(big), QString()); },
         {"one:1 ended", "three:0"}},
        {"an action ends, still longer: not written", [&] { record.setOpenAction("one", 0); },
         {"one:1 ended", "three:0"}},
        {"the new job leaves: all of it is written", [&] { record.remove(big); }, {"one:0 ended", "three:0"}},
    };
    Corvanta::Common::detail::setAtomicRenameFunction([](const char*, const char*) {
        errno = ENOSPC;
        return -1;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(reloaded(), c.expected);
    }
    Corvanta::Common::detail::setAtomicRenameFunction(nullptr);
    // New files again: the record goes on as before.
    record.put(job("four"), QString());
    EXPECT_EQ(reloaded(), (QStringList{"one:0 ended", "three:0", "four:0"}));
}

// Each action's state is kept over a restart; the states are sized when the
// job starts, so that their changes and the job's end are written in place
// on a full disk; past the bound, an ended job goes before a running one.
TEST(RunningJobsRecord, ActionStatesOutlastAFullDiskAndEndedJobsGoFirst)
{
    Corvanta::Test::TempDir dir;
    const QString path = QString::fromStdString(dir.file("storage/running.json"));
    const auto states = [&] {
        RunningJobsRecord again(path);
        again.load();
        QStringList out;
        for (const RunningJobsRecord::Entry& e : again.entries())
            out << QString("%1:%2:%3%4").arg(e.job.value("jobUid").toString(), e.acts).arg(e.openAction)
                       .arg(e.ended ? " ended" : "");
        return out;
    };
    RunningJobsRecord record(path);
    record.put(job("one"), QString(), 3);
    record.put(job("two"), QString(), 2);
    record.setAction("one", 1, RunningJobsRecord::kOpen);
    ASSERT_EQ(states(), (QStringList{"one:o..:1", "two:..:0"}));

    Corvanta::Common::detail::setAtomicRenameFunction([](const char*, const char*) {
        errno = ENOSPC;
        return -1;
    });
    const struct {
        const char* name;
        std::function<void()> change;
        QStringList expected;
    } cases[] = {
        {"an action succeeds", [&] { record.setAction("one", 1, RunningJobsRecord::kSucceeded); },
         {"one:s..:0", "two:..:0"}},
        {"the next one starts", [&] { record.setAction("one", 2, RunningJobsRecord::kOpen); },
         {"one:so.:2", "two:..:0"}},
        {"it fails, its first result was taken",
         [&] {
             record.setAction("one", 2, RunningJobsRecord::kFailed);
             record.setAction("one", 1, RunningJobsRecord::kTaken);
         },
         {"one:-f.:0", "two:..:0"}},
        {"the job ends", [&] { record.markEnded("one"); }, {"one:-f.:0 ended", "two:..:0"}},
        {"an action out of range changes nothing", [&] { record.setAction("two", 0, RunningJobsRecord::kOpen); },
         {"one:-f.:0 ended", "two:..:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(states(), c.expected);
    }
    Corvanta::Common::detail::setAtomicRenameFunction(nullptr);

    // Past the bound the ended job goes, not the running one before it.
    record.put(job("running"), QString(), 1);
    record.markEnded("two");
    for (int i = 0; i < RunningJobsRecord::kMaxEntries - 3; ++i)
        record.put(job(QString("more-%1").arg(i)), QString());
    EXPECT_TRUE(record.contains("one"));
    record.put(job("past-the-bound"), QString());
    EXPECT_EQ(record.entries().size(), RunningJobsRecord::kMaxEntries);
    EXPECT_FALSE(record.contains("one"));
    EXPECT_TRUE(record.contains("two"));
    EXPECT_TRUE(record.contains("running"));
    record.put(job("past-again"), QString());
    EXPECT_FALSE(record.contains("two"));
    EXPECT_TRUE(record.contains("running"));

    // A job of more actions than an entry keeps states for: the states stop
    // at the bound, and an action past it changes nothing.
    const int many = RunningJobsRecord::kMaxActionStates + 10;
    record.put(job("many-actions"), QString(), many);
    record.setAction("many-actions", RunningJobsRecord::kMaxActionStates + 1, RunningJobsRecord::kOpen);
    record.setAction("many-actions", RunningJobsRecord::kMaxActionStates, RunningJobsRecord::kOpen);
    RunningJobsRecord again(path);
    again.load();
    const RunningJobsRecord::Entry* kept = again.find("many-actions");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->acts.size(), RunningJobsRecord::kMaxActionStates);
    EXPECT_EQ(kept->openAction, RunningJobsRecord::kMaxActionStates);
    EXPECT_EQ(kept->acts.count(QLatin1Char(RunningJobsRecord::kOpen)), 1);
}

} // namespace
