// Folders held by descriptor: the walk from "/" that refuses links and files
// in the way, the re-check that a swapped path fails, the parent chain test
// against protected folders, and the opens that never block on a FIFO.

#include "agent-common/held_folder.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Corvanta::Test {
namespace {

using Common::EntryKind;
using Common::HeldFolder;
namespace fs = std::filesystem;

class HeldFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        makeDirs(dir.file("a/b/c"));
        dir.write("a/file", "x");
        ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("link-to-a").c_str()), 0);
    }
    TempDir dir;
};

TEST_F(HeldFolderTest, TheWalkRefusesLinksFilesAndRelativeSteps)
{
    struct Case {
        const char* what;
        std::string path;
        bool valid;
        std::string failedAt;
        int error;
    };
    const Case cases[] = {
        {"a plain folder", dir.file("a/b/c"), true, "", 0},
        {"a trailing slash", dir.file("a/b") + "/", true, "", 0},
        {"the root", "/", true, "", 0},
        {"a link in the middle", dir.file("link-to-a/b"), false, dir.file("link-to-a"), ELOOP},
        {"a link at the end", dir.file("link-to-a"), false, dir.file("link-to-a"), ELOOP},
        {"a file in the way", dir.file("a/file/x"), false, dir.file("a/file"), ENOTDIR},
        {"missing", dir.file("a/none/x"), false, dir.file("a/none"), ENOENT},
        {"a parent step", dir.file("a/b/../b"), false, dir.file("a/b/.."), EINVAL},
        {"relative", "a/b", false, "a/b", EINVAL},
    };
    for (const Case& c : cases) {
        std::string failedAt;
        int error = 0;
        const HeldFolder held = HeldFolder::open(c.path, &failedAt, &error);
        EXPECT_EQ(held.valid(), c.valid) << c.what;
        if (c.valid) {
            struct stat st {};
            ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.what;
            EXPECT_EQ(held.identity(), (Common::FileIdentity{st.st_dev, st.st_ino})) << c.what;
        } else {
            EXPECT_EQ(failedAt, c.failedAt) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
        }
    }
}

TEST_F(HeldFolderTest, FoldersAlongThePathNeedOnlyTheRightToPassThrough)
{
    // Root may read every folder: the walk is judged as "nobody", in a child.
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root to become an unprivileged account";
    makeDirs(dir.file("p/pass/inner"));
    makeDirs(dir.file("p/closed/inner"));
    for (const char* folder : {"", "/p", "/p/pass/inner", "/p/closed/inner"})
        ASSERT_EQ(::chmod((dir.path() + folder).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.file("p/pass").c_str(), 0711), 0);   // others may pass, not read
    ASSERT_EQ(::chmod(dir.file("p/closed").c_str(), 0700), 0); // others may not even pass
    struct Case {
        const char* what;
        std::string path;
        bool valid;
        int error;
    };
    const Case cases[] = {
        {"through a folder that cannot be read", dir.file("p/pass/inner"), true, 0},
        {"ending at a folder that cannot be read", dir.file("p/pass"), true, 0},
        {"through a folder that cannot be passed", dir.file("p/closed/inner"), false, EACCES},
    };
    for (const Case& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.what;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
                ::_exit(100);
            int error = 0;
            const HeldFolder held = HeldFolder::open(c.path, nullptr, &error);
            if (held.valid())
                ::_exit(held.identity() == Common::FileIdentity{st.st_dev, st.st_ino} ? 0 : 101);
            ::_exit(error == c.error ? 1 : 102);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.valid ? 0 : 1) << c.what;
    }
}

TEST_F(HeldFolderTest, CreatingMakesOnlyTheMissingFoldersAndNamesThem)
{
    std::vector<std::string> created;
    const HeldFolder held = HeldFolder::openCreating(dir.file("a/b/new/deeper"), 0750, &created);
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(created, (std::vector<std::string>{dir.file("a/b/new"), dir.file("a/b/new/deeper")}));
    EXPECT_TRUE(fs::is_directory(dir.file("a/b/new/deeper")));

    // Not through a link: the link's target gets nothing.
    created.clear();
    std::string failedAt;
    EXPECT_FALSE(HeldFolder::openCreating(dir.file("link-to-a/made"), 0750, &created, &failedAt).valid());
    EXPECT_EQ(failedAt, dir.file("link-to-a"));
    EXPECT_TRUE(created.empty());
    EXPECT_FALSE(fs::exists(dir.file("a/made")));
}

TEST_F(HeldFolderTest, AWalkBelowAHeldFolderRefusesWhatTheWalkFromTheRootRefuses)
{
    ASSERT_EQ(::symlink(dir.file("a/b").c_str(), dir.file("a/link-to-b").c_str()), 0);
    const HeldFolder a = HeldFolder::open(dir.file("a"));
    ASSERT_TRUE(a.valid());
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        int createMode;
        std::string reaches; // empty: refused
        int error;
    };
    const Case cases[] = {
        {"no step", {}, -1, dir.file("a"), 0},
        {"folders", {"b", "c"}, -1, dir.file("a/b/c"), 0},
        {"a link", {"link-to-b", "c"}, -1, "", ELOOP},
        {"a file in the way", {"file", "x"}, -1, "", ENOTDIR},
        {"missing", {"b", "none"}, -1, "", ENOENT},
        {"a parent step", {"b", ".."}, -1, "", EINVAL},
        {"missing ones made", {"b", "new", "deeper"}, 0750, dir.file("a/b/new/deeper"), 0},
        {"nothing made through a link", {"link-to-b", "made"}, 0750, "", ELOOP},
    };
    for (const Case& c : cases) {
        errno = 0;
        const int fd = Common::openFolderBelow(a.fd(), c.parts, c.createMode);
        const int error = errno;
        EXPECT_EQ(fd >= 0, !c.reaches.empty()) << c.what;
        if (fd >= 0) {
            struct stat held {};
            struct stat there {};
            ASSERT_EQ(::fstat(fd, &held), 0) << c.what;
            ASSERT_EQ(::stat(c.reaches.c_str(), &there), 0) << c.what;
            EXPECT_EQ(held.st_ino, there.st_ino) << c.what;
            ::close(fd);
        } else {
            EXPECT_EQ(error, c.error) << c.what;
        }
    }
    EXPECT_FALSE(fs::exists(dir.file("a/b/made")));
}

TEST_F(HeldFolderTest, ASwappedPathIsNoLongerTheHeldFolder)
{
    const std::string path = dir.file("a/b");
    struct Case {
        const char* what;
        std::function<void()> swap;
        bool still;
        std::string heldNowAt; // where the checked folder is after the swap
    };
    const Case cases[] = {
        {"untouched", [] {}, true, path},
        {"renamed away, a link in its place",
         [&] {
             fs::rename(path, dir.file("a/away"));
             fs::create_directory_symlink(dir.file("a/away"), path);
         },
         false, dir.file("a/away")},
        {"renamed away, another folder in its place",
         [&] {
             fs::rename(path, dir.file("a/away"));
             fs::create_directory(path);
         },
         false, dir.file("a/away")},
        {"a parent swapped for a link to where it went",
         [&] {
             fs::rename(dir.file("a"), dir.file("a-moved"));
             fs::create_directory_symlink(dir.file("a-moved"), dir.file("a"));
         },
         false, dir.file("a-moved/b")},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir.file("a"));
        fs::remove_all(dir.file("a-moved"));
        makeDirs(path);
        const HeldFolder held = HeldFolder::open(path);
        ASSERT_TRUE(held.valid()) << c.what;
        c.swap();
        EXPECT_EQ(held.stillAtItsPath(), c.still) << c.what;
        // Work through the descriptor still reaches the folder that was checked.
        const int fd = ::openat(held.fd(), "marker", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << c.what;
        ::close(fd);
        EXPECT_TRUE(fs::exists(c.heldNowAt + "/marker")) << c.what;
    }
}

TEST_F(HeldFolderTest, WithinIsJudgedByWhatTheFolderAndItsParentsAre)
{
    const std::vector<Common::FileIdentity> guarded = Common::identitiesOf({dir.file("a/b"), dir.file("missing")});
    ASSERT_EQ(guarded.size(), 1u) << "a path that does not exist is left out";
    struct Case {
        const char* what;
        std::string path;
        bool within;
    };
    const Case cases[] = {
        {"the folder itself", dir.file("a/b"), true},
        {"below it", dir.file("a/b/c"), true},
        {"its parent", dir.file("a"), false},
        {"beside it", dir.path(), false},
        {"the root", "/", false},
    };
    for (const Case& c : cases) {
        const HeldFolder held = HeldFolder::open(c.path);
        ASSERT_TRUE(held.valid()) << c.what;
        EXPECT_EQ(held.isWithinAny(guarded), c.within) << c.what;
    }
    // A held folder moved below a guarded one is inside, whatever path it was opened by.
    makeDirs(dir.file("elsewhere/x"));
    const HeldFolder moved = HeldFolder::open(dir.file("elsewhere/x"));
    ASSERT_TRUE(moved.valid());
    EXPECT_FALSE(moved.isWithinAny(guarded));
    fs::rename(dir.file("elsewhere/x"), dir.file("a/b/c/x"));
    EXPECT_TRUE(moved.isWithinAny(guarded));
}

TEST_F(HeldFolderTest, OnlyRegularFilesAreOpenedAndNothingBlocks)
{
    ASSERT_EQ(::mkfifo(dir.file("a/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(dir.file("a/file").c_str(), dir.file("a/link").c_str()), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("a/sock");
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    const HeldFolder folder = HeldFolder::open(dir.file("a"));
    ASSERT_TRUE(folder.valid());
    struct Case {
        const char* name;
        EntryKind kind;
    };
    const Case cases[] = {
        {"file", EntryKind::Regular}, {"fifo", EntryKind::Special}, {"sock", EntryKind::Special},
        {"link", EntryKind::Link},    {"b", EntryKind::Directory},   {"none", EntryKind::Missing},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::entryKindAt(folder.fd(), c.name), c.kind) << c.name;
        // Run apart, so that an open that blocks fails the test instead of hanging it.
        auto opened = std::async(std::launch::async, [&] {
            EntryKind kind = EntryKind::Unknown;
            const int fd = Common::openRegularFileAt(folder.fd(), c.name, &kind);
            if (fd >= 0)
                ::close(fd);
            return std::make_pair(fd >= 0, kind);
        });
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Give the stuck open its writer so the thread can end.
            ::close(::open(dir.file("a/fifo").c_str(), O_WRONLY | O_NONBLOCK));
            FAIL() << c.name << ": the open blocked";
        }
        const auto [ok, kind] = opened.get();
        EXPECT_EQ(ok, c.kind == EntryKind::Regular) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
    }
    ::close(sock);
}

TEST_F(HeldFolderTest, ACopyIntoANewFileIsCompleteOrLeavesNothing)
{
    makeDirs(dir.file("into"));
    dir.write("into/taken", "old");
    const HeldFolder into = HeldFolder::open(dir.file("into"));
    ASSERT_TRUE(into.valid());
    struct Case {
        const char* what;
        std::string source; // opened for reading
        std::string name;
        bool copied;
        bool created;
        int error;
    };
    const Case cases[] = {
        {"a file", dir.file("a/file"), "new", true, true, 0},
        {"over an existing file", dir.file("a/file"), "taken", false, false, EEXIST},
        {"a source that cannot be read", dir.file("a/b"), "half", false, true, EISDIR},
    };
    const mode_t old = ::umask(0077);
    for (const Case& c : cases) {
        const int in = ::open(c.source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0) << c.what;
        bool created = !c.created;
        errno = 0;
        EXPECT_EQ(Common::copyIntoNewFileAt(in, into.fd(), c.name, 0640, &created), c.copied) << c.what;
        const int error = errno;
        ::close(in);
        EXPECT_EQ(created, c.created) << c.what;
        if (c.copied) {
            EXPECT_EQ(readFile(dir.file("into/" + c.name)), "x") << c.what;
            EXPECT_EQ(fs::status(dir.file("into/" + c.name)).permissions(), static_cast<fs::perms>(0640)) << c.what;
        } else {
            EXPECT_EQ(error, c.error) << c.what;
            if (c.created) {
                EXPECT_FALSE(fs::exists(dir.file("into/" + c.name))) << c.what;
            }
        }
    }
    ::umask(old);
    EXPECT_EQ(readFile(dir.file("into/taken")), "old");
}

TEST_F(HeldFolderTest, OnlyEmptyFoldersAreRemovedAndLinksAreNotFollowed)
{
    makeDirs(dir.file("t/empty/inner"));
    makeDirs(dir.file("t/full"));
    writeFile(dir.file("t/full/keep"), "k");
    makeDirs(dir.file("target-of-link"));
    ASSERT_EQ(::symlink(dir.file("target-of-link").c_str(), dir.file("t/link").c_str()), 0);
    Common::removeEmptyFolders({dir.file("t/empty"), dir.file("t/empty/inner"), dir.file("t/full"), dir.file("t/link")});
    EXPECT_FALSE(fs::exists(dir.file("t/empty")));
    EXPECT_TRUE(fs::exists(dir.file("t/full/keep")));
    EXPECT_TRUE(fs::is_symlink(dir.file("t/link")));
    EXPECT_TRUE(fs::is_directory(dir.file("target-of-link")));
}

} // namespace
} // namespace Corvanta::Test
