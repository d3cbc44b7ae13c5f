// Private folders, new files and whole-file replacement: modes are exact
// whatever the umask, and no planted link is ever followed.

#include "agent-common/private_files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Corvanta::Test::readFile;
using Corvanta::Test::TempDir;
namespace C = Corvanta::Common;

namespace {

unsigned modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffu;
}

bool isLink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PrivateDirectory, CreatesNarrowsAndRefuses)
{
    TempDir tmp;
    UmaskScope mask(0077);

    // Missing, with missing parents.
    const std::string fresh = tmp.file("a/b/private");
    std::string error;
    ASSERT_TRUE(C::ensurePrivateDirectory(fresh, &error)) << error;
    EXPECT_EQ(modeOf(fresh), 0700u);

    // Existing and too open: narrowed.
    const std::string open = tmp.file("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    EXPECT_TRUE(C::ensurePrivateDirectory(open + "/"));
    EXPECT_EQ(modeOf(open), 0700u);

    // A link to a folder elsewhere is refused; the folder keeps its mode.
    const std::string elsewhere = tmp.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    const std::string link = tmp.file("link");
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    EXPECT_FALSE(C::ensurePrivateDirectory(link, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(modeOf(elsewhere), 0755u);

    // A regular file in its place.
    const std::string file = tmp.write("plain", "x");
    EXPECT_FALSE(C::ensurePrivateDirectory(file));
}

TEST(PrivateDirectory, RefusesAFolderOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir tmp;
    const std::string foreign = tmp.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(C::ensurePrivateDirectory(foreign, &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

TEST(NewFile, ExactModeAndNeverOverAnExistingNameOrLink)
{
    TempDir tmp;
    UmaskScope mask(0077);
    const std::string data("a\0b\xff", 4);

    const std::string path = tmp.file("script.sh");
    ASSERT_TRUE(C::writeNewFile(path, data.data(), data.size(), 0755));
    EXPECT_EQ(readFile(path), data);
    EXPECT_EQ(modeOf(path), 0755u);

    std::string error;
    EXPECT_FALSE(C::writeNewFile(path, "zz", 2, 0700, &error));
    EXPECT_EQ(readFile(path), data) << "an existing file is left alone";

    // A dangling link: its target must not come into being.
    const std::string target = tmp.file("target");
    const std::string link = tmp.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(C::writeNewFile(link, "zz", 2, 0700));
    EXPECT_NE(::access(target.c_str(), F_OK), 0);

    EXPECT_FALSE(C::writeNewFile(tmp.file("missing/x"), "zz", 2, 0700, &error));
    EXPECT_FALSE(error.empty());
}

TEST(AtomicFile, ReplacesWholeFileAndTheLinkNotItsTarget)
{
    TempDir tmp;
    UmaskScope mask(0077);

    const std::string path = tmp.write("state.json", "a much longer old content");
    ASSERT_TRUE(C::writeFileAtomically(path, "new", 3, 0644));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(modeOf(path), 0644u);

    const std::string victim = tmp.write("victim", "keep me");
    const std::string link = tmp.file("linked.json");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_TRUE(C::writeFileAtomically(link, "data", 4, 0600));
    EXPECT_FALSE(isLink(link));
    EXPECT_EQ(readFile(link), "data");
    EXPECT_EQ(readFile(victim), "keep me");

    // Only the named files are left: no temporary file stays behind.
    EXPECT_EQ(entries(tmp.path()).size(), 3u);
}

TEST(AtomicFile, FailureKeepsTheOldStateAndLeavesNoTemporaryFile)
{
    TempDir tmp;
    // A folder where the file should go: the final rename fails.
    const std::string folder = tmp.file("taken");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::string error;
    EXPECT_FALSE(C::writeFileAtomically(folder, "x", 1, 0644, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"taken"});

    EXPECT_FALSE(C::writeFileAtomically(tmp.file("no/such/dir/file"), "x", 1, 0644));
}

} // namespace
