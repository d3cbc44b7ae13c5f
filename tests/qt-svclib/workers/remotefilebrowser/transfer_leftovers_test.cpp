// What the start removes of file transfers a kill cut: only what the
// transfers made, found by their record or their names, never through a
// link and never a file that is not the agent's own.

#include "qt-svclib/workers/remotefilebrowser/transfer_leftovers.h"

#include "agent-common/file_identity.h"
#include "agent-common/private_files.h"
#include "support/scoped_root.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace RFB = Corvanta::RemoteFileBrowser;
namespace fs = std::filesystem;
using Corvanta::Common::FileIdentity;

FileIdentity identityOf(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_dev, st.st_ino};
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A download's hidden file noted in the record, then what became of it or
// of its folder before the next start.
TEST(TransferLeftovers, ADownloadsRecordedFileGoesOnlyWhenItIsTheOneTheTransferMade)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of another user";
    const struct Row {
        const char* name;
        // After the note: what the folder holds (the file made by default).
        std::function<void(const std::string& folder, const std::string& file)> then;
        bool removed;
    } rows[] = {
        {"the file the transfer made", [](const std::string&, const std::string&) {}, true},
        {"a user's file of that name",
         [](const std::string&, const std::string& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
         false},
        {"a second link to the file",
         [](const std::string& folder, const std::string& file) {
             ASSERT_EQ(::link(file.c_str(), (folder + "/other-name").c_str()), 0);
         },
         false},
        {"a folder now", [](const std::string&, const std::string& file) {
             ASSERT_EQ(::unlink(file.c_str()), 0);
             ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Corvanta::Test::ScopedRoot root;
        Corvanta::Test::TempDir user;
        const std::string folder = user.path() + "/home";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string name = ".payload.bin.k3j9x";
        const std::string file = folder + "/" + name;
        ASSERT_TRUE(RFB::noteDownloadTemporary(folder, identityOf(folder), name));
        user.write("home/" + name, "");
        row.then(folder, file);
        RFB::removeTransferLeftovers();
        EXPECT_EQ(exists(file), !row.removed);
        // The record is empty afterwards: a second start removes nothing.
        EXPECT_EQ(RFB::removeTransferLeftovers(), 0u);
    }
}

// The recorded folder swapped (for a link to a folder holding the name, or
// for another folder): nothing is removed there.
TEST(TransferLeftovers, ASwappedFolderIsNeverEntered)
{
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link in the folder's place" : "another folder in its place");
        Corvanta::Test::ScopedRoot root;
        Corvanta::Test::TempDir user;
        const std::string folder = user.path() + "/home";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string name = ".payload.bin.aa11b";
        ASSERT_TRUE(RFB::noteDownloadTemporary(folder, identityOf(folder), name));
        ASSERT_EQ(::rename(folder.c_str(), (user.path() + "/moved").c_str()), 0);
        const std::string elsewhere = user.path() + "/elsewhere";
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
        user.write("elsewhere/" + name, "kept");
        if (link)
            ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
        else
            ASSERT_EQ(::rename(elsewhere.c_str(), folder.c_str()), 0);
        RFB::removeTransferLeftovers();
        EXPECT_TRUE(exists((link ? elsewhere : folder) + "/" + name));
    }
}

// An upload's copy and a multi-file upload's work folder go; other names
// in the private temporary folder stay, and a link of a work folder's name
// is removed as a link, its target untouched.
TEST(TransferLeftovers, AnUploadsCopyAndWorkFolderGoAndNothingElse)
{
    Corvanta::Test::ScopedRoot root;
    const std::string temp = root.dataDir() + "/tmp";
    ASSERT_TRUE(Corvanta::Common::ensurePrivateDirectory(temp));
    Corvanta::Test::TempDir outside;
    outside.write("target/keep.txt", "kept");
    const auto write = [](const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    write(temp + "/vrxFile_upload_2026-01-01-10-00-00_big.bin.Ab12Cd", std::string(4096, 'c'));
    write(temp + "/vr-temp-2f1c/content/a.bin", "a");
    write(temp + "/vr-temp-2f1c/vr_archive.zip", "zip");
    write(temp + "/vrxFile_7_Ab12Cd", "the HTTP worker's staging file: its own sweep");
    write(temp + "/notes.txt", "another worker's");
    ASSERT_EQ(::symlink((outside.path() + "/target").c_str(), (temp + "/vr-temp-link").c_str()), 0);
    EXPECT_EQ(RFB::removeTransferLeftovers(), 2u);
    EXPECT_FALSE(exists(temp + "/vrxFile_upload_2026-01-01-10-00-00_big.bin.Ab12Cd"));
    EXPECT_FALSE(exists(temp + "/vr-temp-2f1c"));
    EXPECT_TRUE(exists(temp + "/vrxFile_7_Ab12Cd"));
    EXPECT_TRUE(exists(temp + "/notes.txt"));
    EXPECT_TRUE(exists(temp + "/vr-temp-link")) << "a link is not the agent's work folder";
    EXPECT_TRUE(exists(outside.path() + "/target/keep.txt"));
}

} // namespace
