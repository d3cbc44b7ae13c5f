// The job report store when the storage refuses writes: the refusal is
// named once, and a sent report whose removal was refused is removed at the
// next write that reaches the store (left there, it would be sent again
// after a restart).

#include "qt-svclib/workers/scripting/job_report_store.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <string>
#include <vector>

using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;

namespace {

std::vector<QString> uidsIn(JobReportStore& store)
{
    std::vector<QString> uids;
    for (const JobReportStore::Row& row : store.all())
        uids.push_back(row.jobUid);
    return uids;
}

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(JobReportStoreTest, ARefusedRemovalIsNamedOnceAndDoneAtTheNextWrite)
{
    TempDir data;
    const std::string path = data.file("storage/agent.sqlite3");
    JobReportStore store(QString::fromStdString(path));
    ASSERT_TRUE(store.isOpen());
    const qint64 a = store.add("job-a", "{\"a\":1}", true);
    const qint64 b = store.add("job-b", "{\"b\":1}", true);
    const qint64 c = store.add("job-c", "{\"c\":1}", false);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    ASSERT_GT(c, b);

    soci::session other(soci::sqlite3, path);
    other << "CREATE TRIGGER refuse BEFORE DELETE ON JOB_REPORTS BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END";
    LogCapture log;
    store.remove(a);
    store.remove(b);
    EXPECT_EQ(store.refusedRemovals(), 2u);
    // Known as taken: never read again while the storage refuses.
    EXPECT_EQ(uidsIn(store), (std::vector<QString>{"job-c"}));
    EXPECT_FALSE(store.flushPending());
    EXPECT_EQ(occurrences(log.text(), "cannot be stored (job reports)"), 1) << log.text();
    EXPECT_TRUE(log.contains("The removal of a sent job report cannot be stored (job reports): ")) << log.text();

    // Writable again: the next report written takes the refused removals
    // with it, in order.
    other << "DROP TRIGGER refuse";
    const qint64 d = store.add("job-d", "{\"d\":1}", true);
    EXPECT_GT(d, c);
    EXPECT_EQ(store.refusedRemovals(), 0u);
    EXPECT_EQ(uidsIn(store), (std::vector<QString>{"job-c", "job-d"}));
    // Two removals and the flush's try, counted, not logged one by one.
    EXPECT_TRUE(log.contains("Writes are taken again (job reports); 3 write(s) were refused meanwhile")) << log.text();

    // A removal that the storage takes at once leaves nothing behind.
    store.remove(c);
    EXPECT_EQ(store.refusedRemovals(), 0u);
    EXPECT_EQ(uidsIn(store), (std::vector<QString>{"job-d"}));
    EXPECT_EQ(occurrences(log.text(), "cannot be stored (job reports)"), 1);
}

// The store uses a rollback journal: only synchronous FULL keeps it whole
// across a power loss, and it tells a full disk from another refusal.
TEST(JobReportStoreTest, CommitsWaitForTheDiskAndAFullDiskIsToldApart)
{
    TempDir data;
    const std::string path = data.file("storage/agent.sqlite3");
    JobReportStore store(QString::fromStdString(path));
    ASSERT_TRUE(store.isOpen());
    EXPECT_TRUE(store.syncsEveryCommit());

    const struct {
        const char* error;
        bool full;
    } cases[] = {{"database or disk is full", true}, {"disk I/O error", false}, {"database or disk is full", true}};
    soci::session other(soci::sqlite3, path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        other << "DROP TRIGGER IF EXISTS refuse";
        other << std::string("CREATE TRIGGER refuse BEFORE INSERT ON JOB_REPORTS BEGIN SELECT RAISE(ABORT, '") +
                     c.error + "'); END";
        EXPECT_EQ(store.add("job", "{}", true), 0);
        EXPECT_EQ(store.lastFailureWasFull(), c.full);
    }
}

// A removal the storage refused waits for no later report: the tick (or the
// stop) writes it once the storage takes writes again. What the store holds
// meanwhile is still on the disk, so a store opened anew (a restart that
// finds the rows) still has them; the worker tells them by the ledger.
TEST(JobReportStoreTest, ARefusedRemovalIsWrittenByTheTickWithoutALaterReport)
{
    TempDir data;
    const std::string path = data.file("storage/agent.sqlite3");
    JobReportStore store(QString::fromStdString(path));
    ASSERT_TRUE(store.isOpen());
    const qint64 started = store.add("job-s", "{\"started\":1}", false);
    ASSERT_GT(started, 0);

    soci::session other(soci::sqlite3, path);
    other << "CREATE TRIGGER refuse BEFORE DELETE ON JOB_REPORTS BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END";
    LogCapture log;
    store.remove(started);
    EXPECT_EQ(store.refusedRemovals(), 1u);
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(store.flushPending());
    {
        JobReportStore reopened(QString::fromStdString(path));
        EXPECT_EQ(uidsIn(reopened), std::vector<QString>{"job-s"});
    }

    other << "DROP TRIGGER refuse";
    EXPECT_TRUE(store.flushPending());
    EXPECT_EQ(store.refusedRemovals(), 0u);
    JobReportStore reopened(QString::fromStdString(path));
    EXPECT_TRUE(reopened.all().empty());
    EXPECT_TRUE(store.flushPending()) << "nothing owed is nothing to write";
}

// Uids are kept as the server's exact text: two that differ only in an
// unpaired surrogate escape stay two rows of two jobs.
TEST(JobReportStoreTest, UidsThatDifferOnlyInAnUnpairedSurrogateStayApart)
{
    TempDir data;
    JobReportStore store(QString::fromStdString(data.file("storage/agent.sqlite3")));
    ASSERT_TRUE(store.isOpen());
    const QString first = QString("s") + QChar(0xD800);
    const QString second = QString("s") + QChar(0xD801);
    ASSERT_GT(store.add(first, "{}", true), 0);
    ASSERT_GT(store.add(second, "{}", true), 0);
    EXPECT_EQ(uidsIn(store), (std::vector<QString>{first, second}));
}
