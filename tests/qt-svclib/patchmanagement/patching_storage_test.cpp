// The patching database: creation and migration, digests, the patches filter.

#include "qt-svclib/patchmanagement/storage/patching_storage.h"

#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::vector<std::string> AllChangesets = {"initial create",
                                                "add_third_party_policy_table",
                                                "add_patch_pending_reboot_table",
                                                "add_os_patching_config_table",
                                                "add_cachenode_list",
                                                "add_run_patches_filter"};

class PatchingStorageTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file("data/storage/corvanta_trelm_patching.db3"); }

    std::vector<std::string> column(const std::string& sql)
    {
        soci::session session(soci::sqlite3, path());
        soci::rowset<std::string> rows = (session.prepare << sql);
        return std::vector<std::string>(rows.begin(), rows.end());
    }
    long long count(const std::string& table)
    {
        soci::session session(soci::sqlite3, path());
        long long n = 0;
        session << "SELECT COUNT(*) FROM " + table, soci::into(n);
        return n;
    }
    void exec(const std::string& sql)
    {
        soci::session session(soci::sqlite3, path());
        session << sql;
    }

    // Independent of the digest code under test.
    static std::string expectedDigest(const std::string& json, const std::string& division)
    {
        return QCryptographicHash::hash(QByteArray::fromStdString(json + division), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    }

    Corvanta::Test::ScopedSettings settings;
    TempDir dir;
};

} // namespace

TEST_F(PatchingStorageTest, FreshFileGetsEveryChangesetPrivately)
{
    LogCapture log;
    auto storage = PatchingStorage::create(path());
    EXPECT_EQ(column("SELECT ID FROM DATABASECHANGELOG ORDER BY rowid"), AllChangesets);
    EXPECT_THAT(column("SELECT DISTINCT CAST(ORDEREXECUTED AS TEXT) || '|' || FILENAME || '|' || DEPLOYMENT_ID || '|' "
                       "|| MD5SUM FROM DATABASECHANGELOG"),
                ElementsAre(HasSubstr("8|c:/agent/changelog.yaml|")));
    EXPECT_THAT(column("SELECT AUTHOR FROM DATABASECHANGELOG WHERE ID = 'add_cachenode_list'"),
                ElementsAre("corvanta_3pp_patching"));
    EXPECT_THAT(column("SELECT CAST(ID AS TEXT) || ',' || CAST(LOCKED AS TEXT) || ',' || IFNULL(LOCKEDBY, 'null') "
                       "FROM DATABASECHANGELOGLOCK"),
                ElementsAre("1,0,null"));
    for (const char* table : {"third_party_policy", "patch_pending_reboot", "os_patching_config", "cache_nodes",
                              "run_patches_filter"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_THAT(log.text(), HasSubstr("Database Migration [" + path() + "]"));

    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.file("data/storage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(PatchingStorageTest, ExistingFilesGetOnlyWhatTheyMiss)
{
    PatchingStorage::create(path())->storeOsPatchingConfig("{\"kept\": true}");

    // All six recorded: nothing applied again, rows kept, an open mode narrowed.
    ::chmod(path().c_str(), 0644);
    PatchingStorage::create(path());
    EXPECT_EQ(column("SELECT ID FROM DATABASECHANGELOG ORDER BY rowid"), AllChangesets);
    EXPECT_THAT(column("SELECT os_patching_config_json FROM os_patching_config"), ElementsAre("{\"kept\": true}"));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Five recorded: only the filter table is created.
    exec("DROP TABLE RUN_PATCHES_FILTER");
    exec("DELETE FROM DATABASECHANGELOG WHERE ID = 'add_run_patches_filter'");
    exec("INSERT INTO PATCH_PENDING_REBOOT (patch_uid) VALUES ('p1')");
    LogCapture log;
    const bool verbose = AgentLogger::instance().verbose();
    AgentLogger::instance().setVerbose(true);
    auto storage = PatchingStorage::create(path());
    AgentLogger::instance().setVerbose(verbose);
    EXPECT_EQ(column("SELECT ID FROM DATABASECHANGELOG ORDER BY rowid"), AllChangesets);
    EXPECT_THAT(log.text(), HasSubstr("applying changeset add_run_patches_filter corvanta_trelm_patching"));
    EXPECT_THAT(log.text(), Not(HasSubstr("applying changeset add_cachenode_list")));
    EXPECT_THAT(log.text(), Not(HasSubstr("applying changeset initial create")));
    EXPECT_EQ(count("patch_pending_reboot"), 1);
    EXPECT_EQ(count("os_patching_config"), 1);
    EXPECT_TRUE(storage->addPatchesFilter({"x"}));
    EXPECT_EQ(count("run_patches_filter"), 1);
}

TEST_F(PatchingStorageTest, RetiredDatabaseDeletedOnEveryCreation)
{
    const std::string retired = dir.file("data/storage/corvanta_3pp_patching.db3");
    Corvanta::Test::writeFile(retired, "old");
    PatchingStorage::create(path());
    EXPECT_FALSE(std::filesystem::exists(retired));
    Corvanta::Test::writeFile(retired, "old again");
    PatchingStorage::create(path());
    EXPECT_FALSE(std::filesystem::exists(retired));

    // A removal that fails (a non-empty folder in the way) is logged; the
    // store still works.
    dir.write("data/storage/corvanta_3pp_patching.db3/inside", "x");
    LogCapture log;
    auto storage = PatchingStorage::create(path());
    EXPECT_THAT(log.text(), HasSubstr("Failed to remove old Trlem database: "));
    EXPECT_TRUE(std::filesystem::exists(retired + "/inside"));
    storage->storeOsPatchingConfig("{}");
    EXPECT_EQ(count("os_patching_config"), 1);
}

TEST_F(PatchingStorageTest, ConfigurationDigestsAndSingleRows)
{
    auto storage = PatchingStorage::create(path());
    storage->storeOsPatchingConfig("{\"first\": 1}");
    storage->storeOsPatchingConfig("{\"second\": 2}");
    EXPECT_THAT(column("SELECT os_patching_config_json || '|' || os_patching_config_hash FROM os_patching_config"),
                ElementsAre("{\"second\": 2}|" + expectedDigest("{\"second\": 2}", defaultDivisionUid())));
    EXPECT_EQ(defaultDivisionUid().size(), 36u);
    EXPECT_EQ(getDivisionUid(), defaultDivisionUid());
    EXPECT_EQ(column("SELECT timestamp FROM os_patching_config")[0].size(), 19u); // YYYY-MM-DD HH:MM:SS

    settings.settings().set(SettingsType::Server, QStringLiteral("DivisionUID"), QStringLiteral("division-7"));
    EXPECT_EQ(getDivisionUid(), "division-7");
    storage->storeOsPatchingConfig("{\"second\": 2}");
    const std::string withDivision = expectedDigest("{\"second\": 2}", "division-7");
    EXPECT_THAT(column("SELECT os_patching_config_hash FROM os_patching_config"), ElementsAre(withDivision));
    EXPECT_NE(withDivision, expectedDigest("{\"second\": 2}", defaultDivisionUid()));

    // The policy: stored with its digest; an empty cache list empties the
    // cache table.
    EXPECT_EQ(storage->getThirdPartyPolicy(), std::make_pair(std::string(), std::string()));
    storage->storeThirdPartyPolicy("{\"p\": 1}", "node-a,node-b");
    EXPECT_EQ(count("cache_nodes"), 1);
    storage->storeThirdPartyPolicy("{\"p\": 2}", "");
    EXPECT_EQ(count("cache_nodes"), 0);
    EXPECT_EQ(count("third_party_policy"), 1);
    EXPECT_EQ(storage->getThirdPartyPolicy(),
              std::make_pair(std::string("{\"p\": 2}"), expectedDigest("{\"p\": 2}", "division-7")));
}

TEST_F(PatchingStorageTest, PatchesFilter)
{
    auto storage = PatchingStorage::create(path());
    EXPECT_TRUE(storage->addPatchesFilter({"a", "b", "a"}));
    EXPECT_EQ(column("SELECT guid FROM run_patches_filter ORDER BY rowid"),
              (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(storage->clearPatchesFilter());
    EXPECT_EQ(count("run_patches_filter"), 0);
    EXPECT_ANY_THROW(storage->addPatchesFilter({}));
    EXPECT_EQ(count("run_patches_filter"), 0);
}

TEST_F(PatchingStorageTest, FileDeletedMeanwhileIsMigratedAgain)
{
    auto storage = PatchingStorage::create(path());
    LogCapture log;
    storage->clearPatchesFilter();
    EXPECT_THAT(log.text(), HasSubstr("exists: true, is empty: false, migrated: true"));
    EXPECT_THAT(log.text(), HasSubstr("Skipping db migration"));

    std::filesystem::remove(path());
    log.reset();
    EXPECT_TRUE(storage->addPatchesFilter({"z"}));
    EXPECT_THAT(log.text(), HasSubstr("db file: " + path() + ", exists: false, is empty: true, migrated: true"));
    EXPECT_THAT(log.text(), HasSubstr("Database Migration ["));
    EXPECT_EQ(column("SELECT guid FROM run_patches_filter"), std::vector<std::string>{"z"});
    EXPECT_EQ(count("DATABASECHANGELOG"), 6);
}
