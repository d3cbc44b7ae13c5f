#include "agent-common/storage/agent_db_config.h"
#include "agent-common/private_files.h"

#include "agent-common/db_migration.h"
#include "agent-common/storage/sqlite_connection.h"
#include "logging/vr_log.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivane::agent::storage {
namespace {

// The schema of agent.sqlite3. Changesets are never edited once released: a
// schema change is a new changeset appended before the release section.
const char* const kUpdateScript = R"SQL(-- *********************************************************************
-- Update Database Script
-- *********************************************************************

-- Create Database Lock Table
CREATE TABLE DATABASECHANGELOGLOCK (ID INTEGER NOT NULL, LOCKED BOOLEAN NOT NULL, LOCKGRANTED TEXT, LOCKEDBY VARCHAR(255), CONSTRAINT PK_DATABASECHANGELOGLOCK PRIMARY KEY (ID));

-- Initialize Database Lock Table
DELETE FROM DATABASECHANGELOGLOCK;

INSERT INTO DATABASECHANGELOGLOCK (ID, LOCKED) VALUES (1, 0);

-- Lock Database
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 1, LOCKEDBY = 'agent-build (127.0.0.1)', LOCKGRANTED = '2020-03-02 10:15:42.000' WHERE ID = 1 AND LOCKED = 0;

-- Create Database Change Log Table
CREATE TABLE DATABASECHANGELOG (ID VARCHAR(255) NOT NULL, AUTHOR VARCHAR(255) NOT NULL, FILENAME VARCHAR(255) NOT NULL, DATEEXECUTED TEXT NOT NULL, ORDEREXECUTED INTEGER NOT NULL, EXECTYPE VARCHAR(10) NOT NULL, MD5SUM VARCHAR(35), DESCRIPTION VARCHAR(255), COMMENTS VARCHAR(255), TAG VARCHAR(255), LIQUIBASE VARCHAR(20), CONTEXTS VARCHAR(255), LABELS VARCHAR(255), DEPLOYMENT_ID VARCHAR(10));

-- Changeset C:/agent/changelog.yaml::add_agent_settings_table::corvanta
CREATE TABLE SETTINGS
(
    name    text,
    value   text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_agent_settings_table', 'corvanta', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:6f4be3a1c29d07e58b1f2a9c3d4e5f60', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_job_reports_table::corvanta
CREATE TABLE JOB_REPORTS
(
    seq     INTEGER PRIMARY KEY AUTOINCREMENT,
    job_uid text NOT NULL,
    final   INTEGER NOT NULL,
    body    text NOT NULL
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_job_reports_table', 'corvanta', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 9, '8:0c5d2e7a91b34f68a2d1e9b7c3f40a15', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Release Database Lock
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 0, LOCKEDBY = NULL, LOCKGRANTED = NULL WHERE ID = 1;
)SQL";

std::string errnoText(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// The storage folder is root's alone.
void ensureStorageFolder(const std::string& dbPath)
{
    const auto slash = dbPath.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return;
    const std::string folder = dbPath.substr(0, slash);
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0)
        return;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(errnoText("cannot create storage folder", folder));
}

// Creates the file 0600 before the database library touches it, and narrows
// an existing file that is readable by others.
void ensurePrivateFile(const std::string& path, bool exists)
{
    if (!exists) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error(errnoText("cannot create database file", path));
        ::close(fd);
        return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0600) != 0)
        VRLOG_WARN("Cannot restrict the permissions of {}: {}", path, std::strerror(errno));
}

// Settings are read and written from any thread (the distress monitor's
// rate limit among them): a lock held elsewhere never holds a caller long.
constexpr int kBusyTimeoutMs = 2000;

void execute(soci::session& session, const char* sql)
{
    soci::statement st = (session.prepare << sql);
    st.execute(true);
}

} // namespace

AgentDbConfig::AgentDbConfig(const std::string& path, LegacySettingSource legacy)
    : connection_(std::make_unique<soci::session>()),
      writes_(std::make_unique<Corvanta::Common::Storage::WriteFailureNotice>("agent settings")),
      legacy_(std::move(legacy))
{
    try {
        openDatabase(path);
        open_ = true;
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to open local storage DB. Error={}", e.what());
    }
}

AgentDbConfig::~AgentDbConfig() = default;

void AgentDbConfig::openDatabase(const std::string& path)
{
    // The database engine opens its file without a check of its kind: a FIFO
    // or a device in its place would hold it for good.
    Corvanta::Common::moveAsideSpecialFile(path);
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists)
        VRLOG_INFO("Creating agent local storage db | {}", path);

    ensureStorageFolder(path);
    ensurePrivateFile(path, exists);

    connection_->open(soci::sqlite3, path);
    // Other connections (the job reports, another program) hold the file
    // for a moment only; a caller waits no longer than this for them.
    const std::string setup = Corvanta::Common::Storage::prepareConnection(*connection_, kBusyTimeoutMs);
    if (!setup.empty())
        VRLOG_WARN("The agent database {} is used as it is: {}", path, setup);
    // One statement each: the SQLite back end runs only the first statement
    // of a text.
    execute(*connection_, "PRAGMA foreign_keys = ON");
    execute(*connection_, "PRAGMA optimize");

    // The migration applies only what is missing, so it runs on every open:
    // a file whose first migration never completed is brought up to date.
    Corvanta::Common::DbMigration::Script script;
    std::istringstream in(kUpdateScript);
    Corvanta::Common::DbMigration::parseScript(script, in);
    Corvanta::Common::DbMigration::run(script, *connection_);
}

bool AgentDbConfig::hasName(const std::string& name)
{
    long long count = 0;
    *connection_ << "SELECT COUNT(*) FROM settings WHERE name = :name", soci::use(name, "name"), soci::into(count);
    return count > 0;
}

void AgentDbConfig::store(const std::string& name, const std::string& value)
{
    if (hasName(name))
        *connection_ << "UPDATE settings SET value=:val WHERE name=:name", soci::use(value, "val"), soci::use(name, "name");
    else
        *connection_ << "INSERT INTO settings(name, value) VALUES(:name, :value)", soci::use(name, "name"),
            soci::use(value, "value");
}

bool AgentDbConfig::WriteSetting(const std::string& name, const std::string& value)
{
    if (!open_) {
        VRLOG_ERROR("AgentDbConfig::WriteSetting: DB storage not open");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        store(name, value);
        writes_->succeeded();
        return true;
    } catch (const std::exception& e) {
        writes_->failed("The setting " + name, e.what());
        return false;
    }
}

bool AgentDbConfig::ReadSetting(const std::string& name, std::string& value)
{
    if (!open_) {
        VRLOG_ERROR("AgentDbConfig::ReadSetting: DB storage not open");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (hasName(name)) {
            std::string stored;
            *connection_ << "SELECT value FROM settings WHERE name = :name", soci::use(name, "name"), soci::into(stored);
            value = stored;
            return true;
        }

        std::string legacyValue;
        if (!legacy_.read || !legacy_.read(name, legacyValue))
            return false;
        VRLOG_INFO("Reading setting from legacy location | {}={}", name, legacyValue);
        bool moved = false;
        try {
            store(name, legacyValue);
            moved = true;
            writes_->succeeded();
        } catch (const std::exception& e) {
            // The value stays in the file and is still the answer; the move
            // is tried again at the next read.
            writes_->failed("The setting " + name + " moved from the settings file", e.what());
        }
        if (moved && legacy_.remove)
            legacy_.remove(name);
        value = legacyValue;
        return true;
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failure in AgentDbConfig::ReadSetting, name: {}, value: {}, error: {}", name, value, e.what());
        return false;
    }
}

bool AgentDbConfig::ContainsSetting(const std::string& name)
{
    if (!open_) {
        VRLOG_ERROR("AgentDbConfig::ContainsSetting: DB storage not open");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        return hasName(name);
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failure in AgentDbConfig::ContainsSetting, name: {}, error: {}", name, e.what());
        return false;
    }
}

bool AgentDbConfig::DeleteSetting(const std::string& name)
{
    if (!open_) {
        VRLOG_ERROR("AgentDbConfig::DeleteSetting: DB storage not open");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (!hasName(name))
            return false;
        *connection_ << "DELETE FROM settings WHERE name=:name", soci::use(name, "name");
        writes_->succeeded();
        return true;
    } catch (const std::exception& e) {
        writes_->failed("The removal of the setting " + name, e.what());
        return false;
    }
}

} // namespace lumivane::agent::storage
