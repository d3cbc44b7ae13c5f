// Copies of the built-in CA bundle: first start, an unchanged second start,
// and a program copy edited by hand.

#include "qt-shared/utils.h"

#include "agent-common/resources/common_resources.h"
#include "support/qt_message_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::TempDir;

namespace {

std::string builtInBundle()
{
    QFile f(Corvanta::Common::CaBundleResourcePath);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

TEST(CaBundleUpdate, FirstSecondAndEditedStarts)
{
    TempDir dir;
    Corvanta::Test::makeDirs(dir.file("data"));
    Corvanta::Test::makeDirs(dir.file("program"));
    dir.write("program/curl-ca-bundle.crt", "old bundle");
    const QString data = QString::fromStdString(dir.file("data"));
    const QString program = QString::fromStdString(dir.file("program"));
    const std::string bundle = builtInBundle();
    ASSERT_GT(bundle.size(), 1000u);

    {
        Corvanta::Test::QtMessageCapture qt;
        Utils::updateCaBundle(data, program);
        EXPECT_TRUE(qt.contains("Removing curl-ca-bundle.crt:  true"));
        EXPECT_TRUE(qt.contains("Update unpacked cert bundle:"));
    }
    EXPECT_EQ(dir.read("data/download/corvanta-curl-ca-bundle.crt"), bundle);
    EXPECT_EQ(dir.read("program/corvanta-curl-ca-bundle.crt"), bundle);
    EXPECT_NE(::access(dir.file("program/curl-ca-bundle.crt").c_str(), F_OK), 0);

    {
        Corvanta::Test::QtMessageCapture qt;
        Utils::updateCaBundle(data, program);
        EXPECT_TRUE(qt.contains("Verified, does not exists:"));
        EXPECT_FALSE(qt.contains("Update unpacked cert bundle:")) << "an equal program copy is left alone";
    }

    // A copy edited by hand (read-only, as the copies are) is replaced.
    const std::string edited = dir.file("program/corvanta-curl-ca-bundle.crt");
    ::chmod(edited.c_str(), 0644);
    Corvanta::Test::writeFile(edited, "tampered");
    ::chmod(edited.c_str(), 0444);
    Utils::updateCaBundle(data, program);
    EXPECT_EQ(dir.read("program/corvanta-curl-ca-bundle.crt"), bundle);

    // The right content, but not the agent's own file (writable by others,
    // another user's): rewritten, so nobody else can change what the
    // clients trust.
    struct stat st {};
    for (const bool otherUser : {false, true}) {
        if (otherUser && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(otherUser ? "another user's copy" : "a copy writable by others");
        if (otherUser)
            ASSERT_EQ(::chown(edited.c_str(), 65534, 65534), 0);
        else
            ASSERT_EQ(::chmod(edited.c_str(), 0666), 0);
        Corvanta::Test::QtMessageCapture qt;
        Utils::updateCaBundle(data, program);
        EXPECT_TRUE(qt.contains("Update unpacked cert bundle:"));
        ASSERT_EQ(::lstat(edited.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 022, 0u);
        EXPECT_EQ(dir.read("program/corvanta-curl-ca-bundle.crt"), bundle);
    }
}

} // namespace
