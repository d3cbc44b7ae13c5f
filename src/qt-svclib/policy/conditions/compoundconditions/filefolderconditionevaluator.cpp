#include "qt-svclib/policy/conditions/compoundconditions/filefolderconditionevaluator.h"

#include "agent-common/commonutils_text.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace Corvanta::Conditions {

namespace {

bool isPseudoFileSystem(const std::string& path)
{
    return path == "/proc" || path == "/sys" || path == "/dev" || path == "/run";
}

std::string join(const std::string& folder, const char* name)
{
    return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

} // namespace

ConditionEvaluationResult FileFolderConditionEvaluator::evaluate(const AgentLib::FileFolderCondition& condition)
{
    ConditionEvaluationResult result;
    const std::size_t n = condition.names.size();
    std::size_t found = 0;
    for (const std::wstring& entry : condition.names) {
        if (patternExists(entry))
            ++found;
    }
    const bool all = condition.data.matchAll();
    if (n == 0)
        result.matched = all;
    else if (condition.includeFlag())
        result.matched = all ? found == n : found > 0;
    else
        result.matched = all ? found == 0 : found < n;
    return result;
}

bool FileFolderConditionEvaluator::patternExists(const std::wstring& entry)
{
    const std::string text = CommonUtils::toUtf8(entry);
    // Paths are bytes: the pattern is compared in the same byte-wise form.
    const std::wstring pattern = CommonUtils::widen(text);
    const auto star = entry.find(L'*');
    if (star == std::wstring::npos) {
        struct stat st;
        return ::lstat(text.c_str(), &st) == 0;
    }
    // The walk root: the folder part before the first "*".
    const std::string fixed = CommonUtils::toUtf8(entry.substr(0, star));
    std::string root;
    const auto slash = fixed.rfind('/');
    if (slash == std::string::npos)
        root = searchRoot;
    else
        root = slash == 0 ? "/" : fixed.substr(0, slash);

    auto& clock = Common::Clock::instance();
    const auto deadline = clock.steadyNow() + std::chrono::milliseconds(timeLimitMs);
    std::uint64_t entries = 0;
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        const std::string folder = stack.back();
        stack.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            VRLOG_ERROR("File system search exception: {}: {}", folder, std::strerror(errno));
            continue;
        }
        struct stat self;
        if (::fstat(::dirfd(dir), &self) == 0 && !visited.insert({self.st_dev, self.st_ino}).second) {
            ::closedir(dir);
            continue; // reached twice (a bind mount): already searched
        }
        errno = 0;
        while (dirent* item = ::readdir(dir)) {
            const char* name = item->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            if (++entries > entryLimit || clock.steadyNow() >= deadline) {
                VRLOG_ERROR("File system search limit reached: {}", text);
                ::closedir(dir);
                return false;
            }
            const std::string path = join(folder, name);
            if (CommonUtils::wildcardMatchNoCaseW(CommonUtils::widen(path), pattern) ||
                CommonUtils::wildcardMatchNoCaseW(CommonUtils::widen(name), pattern)) {
                ::closedir(dir);
                return true;
            }
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) {
                VRLOG_ERROR("File system search exception: {}: {}", path, std::strerror(errno));
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                struct stat target;
                if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
                    VRLOG_DEBUG("Symlink found, ignoring: {}", path);
                continue;
            }
            if (S_ISDIR(st.st_mode) && !isPseudoFileSystem(path))
                stack.push_back(path);
            errno = 0;
        }
        if (errno != 0)
            VRLOG_ERROR("File system search exception: {}: {}", folder, std::strerror(errno));
        ::closedir(dir);
    }
    return false;
}

} // namespace Corvanta::Conditions
