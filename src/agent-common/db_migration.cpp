#include "agent-common/db_migration.h"

#include "logging/vr_log.h"
#include "agent-common/held_folder.h"
#include "agent-common/private_files.h"

#include <boost/regex.hpp>
#include <soci/soci.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common::DbMigration {
namespace {

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trimRight(std::string s)
{
    while (!s.empty() && isBlank(s.back()))
        s.pop_back();
    return s;
}

std::string trimLeft(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size() && isBlank(s[i]))
        ++i;
    return s.substr(i);
}

std::string trim(const std::string& s)
{
    return trimLeft(trimRight(s));
}

bool equalsNoCase(const std::string& a, const char* b)
{
    std::size_t n = std::char_traits<char>::length(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Leaving the changeset state completes the changeset being read.
void changeState(Script& script, ParseState next)
{
    if (script.state == ParseState::Changeset) {
        script.changesets.push_back(
            Changeset{script.currentId, script.currentAuthor, script.currentChangeLog, script.currentLines});
        script.currentId.clear();
        script.currentAuthor.clear();
        script.currentChangeLog.clear();
        script.currentLines.clear();
    }
    script.state = next;
}

bool tableExists(soci::session& session, const char* query)
{
    std::string name;
    soci::indicator ind = soci::i_ok;
    session << query, soci::into(name, ind);
    return session.got_data();
}

void runOne(soci::session& session, const std::string& statement)
{
    soci::statement st = (session.prepare << statement);
    st.execute(true);
}

} // namespace

void parseScript(Script& script, std::istream& in)
{
    static const boost::regex changesetHeader(R"(-- Changeset\s+(?<changelog>\S+)::(?<id>[^:]+)::(?<author>\S+).*)");
    static const boost::regex comment(R"(--.*)");

    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trimRight(raw);
        if (line.empty())
            continue;

        boost::smatch m;
        if (boost::regex_match(line, m, changesetHeader)) {
            changeState(script, ParseState::Start);
            script.currentId = m["id"].str();
            script.currentAuthor = m["author"].str();
            script.currentChangeLog = m["changelog"].str();
            changeState(script, ParseState::Changeset);
        } else if (line == "-- Create Database Lock Table") {
            changeState(script, ParseState::LockTable);
        } else if (line == "-- Lock Database") {
            changeState(script, ParseState::Lock);
        } else if (line == "-- Release Database Lock") {
            changeState(script, ParseState::Release);
        } else if (line == "-- Create Database Change Log Table") {
            changeState(script, ParseState::ChangeLogTable);
        } else if (boost::regex_match(line, comment)) {
            // comments never reach a statement
        } else {
            switch (script.state) {
            case ParseState::LockTable:
                script.lockTableLines.push_back(line);
                break;
            case ParseState::Lock:
                script.lockStatement = line;
                break;
            case ParseState::ChangeLogTable:
                script.changeLogTableStatement = line;
                break;
            case ParseState::Release:
                script.releaseStatement = line;
                break;
            case ParseState::Changeset:
                script.currentLines.push_back(line);
                break;
            case ParseState::None:
                break;
            case ParseState::Start:
                std::cout << "recieved line in start state" << std::endl;
                break;
            }
        }
    }
    // A script may end with its last changeset instead of the release
    // section; that changeset must not be lost.
    if (script.state == ParseState::Changeset)
        changeState(script, ParseState::Start);
}

void parseScriptFile(Script& script, const std::string& path)
{
    // A regular file or nothing: a FIFO at the path would hold the reader.
    const int fd = Corvanta::Common::openRegularFile(path);
    if (fd < 0)
        throw std::runtime_error("schema migration file not found at " + path);
    std::ifstream in(Corvanta::Common::descriptorPath(fd));
    ::close(fd);
    parseScript(script, in);
}

void run(const Script& script, soci::session& session)
{
    soci::transaction tr(session); // rolls back unless committed

    if (!tableExists(session, "SELECT name FROM sqlite_master WHERE type='table' AND name='DATABASECHANGELOGLOCK'")) {
        VRLOG_DEBUG("creating lock table");
        executeStatements(session, script.lockTableLines);
    }
    if (!tableExists(session, "SELECT name FROM sqlite_master WHERE type='table' AND name='DATABASECHANGELOG'")) {
        VRLOG_DEBUG("creating change log table");
        executeSql(session, script.changeLogTableStatement);
    }
    const AppliedList applied = appliedChangesets(session);
    executeSql(session, pendingChangesSql(script, applied));

    tr.commit();
}

AppliedList appliedChangesets(soci::session& session)
{
    AppliedList applied;
    soci::rowset<soci::row> rows = (session.prepare << "select ID, AUTHOR from DATABASECHANGELOG");
    for (const soci::row& r : rows)
        applied.emplace_back(r.get<std::string>(0), r.get<std::string>(1));
    return applied;
}

std::string pendingChangesSql(const Script& script, const AppliedList& applied)
{
    VRLOG_DEBUG("changes: {}", script.changesets.size());
    std::string sql;
    for (const Changeset& cs : script.changesets) {
        const bool done = std::find(applied.begin(), applied.end(), std::make_pair(cs.id, cs.author)) != applied.end();
        if (done)
            continue;
        VRLOG_DEBUG("applying changeset {} {}", cs.id, cs.author);
        for (const std::string& line : cs.lines) {
            sql += line;
            sql += '\n';
        }
    }
    return sql;
}

void executeSql(soci::session& session, const std::string& sql)
{
    std::istringstream in(sql);
    executeSqlStream(session, in);
}

void executeStatements(soci::session& session, const std::vector<std::string>& lines)
{
    std::string sql;
    for (const std::string& line : lines) {
        sql += line;
        sql += '\n';
    }
    executeSql(session, sql);
}

void executeSqlStream(soci::session& session, std::istream& in)
{
    if (in.fail())
        return;
    std::vector<std::string> statements;
    while (in) {
        std::string statement = trim(nextStatement(in));
        if (!statement.empty())
            statements.push_back(std::move(statement));
    }
    for (const std::string& statement : statements)
        runOne(session, statement);
}

void executeSqlFile(soci::session& session, const std::string& path)
{
    const int fd = Corvanta::Common::openRegularFile(path);
    if (fd < 0)
        throw std::runtime_error("sql script not found");
    std::ifstream in(Corvanta::Common::descriptorPath(fd));
    ::close(fd);
    executeSqlStream(session, in);
}

std::string nextStatement(std::istream& in)
{
    std::string statement;
    bool triggerBody = false;
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        statement += ' ';
        statement += line;
        if (equalsNoCase(line, "begin"))
            triggerBody = true;
        if (triggerBody) {
            if (equalsNoCase(line, "end;"))
                break;
        } else if (!line.empty() && line.back() == ';') {
            break;
        }
    }
    return trimLeft(statement);
}

void printScript(const Script& script, std::ostream& out)
{
    out << "[create lock table]" << '\n';
    for (const std::string& line : script.lockTableLines)
        out << "  " << line << '\n';
    out << "[lock table]" << '\n';
    out << "  " << script.lockStatement << '\n';
    out << "[create change log table]" << '\n';
    out << "  " << script.changeLogTableStatement << '\n';
    out << "[changes]" << '\n';
    for (const Changeset& cs : script.changesets) {
        out << "  id " << cs.id << '\n';
        out << "  author " << cs.author << '\n';
        for (const std::string& line : cs.lines)
            out << "    " << line << '\n';
    }
    out << "[release lock]" << '\n';
    out << "  " << script.releaseStatement << '\n';
}

std::ostream& operator<<(std::ostream& out, const Script& script)
{
    printScript(script, out);
    return out;
}

} // namespace Corvanta::Common::DbMigration
