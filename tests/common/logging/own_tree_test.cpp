// The start's claim of the agent's tree: what an earlier run, an
// administrator or another user left in it, against what the start does.
// "Another user" is uid 65534, made by chown inside the temporary folder.

#include "logging/program_log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr uid_t kOther = 65534;

struct stat lstatOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

int movedAside(const std::string& dir, const std::string& name)
{
    int n = 0;
    for (const std::string& e : names(dir))
        n += e.rfind(name + ".moved-aside.", 0) == 0 ? 1 : 0;
    return n;
}

void mkdirMode(const std::string& path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

void linkAs(const std::string& target, const std::string& link, uid_t owner)
{
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
}

bool isOwnFolder(const std::string& path)
{
    const struct stat st = lstatOf(path);
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

struct Tree {
    const Corvanta::Test::TempDir& temp;
    std::string data() const { return temp.file("data"); }
    std::string at(const std::string& relative) const { return temp.file("data/" + relative); }
    std::string outside(const std::string& relative) const { return temp.file(relative); }
};

struct Case {
    const char* name;
    mode_t dataMode; // the data folder's mode before the start
    std::function<void(const Tree&)> plant;
    std::function<void(const Tree&, const OwnTreeClaim&)> check;
};

class OwnTreeClaimTest : public ::testing::TestWithParam<Case> {};

TEST_P(OwnTreeClaimTest, TheStartLeavesOnlyTheAgentsOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making entries of another user needs root";
    const Case& c = GetParam();
    Corvanta::Test::TempDir temp;
    const Tree tree{temp};
    mkdirMode(tree.data(), c.dataMode);
    mkdirMode(tree.at("logs"), 0755);
    c.plant(tree);
    const OwnTreeClaim claim = claimOwnFolders(tree.data(), {"logs/vrbar", "logs/vrdialog"});
    EXPECT_TRUE(isOwnFolder(claim.folder)) << claim.folder;
    c.check(tree, claim);
    // A second start finds the tree the agent's own: nothing more to do.
    const OwnTreeClaim again = claimOwnFolders(tree.data(), {"logs/vrbar", "logs/vrdialog"});
    EXPECT_TRUE(again.notes.empty()) << again.notes.front();
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

const Case kCases[] = {
    {"AUsersLinkAtLogsInAnOpenDataFolder", 0777,
     [](const Tree& t) {
         ASSERT_EQ(::rmdir(t.at("logs").c_str()), 0);
         mkdirMode(t.outside("theirs"), 0755, kOther);
         linkAs(t.outside("theirs"), t.at("logs"), kOther);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_TRUE(isOwnFolder(t.at("logs"))) << "a fresh log folder of the agent's";
         EXPECT_EQ(movedAside(t.data(), "logs"), 1);
         EXPECT_EQ(claim.realFolder("logs"), t.at("logs"));
         EXPECT_EQ(lstatOf(t.outside("theirs")).st_uid, kOther) << "the user's folder is left as it is";
         EXPECT_NE(joined(claim.notes).find("a link of user 65534"), std::string::npos) << joined(claim.notes);
     }},
    {"UsersLinksNamedLikeTheNextLogsInAnOpenLogFolder", 0755,
     [](const Tree& t) {
         ASSERT_EQ(::chmod(t.at("logs").c_str(), 0777), 0);
         t.temp.write("secret", "root's", 0600);
         for (int i = 0; i < 3; ++i)
             linkAs(t.outside("secret"), t.at("logs/CorvantaAgent_20270101T00.00.0" + std::to_string(i) + ".0.log"),
                    kOther);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_TRUE(isOwnFolder(t.at("logs")));
         for (const std::string& n : names(t.at("logs")))
             EXPECT_NE(n.find(".moved-aside."), std::string::npos) << n;
         EXPECT_EQ(names(t.at("logs")).size(), 3u);
         EXPECT_EQ(claim.notes.size(), 3u) << joined(claim.notes);
         EXPECT_EQ(t.temp.read("secret"), "root's");
     }},
    {"RootsLinkInAFolderOthersCouldWrite", 0777,
     [](const Tree& t) {
         mkdirMode(t.outside("elsewhere"), 0700);
         linkAs(t.outside("elsewhere"), t.at("storage"), 0);
     },
     [](const Tree& t, const OwnTreeClaim&) {
         EXPECT_TRUE(isOwnFolder(t.at("storage")));
         EXPECT_EQ(movedAside(t.data(), "storage"), 1);
     }},
    {"AUsersFolderAndFilesAtTheAgentsNames", 0777,
     [](const Tree& t) {
         mkdirMode(t.at("download"), 0755, kOther);
         t.temp.write("data/crashpad_handler", "#!/bin/sh\n", 0755);
         ASSERT_EQ(::chown(t.at("crashpad_handler").c_str(), kOther, kOther), 0);
     },
     [](const Tree& t, const OwnTreeClaim&) {
         EXPECT_TRUE(isOwnFolder(t.at("download")));
         EXPECT_EQ(movedAside(t.data(), "download"), 1);
         EXPECT_EQ(lstatOf(t.at("crashpad_handler")).st_mode, 0u) << "nothing of the user's left at the name";
         EXPECT_EQ(movedAside(t.data(), "crashpad_handler"), 1);
     }},
    {"TheAgentsOwnFilesAndFoldersStayWithTheirModesNarrowed", 0777,
     [](const Tree& t) {
         mkdirMode(t.at("storage"), 0777);
         t.temp.write("data/storage/agent.sqlite3", "db", 0666);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_TRUE(isOwnFolder(t.at("storage")));
         EXPECT_EQ(lstatOf(t.at("storage/agent.sqlite3")).st_mode & 07777, 0644u);
         EXPECT_EQ(t.temp.read("data/storage/agent.sqlite3"), "db");
         EXPECT_TRUE(claim.notes.empty()) << joined(claim.notes);
     }},
    {"ASecondNameOfAFileInAnOpenFolder", 0777,
     [](const Tree& t) {
         t.temp.write("rootfile", "root's", 0600);
         ASSERT_EQ(::link(t.outside("rootfile").c_str(), t.at("agent.dat").c_str()), 0);
     },
     [](const Tree& t, const OwnTreeClaim&) {
         EXPECT_EQ(lstatOf(t.at("agent.dat")).st_mode, 0u);
         EXPECT_EQ(t.temp.read("rootfile"), "root's");
     }},
    {"SpecialFiles", 0755,
     [](const Tree& t) {
         ASSERT_EQ(::mkfifo(t.at("roots.fifo").c_str(), 0600), 0);
         ASSERT_EQ(::mkfifo(t.at("logs/theirs.fifo").c_str(), 0600), 0);
         ASSERT_EQ(::chown(t.at("logs/theirs.fifo").c_str(), kOther, kOther), 0);
         mkdirMode(t.at("jsonoutput"), 0777);
         ASSERT_EQ(::mkfifo(t.at("jsonoutput/open.fifo").c_str(), 0600), 0);
     },
     [](const Tree& t, const OwnTreeClaim&) {
         EXPECT_TRUE(S_ISFIFO(lstatOf(t.at("roots.fifo")).st_mode)) << "root's, in a folder only root writes";
         EXPECT_EQ(lstatOf(t.at("logs/theirs.fifo")).st_mode, 0u);
         EXPECT_EQ(lstatOf(t.at("jsonoutput/open.fifo")).st_mode, 0u);
     }},
    {"RootsLinkToRootsFolderIsFollowed", 0755,
     [](const Tree& t) {
         ASSERT_EQ(::rmdir(t.at("logs").c_str()), 0);
         mkdirMode(t.outside("disk2"), 0755);
         mkdirMode(t.outside("disk2/logs"), 0755);
         linkAs(t.outside("disk2/logs"), t.at("logs"), 0);
         // In the folder the link leads to: root's choice, left as it is.
         t.temp.write("disk2/logs/CorvantaAgent_x.log", "theirs", 0644);
         ASSERT_EQ(::chown(t.outside("disk2/logs/CorvantaAgent_x.log").c_str(), kOther, kOther), 0);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_TRUE(S_ISLNK(lstatOf(t.at("logs")).st_mode)) << "root's choice stays";
         EXPECT_EQ(claim.realFolder("logs"), t.outside("disk2/logs"));
         EXPECT_EQ(claim.realFolder("logs/vrbar"), t.outside("disk2/logs/vrbar"));
         EXPECT_TRUE(isOwnFolder(t.outside("disk2/logs")));
         EXPECT_EQ(lstatOf(t.outside("disk2/logs/CorvantaAgent_x.log")).st_uid, kOther);
         EXPECT_TRUE(claim.notes.empty()) << joined(claim.notes);
     }},
    // The data folder itself relocated by root: it is the tree, and walked.
    {"RootsLinkAsTheDataFolder", 0755,
     [](const Tree& t) {
         mkdirMode(t.outside("real-data"), 0777);
         ASSERT_EQ(::rename(t.at("logs").c_str(), t.outside("real-data/logs").c_str()), 0);
         ASSERT_EQ(::rmdir(t.data().c_str()), 0);
         linkAs(t.outside("real-data"), t.data(), 0);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         // Open to others: not followed, moved aside, a fresh data folder.
         EXPECT_FALSE(S_ISLNK(lstatOf(t.data()).st_mode));
         EXPECT_EQ(claim.folder, t.data());
     }},
    {"RootsClosedLinkAsTheDataFolder", 0755,
     [](const Tree& t) {
         mkdirMode(t.outside("real-data"), 0755);
         mkdirMode(t.outside("real-data/storage"), 0777);
         ASSERT_EQ(::rmdir(t.at("logs").c_str()), 0);
         ASSERT_EQ(::rmdir(t.data().c_str()), 0);
         linkAs(t.outside("real-data"), t.data(), 0);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_TRUE(S_ISLNK(lstatOf(t.data()).st_mode));
         EXPECT_EQ(claim.folder, t.outside("real-data"));
         EXPECT_EQ(claim.realFolder("logs"), t.outside("real-data/logs"));
         EXPECT_TRUE(isOwnFolder(t.outside("real-data/storage"))) << "walked: it is the tree";
     }},
    {"RootsLinkToRootsFolderOthersCanWrite", 0755,
     [](const Tree& t) {
         ASSERT_EQ(::rmdir(t.at("logs").c_str()), 0);
         mkdirMode(t.outside("open"), 0777);
         linkAs(t.outside("open"), t.at("logs"), 0);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_TRUE(isOwnFolder(t.at("logs")));
         EXPECT_EQ(claim.realFolder("logs"), t.at("logs"));
         EXPECT_EQ(lstatOf(t.outside("open")).st_mode & 07777, 0777u) << "what the link led to is left alone";
     }},
    {"RootsLinkToAUsersFolder", 0755,
     [](const Tree& t) {
         ASSERT_EQ(::rmdir(t.at("logs").c_str()), 0);
         mkdirMode(t.outside("theirs"), 0755, kOther);
         linkAs(t.outside("theirs"), t.at("logs"), 0);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_TRUE(isOwnFolder(t.at("logs")));
         EXPECT_EQ(claim.realFolder("logs"), t.at("logs"));
         EXPECT_NE(joined(claim.notes).find("not root's alone"), std::string::npos) << joined(claim.notes);
     }},
    {"RootsLinkToRootsFolderBelowAFolderOthersWrite", 0755,
     [](const Tree& t) {
         ASSERT_EQ(::rmdir(t.at("logs").c_str()), 0);
         mkdirMode(t.outside("open"), 0777);
         mkdirMode(t.outside("open/logs"), 0755);
         linkAs(t.outside("open/logs"), t.at("logs"), 0);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_TRUE(isOwnFolder(t.at("logs"))) << "a user could swap the folder the link leads to";
         EXPECT_EQ(claim.realFolder("logs"), t.at("logs"));
     }},
    {"RootsLinkToAFileIsRootsChoice", 0755,
     [](const Tree& t) {
         t.temp.write("settings.ini", "x", 0600);
         linkAs(t.outside("settings.ini"), t.at("settings.ini"), 0);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_TRUE(S_ISLNK(lstatOf(t.at("settings.ini")).st_mode));
         EXPECT_TRUE(claim.notes.empty()) << joined(claim.notes);
     }},
    {"SharedLogFoldersAreEveryUsers", 0777,
     [](const Tree& t) {
         mkdirMode(t.at("logs/vrbar"), 01777);
         t.temp.write("data/logs/vrbar/vrbar_1.log", "tray", 0644);
         ASSERT_EQ(::chown(t.at("logs/vrbar/vrbar_1.log").c_str(), kOther, kOther), 0);
     },
     [](const Tree& t, const OwnTreeClaim& claim) {
         EXPECT_EQ(lstatOf(t.at("logs/vrbar")).st_mode & 07777, 01777u);
         EXPECT_EQ(lstatOf(t.at("logs/vrbar/vrbar_1.log")).st_uid, kOther);
         EXPECT_TRUE(claim.notes.empty()) << joined(claim.notes);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, OwnTreeClaimTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The folder the tree lies in was open to others: they could have swapped
// the whole tree. A link there at the tree's name is moved aside, and the
// folder is closed.
TEST(OwnTreeClaimParent, AnOpenFolderAboveTheTreeIsClosed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making entries of another user needs root";
    Corvanta::Test::TempDir temp;
    mkdirMode(temp.file("install"), 0777);
    mkdirMode(temp.file("elsewhere"), 0755);
    linkAs(temp.file("elsewhere"), temp.file("install/data"), 0);
    const OwnTreeClaim claim = claimOwnFolders(temp.file("install/data"), {});
    EXPECT_EQ(lstatOf(temp.file("install")).st_mode & 07777, 0755u);
    EXPECT_TRUE(isOwnFolder(temp.file("install/data"))) << "a fresh folder, not the link";
    EXPECT_EQ(claim.folder, temp.file("install/data"));
    EXPECT_EQ(movedAside(temp.file("install"), "data"), 1);
    EXPECT_NE(joined(claim.notes).find("Closed " + temp.file("install")), std::string::npos) << joined(claim.notes);
}

// A user who planted more entries than a log should name gets one line for
// the rest.
TEST(OwnTreeClaimNotes, ManyEntriesAreSummedUp)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making entries of another user needs root";
    Corvanta::Test::TempDir temp;
    mkdirMode(temp.file("data"), 0777);
    for (int i = 0; i < 150; ++i)
        linkAs("/etc/passwd", temp.file("data/l" + std::to_string(i)), kOther);
    const OwnTreeClaim claim = claimOwnFolders(temp.file("data"), {});
    ASSERT_EQ(claim.notes.size(), 101u);
    EXPECT_NE(claim.notes.back().find("and 50 more"), std::string::npos) << claim.notes.back();
    EXPECT_EQ(names(temp.file("data")).size(), 150u);
}

} // namespace
