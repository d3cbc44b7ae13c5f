// Deployment of the time-zone folder from an archive built by the test.

#include "qt-shared/utils.h"

#include "agent-common/ziputils.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

using Corvanta::Test::TempDir;

namespace {

QByteArray makeArchive(const TempDir& dir, const std::map<std::string, std::string>& files, const std::string& name)
{
    for (const auto& [file, content] : files)
        dir.write("src-" + name + "/" + file, content);
    const std::string zip = dir.file(name + ".zip");
    EXPECT_TRUE(Corvanta::Common::zipFile(zip, dir.file("src-" + name)));
    QFile f(QString::fromStdString(zip));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

std::size_t entries(const std::string& dir)
{
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

// Only the swap of the new folder into place fails.
std::string g_live;
int failIntoLive(const char* from, const char* to)
{
    if (to == g_live && std::string(from).find(".new-") != std::string::npos) {
        errno = EXDEV;
        return -1;
    }
    return std::rename(from, to);
}
// The swap fails and leaves something unusable in the way.
int failAndBlock(const char* from, const char* to)
{
    if (to == g_live && std::string(from).find(".new-") != std::string::npos) {
        Corvanta::Test::writeFile(g_live, "not a folder");
        errno = EIO;
        return -1;
    }
    return std::rename(from, to);
}

class TzDeploy : public ::testing::Test {
protected:
    void SetUp() override
    {
        live_ = dir_.file("data/tzdata");
        g_live = live_;
        archive_ = makeArchive(dir_, {{"europe", "Zone Europe/Berlin"}, {"africa", "Zone Africa/Cairo"}, {"version", "2024a"}}, "v1");
    }
    void TearDown() override { Utils::setTzDataRenameFunction(nullptr); }
    bool deploy(const QByteArray& a) { return Utils::deployTzDataFrom(a, QString::fromStdString(live_)); }

    TempDir dir_;
    std::string live_;
    QByteArray archive_;
};

TEST_F(TzDeploy, FirstDeploymentThenUpToDateThenRepair)
{
    ASSERT_TRUE(deploy(archive_));
    EXPECT_EQ(dir_.read("data/tzdata/europe"), "Zone Europe/Berlin");
    EXPECT_EQ(entries(live_), 4u); // three files and the archive copy
    EXPECT_EQ(entries(dir_.file("data")), 1u) << "work or backup folders left behind";

    Corvanta::Test::LogCapture log;
    ASSERT_TRUE(deploy(archive_));
    EXPECT_TRUE(log.contains("tzdata up to date."));

    Corvanta::Test::writeFile(dir_.file("data/tzdata/africa"), "edited");
    log.reset();
    ASSERT_TRUE(deploy(archive_));
    EXPECT_TRUE(log.contains("africa out of sync."));
    EXPECT_EQ(dir_.read("data/tzdata/africa"), "Zone Africa/Cairo");

    // A corrupt archive copy in the live folder: replaced as well.
    Corvanta::Test::writeFile(dir_.file("data/tzdata/tzdatabase.zip"), "garbage");
    ASSERT_TRUE(deploy(archive_));
    EXPECT_EQ(dir_.read("data/tzdata/tzdatabase.zip"), archive_.toStdString());
    EXPECT_EQ(entries(dir_.file("data")), 1u);
}

TEST_F(TzDeploy, NewArchiveReplacesAndBadArchiveKeepsOld)
{
    ASSERT_TRUE(deploy(archive_));
    const QByteArray v2 = makeArchive(dir_, {{"europe", "Zone Europe/Paris"}}, "v2");
    ASSERT_TRUE(deploy(v2));
    EXPECT_EQ(dir_.read("data/tzdata/europe"), "Zone Europe/Paris");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("data/tzdata/africa")));

    Corvanta::Test::LogCapture log;
    EXPECT_FALSE(deploy(QByteArray("PK not really a zip")));
    EXPECT_TRUE(log.contains("Unable to expand in temp area"));
    EXPECT_EQ(dir_.read("data/tzdata/europe"), "Zone Europe/Paris");
    EXPECT_FALSE(deploy(QByteArray()));
    EXPECT_EQ(entries(dir_.file("data")), 1u);
}

TEST_F(TzDeploy, RenameFailureTakesTheCopyPath)
{
    ASSERT_TRUE(deploy(archive_));
    const QByteArray v2 = makeArchive(dir_, {{"europe", "Zone Europe/Paris"}}, "v2");
    Utils::setTzDataRenameFunction(&failIntoLive);
    Corvanta::Test::LogCapture log;
    ASSERT_TRUE(deploy(v2));
    EXPECT_TRUE(log.contains("Unable to move"));
    EXPECT_EQ(dir_.read("data/tzdata/europe"), "Zone Europe/Paris");
    EXPECT_EQ(entries(dir_.file("data")), 1u);
}

TEST_F(TzDeploy, FailedSwapRestoresTheOldFolder)
{
    ASSERT_TRUE(deploy(archive_));
    const QByteArray v2 = makeArchive(dir_, {{"europe", "Zone Europe/Paris"}}, "v2");
    Utils::setTzDataRenameFunction(&failAndBlock);
    EXPECT_FALSE(deploy(v2));
    EXPECT_EQ(dir_.read("data/tzdata/europe"), "Zone Europe/Berlin");
    EXPECT_EQ(dir_.read("data/tzdata/africa"), "Zone Africa/Cairo");
}

} // namespace
