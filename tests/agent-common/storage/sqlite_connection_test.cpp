// The agent's SQLite files as the storage layer sets them up, met with
// storage that stops taking writes: an error of the call and one log line,
// never a signal that kills the process, and writes taken again afterwards.

#include "agent-common/storage/agent_db_config.h"
#include "agent-common/storage/sqlite_connection.h"

#include "support/log_capture.h"
#include "support/immutable_flag.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using lumivane::agent::storage::AgentDbConfig;

namespace {

// What the file's header says: "wal" for write-ahead mode, "rollback" for
// a rollback journal (bytes 18 and 19: 2 and 2, or 1 and 1).
std::string journalMode(const std::string& path)
{
    const std::string header = Corvanta::Test::readFile(path).substr(0, 100);
    if (header.size() < 20)
        return "no header";
    if (header[18] == 2 && header[19] == 2)
        return "wal";
    if (header[18] == 1 && header[19] == 1)
        return "rollback";
    return "unknown";
}

class SqliteConnectionTest : public ::testing::Test {
protected:
    TempDir data;
    std::string folder = data.file("storage");
    std::string path = folder + "/agent.sqlite3";

    // An agent database as an earlier version left it: write-ahead mode,
    // with its index file beside it.
    void writeAheadDatabase()
    {
        { AgentDbConfig db(path); ASSERT_TRUE(db.WriteSetting("kept", "1")); }
        soci::session session(soci::sqlite3, path);
        std::string mode;
        session << "PRAGMA journal_mode = WAL", soci::into(mode);
        ASSERT_EQ(mode, "wal");
        session << "INSERT INTO settings(name, value) VALUES('in-wal', '2')";
    }
};

} // namespace

TEST_F(SqliteConnectionTest, ADatabaseLeftInWriteAheadModeGetsARollbackJournalAndKeepsItsRows)
{
    ASSERT_NO_FATAL_FAILURE(writeAheadDatabase());
    ASSERT_EQ(journalMode(path), "wal");

    AgentDbConfig db(path);
    ASSERT_TRUE(db.isOpen());
    EXPECT_EQ(journalMode(path), "rollback");
    // The log was taken into the file; no mapped index remains.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
    std::string value;
    EXPECT_TRUE(db.ReadSetting("kept", value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(db.ReadSetting("in-wal", value));
    EXPECT_EQ(value, "2");
}

TEST_F(SqliteConnectionTest, AnotherConnectionKeepsWriteAheadModeUntilTheFileIsFree)
{
    ASSERT_NO_FATAL_FAILURE(writeAheadDatabase());
    soci::session holder(soci::sqlite3, path);
    long long rows = 0;
    holder << "SELECT COUNT(*) FROM settings", soci::into(rows);
    ASSERT_EQ(rows, 2);

    // The change is not waited for: the caller waits for locks only in its
    // statements.
    soci::session session(soci::sqlite3, path);
    const auto before = std::chrono::steady_clock::now();
    const std::string setup = Corvanta::Common::Storage::prepareConnection(session, 8000);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
    EXPECT_NE(setup.find("the journal mode stays as it is"), std::string::npos) << setup;
    // Still usable as it is.
    session << "INSERT INTO settings(name, value) VALUES('while-held', '3')";
    EXPECT_EQ(journalMode(path), "wal");
    holder.close();
    session.close();

    soci::session alone(soci::sqlite3, path);
    EXPECT_EQ(Corvanta::Common::Storage::prepareConnection(alone, 100), "");
    EXPECT_EQ(journalMode(path), "rollback");
}

// The storage folder and its files become immutable while the store is open
// (the store from an agent database that was in write-ahead mode, as earlier
// versions left it). Run in a child: before the storage layer set up its
// connections, a write to the mapped index of the log killed the process.
TEST_F(SqliteConnectionTest, StorageThatRefusesWritesFailsTheCallsAndNamesItOnce)
{
    const std::string refused = Corvanta::Test::setImmutable(data.write("probe", "probe"), true);
    if (!refused.empty())
        GTEST_SKIP() << "the file system of the temporary folder has no immutable flag: " << refused;
    ASSERT_EQ(Corvanta::Test::setImmutable(data.file("probe"), false), "");
    ASSERT_NO_FATAL_FAILURE(writeAheadDatabase());

    struct Unlock {
        std::string folder;
        ~Unlock() { Corvanta::Test::setFolderImmutable(folder, false); }
    } unlock{folder};
    const auto body = [&] {
        LogCapture log;
        AgentDbConfig db(path);
        if (!db.isOpen())
            ::_exit(10);
        if (!db.WriteSetting("before", "1"))
            ::_exit(11);
        if (!Corvanta::Test::setFolderImmutable(folder, true).empty())
            ::_exit(12);
        // Every write fails as a call; reads still answer, from this
        // connection and from one opened meanwhile.
        for (int i = 0; i < 5; ++i)
            if (db.WriteSetting("locked-" + std::to_string(i), "x"))
                ::_exit(13);
        std::string value;
        if (!db.ReadSetting("before", value) || value != "1")
            ::_exit(14);
        {
            soci::session late(soci::sqlite3, path);
            Corvanta::Common::Storage::prepareConnection(late, 100);
            long long rows = 0;
            late << "SELECT COUNT(*) FROM settings", soci::into(rows);
            if (rows != 3)
                ::_exit(15);
        }
        // Named once for the five.
        const std::string text = log.text();
        std::size_t lines = 0;
        for (auto at = text.find("cannot be stored (agent settings)"); at != std::string::npos;
             at = text.find("cannot be stored (agent settings)", at + 1))
            ++lines;
        if (lines != 1 || text.find("The setting locked-0 cannot be stored") == std::string::npos)
            ::_exit(16);
        if (!Corvanta::Test::setFolderImmutable(folder, false).empty())
            ::_exit(17);
        if (!db.WriteSetting("after", "1") || !db.ReadSetting("after", value) || value != "1")
            ::_exit(18);
        if (!log.contains("Writes are taken again (agent settings); 5 write(s) were refused meanwhile"))
            ::_exit(19);
        ::_exit(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// Every connection the agent prepares syncs each commit (synchronous FULL):
// with a rollback journal a lesser level may leave the file damaged after a
// power loss, whatever the connection had set before.
TEST_F(SqliteConnectionTest, EveryPreparedConnectionSyncsEachCommit)
{
    std::filesystem::create_directories(folder);
    for (const char* before : {"OFF", "NORMAL", "FULL"}) {
        SCOPED_TRACE(before);
        soci::session session(soci::sqlite3, path);
        session << std::string("PRAGMA synchronous = ") + before;
        EXPECT_EQ(Corvanta::Common::Storage::prepareConnection(session, 1000), "");
        int level = -1;
        session << "PRAGMA synchronous", soci::into(level);
        EXPECT_EQ(level, 2);
    }
}
