// The data folder was open to every user before the start, and uid 65534
// made `storage` and `download` links to folders of its own: with every
// worker of the production table running, none of the agent's databases,
// ledgers or CA bundles lies in a folder the user owns, and nothing of root's
// was written there.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Test::WholeAgent {
namespace {

namespace fs = std::filesystem;

const uid_t kOtherUid = 65534;

std::string theirs(const TempDir& root) { return root.file("theirs-tree"); }

const Preparation prepare("a user's links in the open data folder", [](Setup& s) {
    const std::string data = s.root.file("opt/CorvantaAgent/programdata");
    fs::create_directories(data);
    ::chmod(data.c_str(), 0777);
    for (const char* folder : {"storage", "download"}) {
        const std::string own = theirs(s.root) + "/" + folder;
        fs::create_directories(own);
        ::chown(theirs(s.root).c_str(), kOtherUid, kOtherUid);
        ::chown(own.c_str(), kOtherUid, kOtherUid);
        const std::string link = data + "/" + folder;
        if (::symlink(own.c_str(), link.c_str()) == 0)
            ::lchown(link.c_str(), kOtherUid, kOtherUid);
    }
});

// Every folder above the real file is root's and open to nobody else (a
// sticky one aside).
bool liesInRootsFolders(const std::string& path)
{
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec)
        return false;
    for (fs::path p = real.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            ((st.st_mode & 002) != 0 && (st.st_mode & S_ISVTX) == 0))
            return false;
    }
    return true;
}

TEST(WholeAgent, NoneOfTheAgentsFilesLiesInAFolderAUserMade)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's links need root";
    Agent& agent = Agent::get();
    const std::string data = agent.root().file("opt/CorvantaAgent/programdata");
    const char* const files[] = {"storage/agent.sqlite3", "storage/scripting-run-ledger",
                                 "download/corvanta-curl-ca-bundle.crt"};
    // Each is made at the start; where one is missing, the others are still
    // looked at.
    EXPECT_TRUE(waitFor(
        [&] {
            for (const char* f : files)
                if (::access((data + "/" + f).c_str(), F_OK) != 0)
                    return false;
            return true;
        },
        60000))
        << agent.log();
    for (const char* f : files) {
        EXPECT_EQ(::access((data + "/" + f).c_str(), F_OK), 0) << f;
        EXPECT_TRUE(liesInRootsFolders(data + "/" + f)) << f;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(theirs(agent.root()), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        EXPECT_FALSE(::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) << "root's entry " << it->path();
    }
    struct stat st {};
    ASSERT_EQ(::lstat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << "the data folder is closed again";
    EXPECT_TRUE(agent.logged("Moved aside " + data + "/storage (a link of user 65534)")) << agent.log();
    EXPECT_TRUE(agent.running());
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
