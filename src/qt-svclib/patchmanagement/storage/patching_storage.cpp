#include "qt-svclib/patchmanagement/storage/patching_storage.h"
#include "agent-common/private_files.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/db_migration.h"
#include "agent-common/settings/settings.h"
#include "agent-common/storage/sqlite_connection.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common::PatchManagement {

namespace fs = std::filesystem;

namespace {

constexpr int BusyTimeoutMs = 5000;

// The schema. Released changesets are never edited: a change is a new
// changeset appended before the release section.
const char* const UpdateScript = R"SQL(-- *********************************************************************
-- Update Database Script
-- *********************************************************************

-- Create Database Lock Table
CREATE TABLE DATABASECHANGELOGLOCK (ID INTEGER NOT NULL, LOCKED BOOLEAN NOT NULL, LOCKGRANTED TEXT, LOCKEDBY VARCHAR(255), CONSTRAINT PK_DATABASECHANGELOGLOCK PRIMARY KEY (ID));

-- Initialize Database Lock Table
DELETE FROM DATABASECHANGELOGLOCK;

INSERT INTO DATABASECHANGELOGLOCK (ID, LOCKED) VALUES (1, 0);

-- Lock Database
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 1, LOCKEDBY = 'patch-build (127.0.0.1)', LOCKGRANTED = '2021-06-14 08:41:07.000' WHERE ID = 1 AND LOCKED = 0;

-- Create Database Change Log Table
CREATE TABLE DATABASECHANGELOG (ID VARCHAR(255) NOT NULL, AUTHOR VARCHAR(255) NOT NULL, FILENAME VARCHAR(255) NOT NULL, DATEEXECUTED TEXT NOT NULL, ORDEREXECUTED INTEGER NOT NULL, EXECTYPE VARCHAR(10) NOT NULL, MD5SUM VARCHAR(35), DESCRIPTION VARCHAR(255), COMMENTS VARCHAR(255), TAG VARCHAR(255), LIQUIBASE VARCHAR(20), CONTEXTS VARCHAR(255), LABELS VARCHAR(255), DEPLOYMENT_ID VARCHAR(10));

-- Changeset C:/agent/changelog.yaml::initial create::corvanta_trelm_patching
INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('initial create', 'corvanta_trelm_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '6837215904');

-- Changeset C:/agent/changelog.yaml::add_third_party_policy_table::corvanta_trelm_patching
CREATE TABLE THIRD_PARTY_POLICY
(
    policy_json text,
    policy_hash text,
    timestamp   text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_third_party_policy_table', 'corvanta_trelm_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '6837215904');

-- Changeset C:/agent/changelog.yaml::add_patch_pending_reboot_table::corvanta_trelm_patching
CREATE TABLE PATCH_PENDING_REBOOT
(
    id        integer primary key autoincrement,
    patch_uid text not null
);

CREATE UNIQUE INDEX patch_uid_idx ON PATCH_PENDING_REBOOT(patch_uid);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_patch_pending_reboot_table', 'corvanta_trelm_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '6837215904');

-- Changeset C:/agent/changelog.yaml::add_os_patching_config_table::corvanta_trelm_patching
CREATE TABLE OS_PATCHING_CONFIG
(
    os_patching_config_json text,
    os_patching_config_hash text,
    timestamp               text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_os_patching_config_table', 'corvanta_trelm_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '6837215904');

-- Changeset C:/agent/changelog.yaml::add_cachenode_list::corvanta_3pp_patching
CREATE TABLE CACHE_NODES
(
    cachenodelist text,
    timestamp     text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_cachenode_list', 'corvanta_3pp_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '6837215904');

-- Changeset C:/agent/changelog.yaml::add_run_patches_filter::corvanta_trelm_patching
CREATE TABLE RUN_PATCHES_FILTER
(
    guid text not null
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_run_patches_filter', 'corvanta_trelm_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '6837215904');

-- Release Database Lock
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 0, LOCKEDBY = NULL, LOCKGRANTED = NULL WHERE ID = 1;
)SQL";

std::string errnoText(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// Missing levels are created root-only.
void createParentDirectories(const fs::path& file)
{
    const fs::path parent = file.parent_path();
    if (parent.empty() || fs::exists(parent))
        return;
    createParentDirectories(parent);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(errnoText("cannot create storage folder", parent.string()));
}

// The database holds the patch configuration: created 0600 before SQLite
// opens it, an existing file readable by others narrowed.
void ensurePrivateFile(const std::string& path)
{
    // The engine opens the file without a check of its kind: a FIFO or a
    // device in its place would hold it for good.
    Corvanta::Common::moveAsideSpecialFile(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST)
        throw std::runtime_error(errnoText("cannot create database file", path));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0600) != 0)
        VRLOG_WARN("Cannot restrict the permissions of {}: {}", path, std::strerror(errno));
}

// Every session waits a while for another connection's lock and never
// writes the file through a mapping (see the storage layer).
void prepare(soci::session& session)
{
    const std::string setup = Corvanta::Common::Storage::prepareConnection(session, BusyTimeoutMs);
    if (!setup.empty())
        VRLOG_WARN("The patching database is used as it is: {}", setup);
}

// One statement per call: the SQLite back end runs only the first of a text.
void execute(soci::session& session, const std::string& sql)
{
    soci::statement statement = (session.prepare << sql);
    statement.execute(true);
}

} // namespace

const std::string& defaultDivisionUid()
{
    static const std::string uid = "3f2b6c1e-8d4a-4f7e-9b21-5c0e7a9d4f18";
    return uid;
}

std::string getDivisionUid()
{
    std::string uid;
    if (Settings* settings = Settings::instance())
        uid = settings->get(SettingsType::Server, QStringLiteral("DivisionUID"), QString()).toString().toStdString();
    return uid.empty() ? defaultDivisionUid() : uid;
}

std::string defaultPatchingDatabasePath()
{
    return programDataDir() + "/storage/corvanta_trelm_patching.db3";
}

std::string PatchingStorage::configurationDigest(const std::string& json, const std::string& divisionUid)
{
    std::istringstream in(json + divisionUid);
    return CommonUtils::sha256OfStream(in);
}

PatchingStorage::PatchingStorage(std::string dbPath) : dbPath_(std::move(dbPath)) {}

std::unique_ptr<IPatchingStorage> PatchingStorage::create(const std::string& dbPath)
{
    std::unique_ptr<PatchingStorage> storage(new PatchingStorage(dbPath));
    storage->removeOldDatabase();
    storage->migrate();
    return storage;
}

void PatchingStorage::removeOldDatabase()
{
    const fs::path retired = fs::path(dbPath_).parent_path() / RetiredDatabaseName;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(retired, ec)))
        return;
    if (!fs::remove(retired, ec) || ec)
        VRLOG_ERROR("Failed to remove old Trlem database: {}", ec ? ec.message() : std::string("not removed"));
}

void PatchingStorage::migrate()
{
    VRLOG_INFO("Database Migration [{}]", dbPath_);
    if (!fs::exists(dbPath_))
        createParentDirectories(dbPath_);
    ensurePrivateFile(dbPath_);

    soci::session session(soci::sqlite3, dbPath_);
    prepare(session);
    execute(session, "PRAGMA foreign_keys = ON;");
    execute(session, "PRAGMA optimize;");
    int busyTimeout = 0;
    session << "PRAGMA busy_timeout;", soci::into(busyTimeout);
    if (busyTimeout != BusyTimeoutMs)
        VRLOG_WARN("Failed setting PRAGMA busy_timeout: {}", busyTimeout);

    DbMigration::Script script;
    std::istringstream in(UpdateScript);
    DbMigration::parseScript(script, in);
    DbMigration::run(script, session);
    migrated_ = true;
}

void PatchingStorage::ensureMigrated()
{
    const bool exists = fs::exists(dbPath_);
    const bool empty = !exists || fs::file_size(dbPath_) == 0;
    VRLOG_INFO("db file: {}, exists: {}, is empty: {}, migrated: {}", dbPath_, exists, empty, migrated_);
    if (exists && !empty && migrated_) {
        VRLOG_INFO("Skipping db migration");
        return;
    }
    migrate();
}

std::pair<std::string, std::string> PatchingStorage::getThirdPartyPolicy()
{
    ensureMigrated();
    soci::session session(soci::sqlite3, dbPath_);
    prepare(session);
    std::string policy;
    std::string hash;
    soci::indicator policyNull = soci::i_ok;
    soci::indicator hashNull = soci::i_ok;
    session << "SELECT policy_json, policy_hash FROM third_party_policy", soci::into(policy, policyNull),
        soci::into(hash, hashNull);
    if (!session.got_data())
        return {};
    return {policyNull == soci::i_ok ? policy : std::string(), hashNull == soci::i_ok ? hash : std::string()};
}

void PatchingStorage::storeThirdPartyPolicy(const std::string& policyJson, const std::string& cacheNodeList)
{
    saveThirdPartyPolicy(policyJson, configurationDigest(policyJson, getDivisionUid()), cacheNodeList);
}

void PatchingStorage::storeOsPatchingConfig(const std::string& configJson)
{
    saveOsPatchingConfig(configJson, configurationDigest(configJson, getDivisionUid()));
}

void PatchingStorage::saveThirdPartyPolicy(const std::string& policyJson, const std::string& hash,
                                           const std::string& cacheNodeList)
{
    ensureMigrated();
    soci::session session(soci::sqlite3, dbPath_);
    prepare(session);
    soci::transaction transaction(session);
    session << "DELETE FROM third_party_policy";
    session << "INSERT INTO third_party_policy (policy_json, policy_hash, timestamp) VALUES (:policy, :hash, "
               "datetime('now'))",
        soci::use(policyJson), soci::use(hash);
    session << "DELETE FROM cache_nodes";
    if (!cacheNodeList.empty())
        session << "INSERT INTO cache_nodes (cachenodelist, timestamp) VALUES (:cachenode_list, datetime('now'))",
            soci::use(cacheNodeList);
    transaction.commit();
}

void PatchingStorage::saveOsPatchingConfig(const std::string& configJson, const std::string& hash)
{
    ensureMigrated();
    soci::session session(soci::sqlite3, dbPath_);
    prepare(session);
    soci::transaction transaction(session);
    session << "DELETE FROM os_patching_config";
    session << "INSERT INTO os_patching_config (os_patching_config_json, os_patching_config_hash, timestamp) "
               "VALUES (:config, :hash, datetime('now'))",
        soci::use(configJson), soci::use(hash);
    transaction.commit();
}

bool PatchingStorage::clearPatchesFilter()
{
    ensureMigrated();
    VRLOG_DEBUG("Cleaning patches filter in sqlite db");
    soci::session session(soci::sqlite3, dbPath_);
    prepare(session);
    session << "DELETE FROM run_patches_filter";
    return true;
}

bool PatchingStorage::addPatchesFilter(const std::vector<std::string>& patchIds)
{
    ensureMigrated();
    VRLOG_DEBUG("Adding patches filter to sqlite db");
    soci::session session(soci::sqlite3, dbPath_);
    prepare(session);
    soci::transaction transaction(session);
    std::vector<std::string> ids = patchIds; // soci binds vectors by non-const reference
    session << "insert into run_patches_filter(guid) values(:guids)", soci::use(ids);
    transaction.commit();
    return true;
}

} // namespace Corvanta::Common::PatchManagement
