#include "qt-svclib/filetransferautomation/protected_paths.h"

#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Corvanta::Common;

TEST(ProtectedPaths, ListIsBuiltOnceWithThirteenEntries)
{
    const auto& first = fileTransferProtectedPaths();
    const auto& second = fileTransferProtectedPaths();
    EXPECT_EQ(&first, &second);
    ASSERT_EQ(first.size(), 13u);
    EXPECT_EQ(first.front(), "/bin");
    EXPECT_EQ(first[10], "/usr");
    EXPECT_EQ(first[11], programDataDir());
    EXPECT_EQ(first[12], programFilesDir());
}

TEST(ProtectedPaths, ComparedByComponentsAfterCanonicalisation)
{
    Corvanta::Test::TempDir dir;
    const std::string data = dir.path() + "/opt/CorvantaAgent/programdata";
    Corvanta::Test::makeDirs(data);
    const std::vector<std::string> protectedPaths = {"/bin", "/etc", "/usr", data};
    ASSERT_EQ(::symlink("/etc", (dir.path() + "/to-etc").c_str()), 0);
    ASSERT_EQ(::symlink(data.c_str(), (dir.path() + "/to-data").c_str()), 0);

    const struct {
        std::string folder;
        bool isProtected;
    } cases[] = {
        {"/etc", true},
        {"/etc/", true},
        {"/usr/local/x", true},
        {"/tmp/../etc", true},
        {"/tmp/./../etc/cron.d", true},
        {data + "/scripts", true},
        {dir.path() + "/to-etc/sub", true},  // a link into a protected folder
        {dir.path() + "/to-data", true},
        {"/binaries", false},               // not inside /bin
        {"/etcetera/x", false},
        {"/home/user/files", false},
        {"/", false},
        {dir.path() + "/opt/CorvantaAgent/programdatax", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isProtectedDestination(c.folder, protectedPaths), c.isProtected) << c.folder;
}
