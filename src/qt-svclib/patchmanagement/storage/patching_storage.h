#pragma once
// The patching database: one SQLite file holding the patch-management
// configuration last received with its digest, the policy for software from
// other vendors with its digest and cache-node list, the filter of patches
// for an apply run and a table of patches pending a reboot. Every instance
// deletes the retired database beside it and brings the schema up to date
// when it is made, and checks the file again before each operation (a file
// deleted meanwhile is migrated again). Each operation opens a connection of
// its own. Database and file-system failures leave as exceptions.
//
// One instance per use, on one thread; two instances share the file under
// SQLite's own locking.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Corvanta::Common::PatchManagement {

class IPatchingStorage {
public:
    virtual ~IPatchingStorage() = default;
    // (policy JSON, policy digest); both empty without a stored policy.
    virtual std::pair<std::string, std::string> getThirdPartyPolicy() = 0;
    virtual void storeThirdPartyPolicy(const std::string& policyJson, const std::string& cacheNodeList) = 0;
    virtual void storeOsPatchingConfig(const std::string& configJson) = 0;
    // True whenever they return; failures throw. An empty list throws and
    // inserts nothing.
    virtual bool clearPatchesFilter() = 0;
    virtual bool addPatchesFilter(const std::vector<std::string>& patchIds) = 0;
};

class PatchingStorage final : public IPatchingStorage {
public:
    static constexpr const char* RetiredDatabaseName = "corvanta_3pp_patching.db3";

    // Deletes the retired file (a failure is logged) and migrates.
    static std::unique_ptr<IPatchingStorage> create(const std::string& dbPath);

    std::pair<std::string, std::string> getThirdPartyPolicy() override;
    void storeThirdPartyPolicy(const std::string& policyJson, const std::string& cacheNodeList) override;
    void storeOsPatchingConfig(const std::string& configJson) override;
    bool clearPatchesFilter() override;
    bool addPatchesFilter(const std::vector<std::string>& patchIds) override;

    void removeOldDatabase();
    void migrate();
    void ensureMigrated();
    void saveThirdPartyPolicy(const std::string& policyJson, const std::string& hash,
                              const std::string& cacheNodeList);
    void saveOsPatchingConfig(const std::string& configJson, const std::string& hash);

    // SHA-256 (lower-case hex) of the text followed by the division id.
    static std::string configurationDigest(const std::string& json, const std::string& divisionUid);

private:
    explicit PatchingStorage(std::string dbPath);

    std::string dbPath_;
    bool migrated_ = false;
};

// The server setting "DivisionUID"; a fixed built-in identifier when empty.
std::string getDivisionUid();
// The built-in identifier.
const std::string& defaultDivisionUid();

// <data directory>/storage/corvanta_trelm_patching.db3
std::string defaultPatchingDatabasePath();

} // namespace Corvanta::Common::PatchManagement
