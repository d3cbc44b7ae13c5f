#include "agent-common/db_migration.h"

#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <sstream>

namespace DbMigration = Corvanta::Common::DbMigration;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

DbMigration::Script parse(const std::string& text)
{
    DbMigration::Script script;
    std::istringstream in(text);
    DbMigration::parseScript(script, in);
    return script;
}

// Every non-empty statement of a text, in order.
std::vector<std::string> statements(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    while (in) {
        std::string s = DbMigration::nextStatement(in);
        if (!s.empty())
            out.push_back(s);
    }
    return out;
}

// The bookkeeping sections every script below shares.
const std::string kHead = R"(-- *****
-- Update Database Script
-- *****
-- Create Database Lock Table
CREATE TABLE DATABASECHANGELOGLOCK (ID INTEGER NOT NULL, LOCKED BOOLEAN NOT NULL, LOCKGRANTED TEXT, LOCKEDBY VARCHAR(255), CONSTRAINT PK_DATABASECHANGELOGLOCK PRIMARY KEY (ID));
-- Initialize Database Lock Table
DELETE FROM DATABASECHANGELOGLOCK;
INSERT INTO DATABASECHANGELOGLOCK (ID, LOCKED) VALUES (1, 0);
-- Lock Database
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 1 WHERE ID = 1 AND LOCKED = 0;
-- Create Database Change Log Table
CREATE TABLE DATABASECHANGELOG (ID VARCHAR(255) NOT NULL, AUTHOR VARCHAR(255) NOT NULL, FILENAME VARCHAR(255) NOT NULL, DATEEXECUTED TEXT NOT NULL, ORDEREXECUTED INTEGER NOT NULL, EXECTYPE VARCHAR(10) NOT NULL);
)";

std::string changeset(const std::string& id, const std::string& author, const std::string& body)
{
    return "-- Changeset db/changelog.yaml::" + id + "::" + author + "\n" + body +
           "INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, EXECTYPE) VALUES ('" + id +
           "', '" + author + "', 'db/changelog.yaml', CURRENT_TIMESTAMP, 1, 'EXECUTED');\n";
}

const std::string kRelease = "-- Release Database Lock\nUPDATE DATABASECHANGELOGLOCK SET LOCKED = 0 WHERE ID = 1;\n";

const std::string kV1 = kHead + changeset("create_items", "alice", "CREATE TABLE items (name TEXT);\n") + kRelease;
const std::string kV2 = kHead + changeset("create_items", "alice", "CREATE TABLE items (name TEXT);\n") +
                        changeset("add the notes", "bob", "CREATE TABLE notes\n(\n    body  text\n);\n") + kRelease;

struct Db {
    TempDir dir;
    soci::session session{soci::sqlite3, dir.file("test.sqlite3")};

    long long count(const std::string& sql)
    {
        long long n = -1;
        session << sql, soci::into(n);
        return n;
    }
    bool hasTable(const std::string& name)
    {
        return count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + name + "'") == 1;
    }
    // Schema and bookkeeping rows, to compare a database before and after.
    std::string snapshot()
    {
        std::string out;
        soci::rowset<soci::row> rows = (session.prepare << "SELECT name, sql FROM sqlite_master ORDER BY name");
        for (const auto& r : rows)
            out += r.get<std::string>(0) + "|" + r.get<std::string>(1, "") + "\n";
        if (hasTable("DATABASECHANGELOG")) {
            soci::rowset<soci::row> log = (session.prepare << "SELECT ID, AUTHOR FROM DATABASECHANGELOG ORDER BY ID");
            for (const auto& r : log)
                out += "log " + r.get<std::string>(0) + "/" + r.get<std::string>(1) + "\n";
        }
        if (hasTable("items")) {
            soci::rowset<std::string> items = (session.prepare << "SELECT name FROM items ORDER BY name");
            for (const auto& i : items)
                out += "item " + i + "\n";
        }
        return out;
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

} // namespace

// ---------------------------------------------------------------- parsing

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<std::string> lockTableLines;
    std::string lockStatement;
    std::string changeLogTableStatement;
    std::string releaseStatement;
    std::vector<DbMigration::Changeset> changesets;
};

class ParseScriptTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseScriptTest, FillsSectionsAndChangesets)
{
    const ParseCase& c = GetParam();
    const DbMigration::Script s = parse(c.text);
    EXPECT_EQ(s.lockTableLines, c.lockTableLines);
    EXPECT_EQ(s.lockStatement, c.lockStatement);
    EXPECT_EQ(s.changeLogTableStatement, c.changeLogTableStatement);
    EXPECT_EQ(s.releaseStatement, c.releaseStatement);
    ASSERT_EQ(s.changesets.size(), c.changesets.size());
    for (std::size_t i = 0; i < c.changesets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.changesets[i].id, c.changesets[i].id);
        EXPECT_EQ(s.changesets[i].author, c.changesets[i].author);
        EXPECT_EQ(s.changesets[i].changeLog, c.changesets[i].changeLog);
        EXPECT_EQ(s.changesets[i].lines, c.changesets[i].lines);
    }
    EXPECT_TRUE(s.currentLines.empty());
    EXPECT_TRUE(s.currentId.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ParseScriptTest,
    ::testing::Values(
        ParseCase{"AllSections",
                  "-- banner\n"
                  "-- Create Database Lock Table\n"
                  "CREATE TABLE L (ID INTEGER);\n"
                  "-- Initialize Database Lock Table\n"
                  "DELETE FROM L;\n"
                  "\n"
                  "INSERT INTO L VALUES (1);   \n"
                  "-- Lock Database\n"
                  "UPDATE L SET X = 0;\n"
                  "UPDATE L SET X = 1;\n"
                  "-- Create Database Change Log Table\n"
                  "CREATE TABLE C (ID TEXT);\n"
                  "-- Changeset C:/agent/changelog.yaml::first::alice\n"
                  "CREATE TABLE A (x);\n"
                  "-- Release Database Lock\n"
                  "UPDATE L SET X = 0;\n",
                  {"CREATE TABLE L (ID INTEGER);", "DELETE FROM L;", "INSERT INTO L VALUES (1);"},
                  "UPDATE L SET X = 1;",
                  "CREATE TABLE C (ID TEXT);",
                  "UPDATE L SET X = 0;",
                  {{"first", "alice", "C:/agent/changelog.yaml", {"CREATE TABLE A (x);"}}}},
        ParseCase{"CommentsDroppedBlanksKeptIdWithBlanks",
                  "-- Changeset db/x.yaml::add the index now::alice (generated) 12:00\n"
                  "CREATE TABLE SETTINGS\n"
                  "-- a remark inside the changeset\n"
                  "(\n"
                  "    name    text,\t \n"
                  "    value   text\n"
                  ");\n"
                  "--\n"
                  ";\n"
                  "-- Release Database Lock\n",
                  {},
                  "",
                  "",
                  "",
                  {{"add the index now",
                    "alice",
                    "db/x.yaml",
                    {"CREATE TABLE SETTINGS", "(", "    name    text,", "    value   text", ");", ";"}}}},
        ParseCase{"ChangesetEndsAtNextHeaderAndAtEndOfScript",
                  "IGNORED BEFORE ANY SECTION;\n"
                  "-- Changeset a.yaml::one::alice\n"
                  "CREATE TABLE A (x);\n"
                  "-- Changeset b.yaml::two::bob\n"
                  "CREATE TABLE B (x);\n"
                  "INSERT INTO B VALUES (1);",
                  {},
                  "",
                  "",
                  "",
                  {{"one", "alice", "a.yaml", {"CREATE TABLE A (x);"}},
                   {"two", "bob", "b.yaml", {"CREATE TABLE B (x);", "INSERT INTO B VALUES (1);"}}}},
        ParseCase{"NoSectionHeaderGivesEmptyScript", "CREATE TABLE A (x);\nINSERT INTO A VALUES (1);\n", {}, "", "", "",
                  {}},
        ParseCase{"MalformedChangesetHeaderIsAComment",
                  "-- Changeset no-separators-here\nCREATE TABLE A (x);\n", {}, "", "", "", {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(DbMigrationPrint, ListsEverySection)
{
    const DbMigration::Script s = parse("-- Create Database Lock Table\nL1;\nL2;\n-- Lock Database\nLOCK;\n"
                                        "-- Create Database Change Log Table\nLOG;\n"
                                        "-- Changeset f.yaml::c1::ann\nA;\n  B;\n-- Release Database Lock\nREL;\n");
    std::ostringstream out;
    out << s;
    EXPECT_EQ(out.str(), "[create lock table]\n  L1;\n  L2;\n[lock table]\n  LOCK;\n[create change log table]\n  LOG;\n"
                         "[changes]\n  id c1\n  author ann\n    A;\n      B;\n[release lock]\n  REL;\n");
}

// ------------------------------------------------------------ statements

struct StatementCase {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
};

class NextStatementTest : public ::testing::TestWithParam<StatementCase> {};

TEST_P(NextStatementTest, SplitsText)
{
    EXPECT_EQ(statements(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NextStatementTest,
    ::testing::Values(
        StatementCase{"MultiLineCreate",
                      "CREATE TABLE SETTINGS\n(\n    name    text,\n    value   text\n);\n",
                      {"CREATE TABLE SETTINGS ( name    text, value   text );"}},
        StatementCase{"OneStatementPerLine",
                      "  INSERT INTO a VALUES (1);  \nINSERT INTO a VALUES (2);",
                      {"INSERT INTO a VALUES (1);", "INSERT INTO a VALUES (2);"}},
        StatementCase{"TriggerBodyOnOwnLines",
                      "CREATE TRIGGER t AFTER INSERT ON a FOR EACH ROW\nBEGIN\n  INSERT INTO b VALUES (1);\n"
                      "  UPDATE b SET x = 2;\nEND;\nSELECT 1;\n",
                      {"CREATE TRIGGER t AFTER INSERT ON a FOR EACH ROW BEGIN INSERT INTO b VALUES (1); UPDATE b SET x = "
                       "2; END;",
                       "SELECT 1;"}},
        StatementCase{"TriggerKeywordsInLowerCase",
                      "create trigger t after insert on a\nbegin\n insert into b values (1);\nend;\n",
                      {"create trigger t after insert on a begin insert into b values (1); end;"}},
        StatementCase{"BeginOnHeaderLineIsCutAtFirstInnerStatement",
                      "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  INSERT INTO b VALUES (1);\nEND;\n",
                      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN INSERT INTO b VALUES (1);", "END;"}},
        StatementCase{"LoneSemicolonEndsStatement",
                      "INSERT INTO a\nVALUES (1)\n;\nSELECT 2;\n",
                      {"INSERT INTO a VALUES (1) ;", "SELECT 2;"}},
        StatementCase{"UnterminatedTailIsReturned", "SELECT 1;\nSELECT\n2", {"SELECT 1;", "SELECT 2"}},
        StatementCase{"OnlyBlankLines", "\n   \n\t\n", {}}),
    [](const ::testing::TestParamInfo<StatementCase>& info) { return std::string(info.param.name); });

TEST(DbMigrationExecute, RunsTriggerAsOneStatementAndStopsAtFirstFailure)
{
    Db db;
    DbMigration::executeSql(db.session, "CREATE TABLE a (x INTEGER);\nCREATE TABLE b (x INTEGER);\n"
                                        "CREATE TRIGGER t AFTER INSERT ON a FOR EACH ROW\nBEGIN\n"
                                        "  INSERT INTO b VALUES (NEW.x);\n  INSERT INTO b VALUES (NEW.x * 10);\nEND;\n"
                                        "INSERT INTO a VALUES (4);\n");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM b"), 2);
    EXPECT_EQ(db.count("SELECT SUM(x) FROM b"), 44);

    EXPECT_THROW(DbMigration::executeStatements(db.session, {"CREATE TABLE c (x);", "NOT SQL AT ALL;",
                                                             "CREATE TABLE d (x);"}),
                 soci::soci_error);
    EXPECT_TRUE(db.hasTable("c"));
    EXPECT_FALSE(db.hasTable("d"));
}

TEST(DbMigrationExecute, FileOperationsRefuseMissingPaths)
{
    TempDir dir;
    DbMigration::Script script;
    const std::string missing = dir.file("absent.sql");
    try {
        DbMigration::parseScriptFile(script, missing);
        ADD_FAILURE() << "no error for a missing script";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "schema migration file not found at " + missing);
    }
    // A folder is not a script either.
    EXPECT_THROW(DbMigration::parseScriptFile(script, dir.path()), std::runtime_error);

    Db db;
    try {
        DbMigration::executeSqlFile(db.session, missing);
        ADD_FAILURE() << "no error for a missing sql file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "sql script not found");
    }

    DbMigration::parseScriptFile(script, dir.write("v1.sql", kV1));
    ASSERT_EQ(script.changesets.size(), 1u);
    DbMigration::executeSqlFile(db.session, dir.write("x.sql", "CREATE TABLE x\n(a);\n"));
    EXPECT_TRUE(db.hasTable("x"));
}

// -------------------------------------------------------------- running

TEST(DbMigrationRun, AppliesOnceAndRerunsAreIdempotent)
{
    Db db;
    DbMigration::run(parse(kV1), db.session);
    EXPECT_TRUE(db.hasTable("DATABASECHANGELOGLOCK"));
    EXPECT_TRUE(db.hasTable("items"));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM DATABASECHANGELOGLOCK WHERE ID = 1 AND LOCKED = 0"), 1);
    EXPECT_THAT(DbMigration::appliedChangesets(db.session), ElementsAre(std::make_pair("create_items", "alice")));
    db.session << "INSERT INTO items VALUES ('kept')";
    const std::string before = db.snapshot();

    VerboseLog verbose;
    LogCapture log;
    DbMigration::run(parse(kV1), db.session);
    EXPECT_EQ(db.snapshot(), before);
    EXPECT_TRUE(log.contains("changes: 1"));
    EXPECT_FALSE(log.contains("applying changeset"));
    EXPECT_FALSE(log.contains("creating lock table"));

    // A newer script applies only its new changeset.
    log.reset();
    DbMigration::run(parse(kV2), db.session);
    EXPECT_TRUE(log.contains("changes: 2"));
    EXPECT_TRUE(log.contains("applying changeset add the notes bob"));
    EXPECT_FALSE(log.contains("applying changeset create_items"));
    EXPECT_TRUE(db.hasTable("notes"));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM items WHERE name = 'kept'"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM DATABASECHANGELOG"), 2);
}

TEST(DbMigrationRun, CompletesHalfMigratedDatabase)
{
    Db db;
    // Bookkeeping exists (and the lock row is gone) but no changeset ran.
    DbMigration::executeStatements(db.session, {parse(kV1).lockTableLines[0], parse(kV1).changeLogTableStatement});
    VerboseLog verbose;
    LogCapture log;
    DbMigration::run(parse(kV1), db.session);
    EXPECT_FALSE(log.contains("creating lock table"));
    EXPECT_FALSE(log.contains("creating change log table"));
    EXPECT_TRUE(db.hasTable("items"));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM DATABASECHANGELOGLOCK"), 0);
}

struct PendingCase {
    const char* name;
    DbMigration::AppliedList applied;
    std::string expectedSql;
};

class PendingChangesTest : public ::testing::TestWithParam<PendingCase> {};

TEST_P(PendingChangesTest, SelectsByIdAndAuthor)
{
    DbMigration::Script s = parse("-- Changeset a.yaml::c1::alice\nA1;\n  A2;\n-- Changeset b.yaml::c2::bob\nB1;\n");
    EXPECT_EQ(DbMigration::pendingChangesSql(s, GetParam().applied), GetParam().expectedSql);
}

INSTANTIATE_TEST_SUITE_P(
    AppliedLists, PendingChangesTest,
    ::testing::Values(PendingCase{"NothingApplied", {}, "A1;\n  A2;\nB1;\n"},
                      PendingCase{"FirstApplied", {{"c1", "alice"}}, "B1;\n"},
                      PendingCase{"SameIdOtherAuthorAppliesAgain", {{"c1", "bob"}, {"c2", "bob"}}, "A1;\n  A2;\n"},
                      PendingCase{"AllApplied", {{"c2", "bob"}, {"c1", "alice"}}, ""},
                      PendingCase{"IdComparedExactly", {{"C1", "alice"}, {"c2 ", "bob"}}, "A1;\n  A2;\nB1;\n"}),
    [](const ::testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

struct RollbackCase {
    const char* name;
    bool migrateFirst;
    std::string script;
};

class RollbackTest : public ::testing::TestWithParam<RollbackCase> {};

TEST_P(RollbackTest, FailureLeavesDatabaseUnchanged)
{
    const RollbackCase& c = GetParam();
    Db db;
    if (c.migrateFirst) {
        DbMigration::run(parse(kV1), db.session);
        db.session << "INSERT INTO items VALUES ('before')";
    }
    const std::string before = db.snapshot();

    EXPECT_THROW(DbMigration::run(parse(c.script), db.session), soci::soci_error);
    EXPECT_EQ(db.snapshot(), before);
    // The session stays usable: the transaction really ended.
    DbMigration::run(parse(kV1), db.session);
    EXPECT_TRUE(db.hasTable("items"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RollbackTest,
    ::testing::Values(
        RollbackCase{"FailingChangesetOnMigratedDb", true,
                     kHead + changeset("create_items", "alice", "CREATE TABLE items (name TEXT);\n") +
                         changeset("broken", "bob",
                                   "CREATE TABLE extra (x);\nINSERT INTO items VALUES ('added');\n"
                                   "UPDATE nowhere SET x = 1;\n") +
                         kRelease},
        RollbackCase{"FailingChangesetOnNewDb", false,
                     kHead + changeset("broken", "bob", "CREATE TABLE extra (x);\nSELECT * FROM nowhere;\n") + kRelease},
        RollbackCase{"ScriptWithoutSectionsOnNewDb", false, "CREATE TABLE extra (x);\n"}),
    [](const ::testing::TestParamInfo<RollbackCase>& info) { return std::string(info.param.name); });
