#pragma once
// Schema migrations of the agent's local SQLite databases.
//
// A database carries its schema as an embedded update script in the offline
// update-script format: comment-marked sections that create and fill a lock
// table, create a change-log table, then list changesets, each a run of plain
// SQL lines ending with the INSERT that records the changeset in
// DATABASECHANGELOG. `run` applies, inside one transaction, every changeset
// whose (id, author) pair the change log does not list yet, so running the
// same script again on every open is harmless and repairs a database whose
// first migration never finished.
//
// Typical use by a database owner:
//
//   DbMigration::Script script;
//   std::istringstream in(kMySchemaScript);
//   DbMigration::parseScript(script, in);
//   DbMigration::run(script, session);   // throws after rolling back

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace soci {
class session;
}

namespace Corvanta::Common::DbMigration {

// Parse states; a new script starts in None.
enum class ParseState : int {
    Start = 0,
    LockTable = 1,
    Lock = 2,
    ChangeLogTable = 3,
    Changeset = 4,
    Release = 5,
    None = 6,
};

struct Changeset {
    std::string id;
    std::string author;
    std::string changeLog;
    std::vector<std::string> lines; // content lines in order, leading blanks kept
};

struct Script {
    ParseState state = ParseState::None;
    // Header values and lines of the changeset being read.
    std::string currentId;
    std::string currentAuthor;
    std::string currentChangeLog;
    std::vector<std::string> currentLines;

    std::vector<Changeset> changesets;      // completed, in script order
    std::vector<std::string> lockTableLines;
    std::string lockStatement;              // parsed and listed, never run
    std::string changeLogTableStatement;
    std::string releaseStatement;           // parsed and listed, never run
};

// (ID, AUTHOR) rows of DATABASECHANGELOG.
using AppliedList = std::vector<std::pair<std::string, std::string>>;

// Fills the script from the stream. A changeset still open at the end of the
// input is completed too.
void parseScript(Script& script, std::istream& in);
// Throws std::runtime_error when the path is not a regular file.
void parseScriptFile(Script& script, const std::string& path);

// Creates missing bookkeeping tables and applies the missing changesets in one
// transaction; on any error rolls back and rethrows the database error.
void run(const Script& script, soci::session& session);

AppliedList appliedChangesets(soci::session& session);
// SQL text of every changeset whose (id, author) is not in the applied list.
std::string pendingChangesSql(const Script& script, const AppliedList& applied);

// Splits the text into statements and runs them in order; the first failing
// statement throws and the rest do not run.
void executeSql(soci::session& session, const std::string& sql);
// Joins the lines with line ends and runs the result as executeSql does.
void executeStatements(soci::session& session, const std::vector<std::string>& lines);
void executeSqlStream(soci::session& session, std::istream& in);
// Throws std::runtime_error "sql script not found" when nothing is at the path.
void executeSqlFile(soci::session& session, const std::string& path);

// The next statement: consecutive lines, each trimmed, joined by one space,
// up to a line ending with ";" — or, inside a trigger body opened by a line
// that is only "begin", up to a line that is only "end;" (any case).
std::string nextStatement(std::istream& in);

// Readable listing of a parsed script.
void printScript(const Script& script, std::ostream& out);
std::ostream& operator<<(std::ostream& out, const Script& script);

} // namespace Corvanta::Common::DbMigration
