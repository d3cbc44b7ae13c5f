#include "agentlib/persistence/open_context.h"

#include "base/root_paths.h"

#include <filesystem>
#include <ostream>
#include <system_error>

#include <sys/stat.h>

namespace Corvanta::AgentLib::Persistence {

namespace {

std::string storageDir()
{
    return Common::programDataDir() + "/storage";
}

} // namespace

std::string credentialDatabasePath()
{
    return storageDir() + "/resources.s3db";
}

std::shared_ptr<v1::Context> openPersistenceContext(const PassPhraseProvider& passPhrase, std::ostream& err,
                                                    int busyTimeoutMs)
{
    try {
        const std::string dir = storageDir();
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir);
            // Credentials live here: owner only.
            if (::chmod(dir.c_str(), 0700) != 0)
                throw std::system_error(errno, std::generic_category(), "chmod " + dir);
        }
        SQLite::db_filename_t name;
        name.db_filename_utf8_ = credentialDatabasePath();
        name.is_uri_ = false;
        return v1::create_context(name, passPhrase, busyTimeoutMs);
    } catch (const std::exception& e) {
        err << "Error while initializing persistence context: " << e.what() << std::endl;
    } catch (...) {
        err << "Error while initializing persistence context: unknown exception" << std::endl;
    }
    return nullptr;
}

} // namespace Corvanta::AgentLib::Persistence
