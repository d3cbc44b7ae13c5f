#include "agent-common/storage/agent_db_config.h"

#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <atomic>
#include <map>
#include <sys/stat.h>
#include <thread>

using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using lumivane::agent::storage::AgentDbConfig;
using lumivane::agent::storage::LegacySettingSource;

namespace {

int modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A second connection to look at the file the store writes.
struct Inspector {
    soci::session session;
    explicit Inspector(const std::string& path) : session(soci::sqlite3, path) {}
    long long count(const std::string& sql)
    {
        long long n = -1;
        session << sql, soci::into(n);
        return n;
    }
};

// Stands in for the agent settings file ("agent.conf").
struct FakeAgentConf {
    std::map<std::string, std::string> keys;
    int reads = 0;
    std::function<void(const std::string&)> onRemove;

    LegacySettingSource source()
    {
        return {[this](const std::string& name, std::string& value) {
                    ++reads;
                    auto it = keys.find(name);
                    if (it == keys.end())
                        return false;
                    value = it->second;
                    return true;
                },
                [this](const std::string& name) {
                    if (onRemove)
                        onRemove(name);
                    keys.erase(name);
                }};
    }
};

class VerboseLog {
public:
    // The logger is set up first: setting it up resets the flag.
    VerboseLog() : was_((LogCapture::directory(), AgentLogger::instance().verbose()))
    {
        AgentLogger::instance().setVerbose(true);
    }
    ~VerboseLog() { AgentLogger::instance().setVerbose(was_); }

private:
    bool was_;
};

class AgentDbConfigTest : public ::testing::Test {
protected:
    TempDir data;
    std::string path = data.file("storage/agent.sqlite3");
};

} // namespace

TEST_F(AgentDbConfigTest, FirstOpenCreatesPrivateFolderFileAndSchema)
{
    LogCapture log;
    AgentDbConfig db(path);
    ASSERT_TRUE(db.isOpen());
    EXPECT_TRUE(log.contains("Creating agent local storage db | " + path));
    EXPECT_EQ(modeOf(data.file("storage")), 0700);
    EXPECT_EQ(modeOf(path), 0600);

    Inspector in(path);
    EXPECT_EQ(in.count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                       "('DATABASECHANGELOGLOCK', 'DATABASECHANGELOG', 'SETTINGS', 'JOB_REPORTS')"),
              4);
    EXPECT_EQ(in.count("SELECT COUNT(*) FROM DATABASECHANGELOG WHERE ID = 'add_agent_settings_table' AND "
                       "FILENAME = 'c:/agent/changelog.yaml' AND EXECTYPE = 'EXECUTED' AND ORDEREXECUTED = 8"),
              1);
    EXPECT_EQ(in.count("SELECT COUNT(*) FROM DATABASECHANGELOGLOCK WHERE ID = 1 AND LOCKED = 0"), 1);
    EXPECT_EQ(in.count("SELECT COUNT(*) FROM DATABASECHANGELOGLOCK"), 1);
}

TEST_F(AgentDbConfigTest, ReopenKeepsSettingsAppliesNothingAndNarrowsPermissions)
{
    {
        AgentDbConfig db(path);
        ASSERT_TRUE(db.WriteSetting("kept", "1"));
    }
    ::chmod(path.c_str(), 0644);

    VerboseLog verbose;
    LogCapture log;
    AgentDbConfig db(path);
    ASSERT_TRUE(db.isOpen());
    EXPECT_FALSE(log.contains("Creating agent local storage db"));
    EXPECT_TRUE(log.contains("changes: 2"));
    EXPECT_FALSE(log.contains("applying changeset"));
    EXPECT_EQ(modeOf(path), 0600);

    std::string value;
    EXPECT_TRUE(db.ReadSetting("kept", value));
    EXPECT_EQ(value, "1");
    EXPECT_EQ(Inspector(path).count("SELECT COUNT(*) FROM DATABASECHANGELOG"), 2);
}

// Files a first start can leave behind when it was cut short.
struct HalfMigratedCase {
    const char* name;
    std::vector<std::string> statements; // run on the file before the store opens it
};

class HalfMigratedTest : public ::testing::TestWithParam<HalfMigratedCase> {};

TEST_P(HalfMigratedTest, RepairedOnNextOpen)
{
    TempDir data;
    const std::string path = data.write("storage/agent.sqlite3", "", 0600);
    {
        Inspector before(path);
        for (const auto& sql : GetParam().statements)
            before.session << sql;
    }
    AgentDbConfig db(path);
    ASSERT_TRUE(db.isOpen());
    EXPECT_TRUE(db.WriteSetting("name", "value"));
    std::string value;
    EXPECT_TRUE(db.ReadSetting("name", value));
    EXPECT_EQ(value, "value");
    Inspector in(path);
    EXPECT_EQ(in.count("SELECT COUNT(*) FROM DATABASECHANGELOG WHERE ID = 'add_agent_settings_table'"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HalfMigratedTest,
    ::testing::Values(
        HalfMigratedCase{"EmptyFile", {}},
        HalfMigratedCase{"UnrelatedTableOnly", {"CREATE TABLE other (x)"}},
        HalfMigratedCase{"LockTableOnly",
                         {"CREATE TABLE DATABASECHANGELOGLOCK (ID INTEGER NOT NULL, LOCKED BOOLEAN NOT NULL, "
                          "LOCKGRANTED TEXT, LOCKEDBY VARCHAR(255), CONSTRAINT PK_DATABASECHANGELOGLOCK PRIMARY KEY (ID))",
                          "INSERT INTO DATABASECHANGELOGLOCK (ID, LOCKED) VALUES (1, 0)"}},
        HalfMigratedCase{"BookkeepingWithoutChangeset",
                         {"CREATE TABLE DATABASECHANGELOGLOCK (ID INTEGER NOT NULL, LOCKED BOOLEAN NOT NULL, "
                          "LOCKGRANTED TEXT, LOCKEDBY VARCHAR(255), CONSTRAINT PK_DATABASECHANGELOGLOCK PRIMARY KEY (ID))",
                          "CREATE TABLE DATABASECHANGELOG (ID VARCHAR(255) NOT NULL, AUTHOR VARCHAR(255) NOT NULL, "
                          "FILENAME VARCHAR(255) NOT NULL, DATEEXECUTED TEXT NOT NULL, ORDEREXECUTED INTEGER NOT NULL, "
                          "EXECTYPE VARCHAR(10) NOT NULL, MD5SUM VARCHAR(35), DESCRIPTION VARCHAR(255), COMMENTS "
                          "VARCHAR(255), TAG VARCHAR(255), LIQUIBASE VARCHAR(20), CONTEXTS VARCHAR(255), LABELS "
                          "VARCHAR(255), DEPLOYMENT_ID VARCHAR(10))"}}),
    [](const ::testing::TestParamInfo<HalfMigratedCase>& info) { return std::string(info.param.name); });

TEST_F(AgentDbConfigTest, SettingsBehaveAsOneValuePerName)
{
    AgentDbConfig db(path);
    ASSERT_TRUE(db.isOpen());
    Inspector in(path);

    // Names and values are bound, never pasted into the SQL.
    const std::string odd = "it's'; DROP TABLE settings; --";
    for (const std::string& name : {std::string("RATE_LIMIT_X"), odd}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(db.WriteSetting(name, "first"));
        EXPECT_TRUE(db.WriteSetting(name, "second " + odd));
        std::string value;
        EXPECT_TRUE(db.ReadSetting(name, value));
        EXPECT_EQ(value, "second " + odd);
        EXPECT_TRUE(db.ContainsSetting(name));
    }
    EXPECT_EQ(in.count("SELECT COUNT(*) FROM settings"), 2);

    std::string untouched = "as given";
    EXPECT_FALSE(db.ReadSetting("unknown", untouched));
    EXPECT_EQ(untouched, "as given");
    EXPECT_FALSE(db.ContainsSetting("unknown"));
    EXPECT_FALSE(db.DeleteSetting("unknown"));

    EXPECT_TRUE(db.DeleteSetting(odd));
    EXPECT_FALSE(db.ContainsSetting(odd));
    EXPECT_FALSE(db.DeleteSetting(odd));
    EXPECT_TRUE(db.ContainsSetting("RATE_LIMIT_X"));
}

TEST_F(AgentDbConfigTest, ConcurrentWritersOfOneNameLeaveOneRow)
{
    AgentDbConfig db(path);
    ASSERT_TRUE(db.isOpen());
    // Eight threads released together race on each new name in turn: the
    // first write of a name is where a count-then-insert could double up.
    constexpr int kThreads = 8;
    constexpr int kNames = 40;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&db, &ready, t] {
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int n = 0; n < kNames; ++n)
                EXPECT_TRUE(db.WriteSetting("shared" + std::to_string(n), "thread " + std::to_string(t)));
        });
    }
    for (auto& th : threads)
        th.join();

    Inspector in(path);
    EXPECT_EQ(in.count("SELECT COUNT(*) FROM settings"), kNames);
    EXPECT_EQ(in.count("SELECT COUNT(DISTINCT name) FROM settings"), kNames);
    std::string value;
    ASSERT_TRUE(db.ReadSetting("shared0", value));
    EXPECT_EQ(value.rfind("thread ", 0), 0u) << value;
}

TEST_F(AgentDbConfigTest, LegacyValueMovesIntoTableBeforeKeyIsRemoved)
{
    FakeAgentConf conf;
    conf.keys = {{"OneTimeFix", "1"}, {"Shadowed", "old"}};
    AgentDbConfig db(path, conf.source());
    ASSERT_TRUE(db.isOpen());
    Inspector in(path);
    std::vector<long long> rowsAtRemoval;
    conf.onRemove = [&](const std::string& name) {
        rowsAtRemoval.push_back(
            in.count("SELECT COUNT(*) FROM settings WHERE name = '" + name + "' AND value = '1'"));
    };

    LogCapture log;
    std::string value;
    EXPECT_TRUE(db.ReadSetting("OneTimeFix", value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(log.contains("Reading setting from legacy location | OneTimeFix=1"));
    EXPECT_EQ(rowsAtRemoval, std::vector<long long>{1});
    EXPECT_EQ(conf.keys.count("OneTimeFix"), 0u);

    // Later reads come from the table without asking the file.
    const int readsBefore = conf.reads;
    value.clear();
    EXPECT_TRUE(db.ReadSetting("OneTimeFix", value));
    EXPECT_EQ(value, "1");
    EXPECT_EQ(conf.reads, readsBefore);

    // A name in the table is answered from there; the file keeps its copy.
    ASSERT_TRUE(db.WriteSetting("Shadowed", "new"));
    EXPECT_TRUE(db.ReadSetting("Shadowed", value));
    EXPECT_EQ(value, "new");
    EXPECT_EQ(conf.keys.at("Shadowed"), "old");

    std::string untouched = "as given";
    EXPECT_FALSE(db.ReadSetting("Nowhere", untouched));
    EXPECT_EQ(untouched, "as given");
}

TEST_F(AgentDbConfigTest, LegacyKeyStaysWhenDatabaseWriteFails)
{
    FakeAgentConf conf;
    conf.keys = {{"OneTimeFix", "1"}};
    AgentDbConfig db(path, conf.source());
    ASSERT_TRUE(db.isOpen());
    Inspector in(path);
    in.session << "CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END";

    LogCapture log;
    std::string value;
    EXPECT_TRUE(db.ReadSetting("OneTimeFix", value)); // the file still answers
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(log.contains("The setting OneTimeFix moved from the settings file cannot be stored (agent settings): "));
    EXPECT_EQ(conf.keys.count("OneTimeFix"), 1u);
    // The refusal was named: the next one only counts.
    EXPECT_FALSE(db.WriteSetting("other", "x"));
    EXPECT_FALSE(log.contains("The setting other"));

    in.session << "DROP TRIGGER refuse";
    EXPECT_TRUE(db.ReadSetting("OneTimeFix", value));
    EXPECT_EQ(conf.keys.count("OneTimeFix"), 0u);
    EXPECT_TRUE(db.ContainsSetting("OneTimeFix"));
    EXPECT_TRUE(log.contains("Writes are taken again (agent settings); 2 write(s) were refused meanwhile"));
}

TEST_F(AgentDbConfigTest, NullValueIsAFailedRead)
{
    AgentDbConfig db(path);
    ASSERT_TRUE(db.isOpen());
    Inspector(path).session << "INSERT INTO settings(name, value) VALUES('empty', NULL)";
    LogCapture log;
    std::string value = "as given";
    EXPECT_FALSE(db.ReadSetting("empty", value));
    EXPECT_EQ(value, "as given");
    EXPECT_TRUE(log.contains("Failure in AgentDbConfig::ReadSetting, name: empty, value: as given, error: "));
}

struct NotOpenCase {
    const char* name;
    const char* relativePath;
    const char* blocker; // a file written there first, or nullptr
    const char* blockerContent;
};

class AgentDbConfigNotOpenTest : public ::testing::TestWithParam<NotOpenCase> {};

TEST_P(AgentDbConfigNotOpenTest, EveryOperationAnswersFalse)
{
    const NotOpenCase& c = GetParam();
    TempDir data;
    const std::string path = data.file(c.relativePath);
    if (c.blocker)
        data.write(c.blocker, c.blockerContent, 0600);

    FakeAgentConf conf;
    conf.keys = {{"key", "legacy"}};
    LogCapture log;
    AgentDbConfig db(path, conf.source());
    EXPECT_FALSE(db.isOpen());
    EXPECT_TRUE(log.contains("Failed to open local storage DB. Error="));

    std::string value = "as given";
    EXPECT_FALSE(db.WriteSetting("key", "v"));
    EXPECT_FALSE(db.ReadSetting("key", value));
    EXPECT_FALSE(db.ContainsSetting("key"));
    EXPECT_FALSE(db.DeleteSetting("key"));
    EXPECT_EQ(value, "as given");
    EXPECT_EQ(conf.keys.count("key"), 1u);
    for (const char* op : {"WriteSetting", "ReadSetting", "ContainsSetting", "DeleteSetting"})
        EXPECT_TRUE(log.contains(std::string("AgentDbConfig::") + op + ": DB storage not open")) << op;
    if (c.blocker) {
        EXPECT_EQ(data.read(c.blocker), c.blockerContent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, AgentDbConfigNotOpenTest,
    ::testing::Values(NotOpenCase{"MissingDataFolder", "no-data/storage/agent.sqlite3", nullptr, nullptr},
                      NotOpenCase{"NotADatabase", "storage/agent.sqlite3", "storage/agent.sqlite3",
                                  "this is not an SQLite database, and it must stay as it is\n"},
                      NotOpenCase{"StorageIsAFile", "storage/agent.sqlite3", "storage", "a plain file\n"}),
    [](const ::testing::TestParamInfo<NotOpenCase>& info) { return std::string(info.param.name); });
