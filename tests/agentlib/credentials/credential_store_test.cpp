// The credential database: file, tables, statements, transactions and locks.

#include "agentlib/persistence/context.h"
#include "agentlib/persistence/open_context.h"
#include "agentlib/persistence/persistent_exception.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "credential_test_support.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

using Corvanta::AgentLib::Persistence::persistent_exception;
using Corvanta::AgentLib::Persistence::Types::blob_t;
using Corvanta::AgentLib::Persistence::Types::status_t;
using Corvanta::Test::openTestStore;
using Corvanta::Test::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A second, plain connection to look at (or lock) the file.
class RawDb {
public:
    explicit RawDb(const std::string& path)
    {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    }
    ~RawDb() { sqlite3_close(db_); }
    Rows query(const std::string& sql)
    {
        Rows rows;
        char* error = nullptr;
        const int rc = sqlite3_exec(
            db_, sql.c_str(),
            [](void* out, int n, char** values, char**) {
                std::vector<std::string> row;
                for (int i = 0; i < n; ++i)
                    row.push_back(values[i] ? values[i] : "NULL");
                static_cast<Rows*>(out)->push_back(row);
                return 0;
            },
            &rows, &error);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
        sqlite3_free(error);
        return rows;
    }
    std::string value(const std::string& sql)
    {
        const Rows rows = query(sql);
        return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
    }

private:
    sqlite3* db_ = nullptr;
};

int fileMode(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string failureText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const persistent_exception& e) {
        return e.what();
    }
    return "no failure";
}

const blob_t kValue1(203, 0x11);
const blob_t kValue2(405, 0x22);
const std::string kUri = "credentials://NTDOMAIN/a";

} // namespace

TEST(CredentialStore, NewOrEmptyFileGetsTheThreeTablesAndOwnerOnlyMode)
{
    for (bool preexisting : {false, true}) {
        SCOPED_TRACE(preexisting);
        TempDir dir;
        const std::string path = dir.file("resources.s3db");
        if (preexisting)
            dir.write("resources.s3db", "", 0644);
        auto store = openTestStore(path);
        RawDb raw(path);
        EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
                  (Rows{{"AUTH_v1"}, {"DATA_v1"}, {"RESOURCE_v1"}}));
        EXPECT_EQ(fileMode(path), 0600);
    }
}

TEST(CredentialStore, MissingTablesAreAddedAndForeignLayoutsFailAtFirstUse)
{
    TempDir dir;
    const std::string path = dir.file("resources.s3db");
    {
        RawDb raw(path);
        raw.query("CREATE TABLE RESOURCE_v1(rid INTEGER PRIMARY KEY, other TEXT);");
    }
    auto store = openTestStore(path);
    RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE type='table'"), "3");
    // The existing table kept its columns; the statements that need ruri fail.
    EXPECT_THAT(failureText([&] { store->set_resource_impl(kUri, kValue1); }), HasSubstr("error 1: SQL logic error"));
    EXPECT_EQ(raw.value("SELECT count(*) FROM AUTH_v1"), "0");
}

TEST(CredentialStore, OpeningFailures)
{
    TempDir dir;
    // Not a database at all.
    const std::string text = dir.write("resources.s3db", std::string(4096, 'x'));
    EXPECT_THAT(failureText([&] { openTestStore(text); }), HasSubstr("error 26: file is not a database"));

    // A folder that does not exist: retried for two seconds of the clock.
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    {
        Corvanta::Common::ScopedClock scoped(clock);
        const std::string missing = dir.file("nowhere/resources.s3db");
        EXPECT_THAT(failureText([&] { openTestStore(missing); }), MatchesRegex(".*:[0-9]+ " + dir.path() + "/nowhere/resources.s3db"));
    }
    EXPECT_EQ(clock->sleeps().size(), 20u);

    // No pass phrase, no store.
    Corvanta::AgentLib::Persistence::SQLite::db_filename_t name{dir.file("p.s3db"), false};
    EXPECT_THROW(Corvanta::AgentLib::Persistence::v1::create_context(name, [] { return std::string(); }),
                 persistent_exception);
    EXPECT_THROW(Corvanta::AgentLib::Persistence::v1::create_context({"", false}, [] { return std::string("k"); }),
                 persistent_exception);
}

TEST(CredentialStore, StoresReadsAndReplacesWithAnAuditRowPerWrite)
{
    TempDir dir;
    const std::string path = dir.file("resources.s3db");
    auto store = openTestStore(path);
    blob_t out;
    EXPECT_FALSE(store->get_resource_impl(kUri, out));

    const auto id = store->set_resource_impl(kUri, kValue1);
    EXPECT_GT(id, 0);
    ASSERT_TRUE(store->get_resource_impl(kUri, out));
    EXPECT_EQ(out, kValue1);

    EXPECT_EQ(store->set_resource_impl(kUri, kValue2), id);
    ASSERT_TRUE(store->get_resource_impl(kUri, out));
    EXPECT_EQ(out, kValue2);

    RawDb raw(path);
    EXPECT_EQ(raw.query("SELECT rid, ruri, rauthid, rstatus FROM RESOURCE_v1"), (Rows{{"1", kUri, "1", "1"}}));
    EXPECT_EQ(raw.query("SELECT did, drid, dauthid, dstatus, typeof(dvalue), length(dvalue) FROM DATA_v1"),
              (Rows{{"1", "1", "2", "1", "blob", "405"}}));
    const Rows audit = raw.query("SELECT aid, awhen_utc_sec, atype, awho, awhy FROM AUTH_v1 ORDER BY aid");
    ASSERT_EQ(audit.size(), 2u);
    for (const auto& row : audit) {
        EXPECT_THAT(row[1], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
        EXPECT_EQ(row[2], "NULL");
        EXPECT_EQ(row[3], "CredentialsInterface_v1");
        EXPECT_EQ(row[4], "set_resource_impl");
    }
}

TEST(CredentialStore, StatusChangesAndFailedWritesLeaveNoTrace)
{
    TempDir dir;
    const std::string path = dir.file("resources.s3db");
    auto store = openTestStore(path);
    RawDb raw(path);
    store->set_resource_impl(kUri, kValue1);

    store->set_resource_status_impl(kUri, status_t::deleted);
    blob_t out = {9};
    EXPECT_FALSE(store->get_resource_impl(kUri, out));
    EXPECT_EQ(out, blob_t{9});
    // Storing again while deleted changes the value but keeps it hidden.
    store->set_resource_impl(kUri, kValue2);
    EXPECT_FALSE(store->get_resource_impl(kUri, out));
    EXPECT_EQ(raw.value("SELECT rauthid FROM RESOURCE_v1"), "2");

    const std::string audits = raw.value("SELECT count(*) FROM AUTH_v1");
    const struct {
        std::string uri;
        status_t status;
        const char* text;
    } failures[] = {
        {kUri, status_t::deleted, "can't update resource status"},
        {kUri, status_t::none, "can't update resource status"},
        {"credentials://NTDOMAIN/other", status_t::active, "resource not found"},
    };
    for (const auto& f : failures) {
        EXPECT_THAT(failureText([&] { store->set_resource_status_impl(f.uri, f.status); }), HasSubstr(f.text));
        // The audit row of the failed operation was rolled back with it.
        EXPECT_EQ(raw.value("SELECT count(*) FROM AUTH_v1"), audits);
    }

    store->set_resource_status_impl(kUri, status_t::active);
    ASSERT_TRUE(store->get_resource_impl(kUri, out));
    EXPECT_EQ(out, kValue2);
    EXPECT_EQ(raw.value("SELECT awhy FROM AUTH_v1 ORDER BY aid DESC LIMIT 1"), "set_resource_status_impl");
    EXPECT_EQ(raw.value("SELECT rauthid FROM RESOURCE_v1"), raw.value("SELECT max(aid) FROM AUTH_v1"));
}

TEST(CredentialStore, UnknownStoredStatusFailsTheRead)
{
    TempDir dir;
    const std::string path = dir.file("resources.s3db");
    auto store = openTestStore(path);
    store->set_resource_impl(kUri, kValue1);
    RawDb(path).query("UPDATE RESOURCE_v1 SET rstatus=7");
    blob_t out;
    EXPECT_THAT(failureText([&] { store->get_resource_impl(kUri, out); }),
                HasSubstr("can't map row param 1 value [7] to table_STATUS_v1::status_t"));
    // The statement is usable again for other rows.
    store->set_resource_impl("credentials://NTDOMAIN/b", kValue2);
    EXPECT_TRUE(store->get_resource_impl("credentials://NTDOMAIN/b", out));
}

TEST(CredentialStore, SecondWriterWaitsForTheLock)
{
    TempDir dir;
    const std::string path = dir.file("resources.s3db");
    auto store = openTestStore(path);
    RawDb holder(path);
    holder.query("BEGIN IMMEDIATE TRANSACTION;");
    std::atomic<bool> released{false};
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        released = true;
        holder.query("COMMIT TRANSACTION;");
    });
    std::int64_t id = 0;
    EXPECT_NO_THROW(id = store->set_resource_impl(kUri, kValue1));
    EXPECT_TRUE(released);
    release.join();
    EXPECT_GT(id, 0);
}

TEST(CredentialStore, ALockFailureDoesNotFailTheNextOperation)
{
    TempDir dir;
    const std::string path = dir.file("resources.s3db");
    auto store = openTestStore(path, 20);
    store->set_resource_impl(kUri, kValue1);
    {
        RawDb holder(path);
        holder.query("BEGIN IMMEDIATE TRANSACTION;");
        EXPECT_THAT(failureText([&] { store->set_resource_impl(kUri, kValue2); }),
                    HasSubstr("error 5: database is locked"));
        holder.query("ROLLBACK TRANSACTION;");
    }
    // Every statement is ready again: the same write now succeeds.
    store->set_resource_impl(kUri, kValue2);
    blob_t out;
    ASSERT_TRUE(store->get_resource_impl(kUri, out));
    EXPECT_EQ(out, kValue2);
    EXPECT_EQ(RawDb(path).value("SELECT count(*) FROM AUTH_v1"), "2");
}

TEST(CredentialStore, DaemonOpeningCreatesAnOwnerOnlyStorageFolder)
{
    TempDir dir;
    Corvanta::Common::setRootOverride(dir.path());
    std::ostringstream err;
    auto store = Corvanta::AgentLib::Persistence::openPersistenceContext(
        [] { return Corvanta::Test::testPassPhrase(); }, err);
    const std::string storage = dir.path() + "/opt/CorvantaAgent/programdata/storage";
    EXPECT_TRUE(store);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(fileMode(storage), 0700);
    EXPECT_EQ(fileMode(storage + "/resources.s3db"), 0600);
    store.reset();

    // Without a pass phrase the failure goes to the error stream.
    auto none = Corvanta::AgentLib::Persistence::openPersistenceContext([] { return std::string(); }, err);
    Corvanta::Common::clearRootOverride();
    EXPECT_FALSE(none);
    EXPECT_THAT(err.str(), MatchesRegex("Error while initializing persistence context: .*expected true "
                                        "!phrase.empty\\(\\)\n"));
}
