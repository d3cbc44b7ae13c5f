#include "qt-svclib/filetransferautomation/protected_paths.h"

#include "agent-common/fileutils.h"
#include "base/root_paths.h"

#include <boost/filesystem/operations.hpp>

namespace Corvanta::Common {

namespace {

using Components = std::vector<std::string>;

// The lexical form and, when it differs, the form with links resolved.
std::vector<Components> forms(const std::string& path)
{
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    fs::path absolute(path);
    if (absolute.is_relative())
        absolute = fs::current_path(ec) / absolute;
    std::vector<Components> result{lexicalComponents(absolute.string())};
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (!ec) {
        Components resolved = lexicalComponents(canonical.string());
        if (resolved != result.front())
            result.push_back(std::move(resolved));
    }
    return result;
}

bool isInside(const Components& path, const Components& folder)
{
    if (folder.empty() || path.size() < folder.size())
        return false;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        if (path[i] != folder[i])
            return false;
    }
    return true;
}

} // namespace

const std::vector<std::string>& fileTransferProtectedPaths()
{
    static const std::vector<std::string> paths = {
        "/bin", "/sbin", "/lib", "/lib64", "/etc", "/boot", "/dev", "/proc", "/sys", "/run", "/usr",
        programDataDir(), programFilesDir(),
    };
    return paths;
}

bool isProtectedDestination(const std::string& folder, const std::vector<std::string>& protectedPaths)
{
    const std::vector<Components> destination = forms(folder);
    for (const std::string& entry : protectedPaths) {
        for (const Components& protectedForm : forms(entry)) {
            for (const Components& destinationForm : destination) {
                if (isInside(destinationForm, protectedForm))
                    return true;
            }
        }
    }
    return false;
}

bool isProtectedDestination(const std::string& folder)
{
    return isProtectedDestination(folder, fileTransferProtectedPaths());
}

} // namespace Corvanta::Common
