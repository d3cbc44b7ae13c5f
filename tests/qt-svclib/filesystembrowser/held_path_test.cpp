// Held paths: the walk from "/" that never follows a link, the check that a
// held folder still lies where its path leads, and reading only the regular
// file that was held.

#include "qt-svclib/filesystembrowser/held_path.h"

#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <vector>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Corvanta::FsDetail::HeldEntry;
using Corvanta::Common::HeldFolder;
using Corvanta::Test::TempDir;

std::string canonical(const std::string& path)
{
    return QFileInfo(QString::fromStdString(path)).canonicalFilePath().toStdString();
}

class HeldPathTest : public ::testing::Test {
protected:
    HeldPathTest() : root(canonical(dir.path()))
    {
        dir.write("real/file.txt", "content");
        Corvanta::Test::makeDirs(dir.file("real/sub"));
        Corvanta::Test::makeDirs(dir.file("other"));
        ::symlink((root + "/real").c_str(), (root + "/link").c_str());
        ::symlink((root + "/real/file.txt").c_str(), (root + "/real/filelink").c_str());
        ::mkfifo((root + "/real/pipe").c_str(), 0600);
    }
    TempDir dir;
    std::string root;
};

TEST_F(HeldPathTest, TheWalkReachesOnlyFoldersWithoutALinkAlongThePath)
{
    struct Case {
        std::string path;
        bool reached;
    };
    const Case cases[] = {
        {"/", true},
        {root, true},
        {root + "/real", true},
        {root + "/real/sub", true},
        {root + "/real/sub/", true},
        {root + "/link", false},          // the last step is a link
        {root + "/link/sub", false},      // a link along the path
        {root + "/real/file.txt", false}, // no folder
        {root + "/real/pipe", false},
        {root + "/missing", false},
        {root + "/real/../other", false}, // not a canonical path
        {root + "/./real", false},
        {"relative/real", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const HeldFolder held = HeldFolder::open(c.path);
        EXPECT_EQ(held.valid(), c.reached) << c.path;
        if (held.valid()) {
            struct stat st {};
            ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
            EXPECT_EQ(held.identity().device, st.st_dev) << c.path;
            EXPECT_EQ(held.identity().inode, st.st_ino) << c.path;
        }
    }
}

TEST_F(HeldPathTest, AFolderSwappedForALinkOrAnotherFolderIsNoLongerReached)
{
    struct Case {
        const char* name;
        void (*change)(const std::string& root);
        bool stillReached;
    };
    const Case cases[] = {
        {"nothing changed", [](const std::string&) {}, true},
        {"swapped for a link",
         [](const std::string& root) {
             ::renameat2(AT_FDCWD, (root + "/real").c_str(), AT_FDCWD, (root + "/link").c_str(), RENAME_EXCHANGE);
         },
         false},
        {"another folder put in its place",
         [](const std::string& root) {
             ::rename((root + "/real").c_str(), (root + "/moved").c_str());
             ::rename((root + "/other").c_str(), (root + "/real").c_str());
         },
         false},
        {"moved away", [](const std::string& root) { ::rename((root + "/real").c_str(), (root + "/moved").c_str()); },
         false},
    };
    for (const Case& c : cases) {
        TempDir fresh;
        const std::string r = canonical(fresh.path());
        fresh.write("real/file.txt", "content");
        Corvanta::Test::makeDirs(fresh.file("other"));
        ASSERT_EQ(::symlink((r + "/other").c_str(), (r + "/link").c_str()), 0);
        const HeldEntry entry = HeldEntry::hold(QByteArray::fromStdString(r + "/real/file.txt"));
        ASSERT_TRUE(entry.reached()) << c.name;
        ASSERT_TRUE(entry.existed) << c.name;
        c.change(r);
        EXPECT_EQ(entry.folder->stillAtItsPath(), c.stillReached) << c.name;
        EXPECT_EQ(entry.unchanged(), c.stillReached) << c.name;
        // The held folder is still the one that was held, wherever it is now.
        struct stat st {};
        ASSERT_EQ(::fstat(entry.folder->fd(), &st), 0);
        EXPECT_EQ(st.st_ino, entry.folder->identity().inode) << c.name;
    }
}

TEST_F(HeldPathTest, OnlyTheHeldRegularFileIsOpenedAndNothingBlocks)
{
    struct Case {
        std::string path;
        bool opens;
    };
    const Case cases[] = {
        {root + "/real/file.txt", true},
        {root + "/real/pipe", false},     // a FIFO nobody writes to: refused at once, never opened
        {root + "/real/sub", false},      // a folder
        {root + "/real/filelink", false}, // a link, not followed
        {root + "/link/file.txt", false}, // a link along the path
        {root + "/real/missing", false},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        QString why;
        const int fd = HeldEntry::hold(QByteArray::fromStdString(c.path)).openForReading(&why);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.path;
        EXPECT_EQ(fd >= 0, c.opens) << c.path << " " << why.toStdString();
        EXPECT_EQ(why.isEmpty(), c.opens) << c.path;
        if (fd >= 0) {
            char buffer[16] = {};
            EXPECT_EQ(::read(fd, buffer, sizeof buffer), 7);
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            ::close(fd);
        }
    }
    // A file replaced after it was held (another inode of the same name) is
    // not the one held.
    const HeldEntry held = HeldEntry::hold(QByteArray::fromStdString(root + "/real/file.txt"));
    dir.write("real/replacement", "other");
    ASSERT_EQ(::rename((root + "/real/replacement").c_str(), (root + "/real/file.txt").c_str()), 0);
    QString why;
    EXPECT_LT(held.openForReading(&why), 0);
    EXPECT_FALSE(why.isEmpty());
    EXPECT_FALSE(held.unchanged());
}

int openDescriptors()
{
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator()));
}

TEST_F(HeldPathTest, ASelectionOfManyFilesOfOneFolderHoldsOneDescriptor)
{
    // What a delete, compression or upload of 2000 selected files holds
    // while the server decides: one descriptor for their folder, not 2000.
    for (int i = 0; i < 2000; ++i)
        dir.write("many/f" + std::to_string(i), "x");
    const int before = openDescriptors();
    HeldEntry::Folders folders;
    std::vector<HeldEntry> held;
    for (int i = 0; i < 2000; ++i)
        held.push_back(HeldEntry::hold(QByteArray::fromStdString(root + "/many/f" + std::to_string(i)), &folders));
    held.push_back(HeldEntry::hold(QByteArray::fromStdString(root + "/other/x"), &folders));
    EXPECT_LE(openDescriptors() - before, 2);
    for (const HeldEntry& entry : held)
        EXPECT_TRUE(entry.unchanged());
    EXPECT_TRUE(held.front().existed);
    EXPECT_FALSE(held.back().existed);
}

TEST_F(HeldPathTest, ASelectionSpanningManyFoldersHoldsABoundedNumberAndFindsEachFolderAgain)
{
    // One file in each of more folders than a selection keeps open: the
    // folders past the bound are let go once looked at, and each is found
    // again (by its path, no link followed) only as the very folder held.
    const int count = static_cast<int>(HeldEntry::kOpenFolders) + 40;
    struct Case {
        const char* name;
        // What happens to the folder of the last entry (released) after it was held.
        void (*change)(const std::string& folder, const std::string& spare);
        bool unchanged;
        // Where the file the path leads to now lies (it must stay when the
        // entry changed); empty when the held file is removed.
        std::string (*stays)(const std::string& folder, const std::string& spare);
    };
    const Case cases[] = {
        {"nothing changed", [](const std::string&, const std::string&) {}, true,
         [](const std::string&, const std::string&) { return std::string(); }},
        {"swapped for a link",
         [](const std::string& folder, const std::string& spare) {
             ::symlink(spare.c_str(), (folder + ".link").c_str());
             ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, (folder + ".link").c_str(), RENAME_EXCHANGE);
         },
         false, [](const std::string&, const std::string& spare) { return spare + "/f.txt"; }},
        {"another folder put in its place",
         [](const std::string& folder, const std::string& spare) {
             ::rename(folder.c_str(), (folder + ".moved").c_str());
             ::rename(spare.c_str(), folder.c_str());
         },
         false, [](const std::string& folder, const std::string&) { return folder + "/f.txt"; }},
        {"moved away",
         [](const std::string& folder, const std::string&) { ::rename(folder.c_str(), (folder + ".moved").c_str()); },
         false, [](const std::string& folder, const std::string&) { return folder + ".moved/f.txt"; }},
    };
    for (const Case& c : cases) {
        TempDir fresh;
        const std::string r = canonical(fresh.path());
        for (int i = 0; i < count; ++i)
            fresh.write("d" + std::to_string(i) + "/f.txt", "held " + std::to_string(i));
        // The spare folder holds a file of the same name with other content.
        fresh.write("spare/f.txt", "not held");
        const int before = openDescriptors();
        HeldEntry::Folders folders;
        std::vector<HeldEntry> held;
        for (int i = 0; i < count; ++i)
            held.push_back(HeldEntry::hold(QByteArray::fromStdString(r + "/d" + std::to_string(i) + "/f.txt"), &folders));
        EXPECT_LE(openDescriptors() - before, static_cast<int>(HeldEntry::kOpenFolders)) << c.name;
        const HeldEntry& last = held.back();
        ASSERT_TRUE(last.reached()) << c.name;
        ASSERT_TRUE(last.existed) << c.name;
        EXPECT_FALSE(last.folder->valid()) << c.name << ": the last folder is past the bound, not held open";

        const std::string folder = r + "/d" + std::to_string(count - 1);
        c.change(folder, r + "/spare");
        EXPECT_EQ(last.unchanged(), c.unchanged) << c.name;
        EXPECT_EQ(last.folder->stillAtItsPath(), c.unchanged) << c.name;
        QString why;
        const int fd = last.openForReading(&why);
        EXPECT_EQ(fd >= 0, c.unchanged) << c.name << " " << why.toStdString();
        if (fd >= 0) {
            char buffer[32] = {};
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
                      "held " + std::to_string(count - 1))
                << c.name;
            ::close(fd);
        }
        EXPECT_EQ(FileSystemBrowser::removeFile(last, &why), c.unchanged) << c.name;
        const std::string stays = c.stays(folder, r + "/spare");
        if (stays.empty()) {
            EXPECT_NE(::access((folder + "/f.txt").c_str(), F_OK), 0) << c.name;
        } else {
            EXPECT_FALSE(why.isEmpty()) << c.name;
            EXPECT_EQ(::access(stays.c_str(), F_OK), 0) << c.name << ": " << stays << " was removed";
        }
        // Every entry still checks out (the first ones through their open
        // folders), and nothing of the checks stays open.
        for (int i = 0; i + 1 < count; ++i)
            EXPECT_TRUE(held[static_cast<std::size_t>(i)].unchanged()) << c.name << " " << i;
        EXPECT_LE(openDescriptors() - before, static_cast<int>(HeldEntry::kOpenFolders)) << c.name;
    }
}

TEST_F(HeldPathTest, ACopyIsNewAndExactlyOfItsMode)
{
    const int in = HeldEntry::hold(QByteArray::fromStdString(root + "/real/file.txt")).openForReading();
    ASSERT_GE(in, 0);
    const HeldFolder into = HeldFolder::open(root + "/other");
    ASSERT_TRUE(into.valid());
    const mode_t old = ::umask(0077);
    EXPECT_TRUE(Corvanta::Common::copyIntoNewFileAt(in, into.fd(), "copy.txt", 0640));
    ::umask(old);
    EXPECT_EQ(dir.read("other/copy.txt"), "content");
    struct stat st {};
    ASSERT_EQ(::stat((root + "/other/copy.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing is replaced, and a link there is not written through.
    ASSERT_EQ(::symlink((root + "/real/sub/target").c_str(), (root + "/other/trap").c_str()), 0);
    ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
    EXPECT_FALSE(Corvanta::Common::copyIntoNewFileAt(in, into.fd(), "copy.txt", 0600));
    EXPECT_FALSE(Corvanta::Common::copyIntoNewFileAt(in, into.fd(), "trap", 0600));
    EXPECT_NE(::access((root + "/real/sub/target").c_str(), F_OK), 0);
    ::close(in);
}

} // namespace
