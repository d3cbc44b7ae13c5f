// Replacing a program from a .tar.gz package built here member by member.

#include "qt-shared/utils.h"

#include "agent-common/commonutils_system.h"
#include "support/fake_command_runner.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::tarGz;
using Corvanta::Test::TempDir;

namespace {

QString sha256Hex(const std::string& bytes)
{
    const std::string raw = CommonUtils::sha256(bytes);
    return QString::fromLatin1(QByteArray(raw.data(), static_cast<int>(raw.size())).toHex());
}

int modeOf(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class ReplaceExecutable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No sestatus answer: the fake reports it missing, as on most machines.
        cwd_ = QDir::currentPath();
    }
    void TearDown() override { EXPECT_EQ(QDir::currentPath(), cwd_) << "working directory changed"; }

    bool replace(const std::string& pkg, const QString& sha)
    {
        return Utils::replaceExecutable(QString::fromStdString(dir_.file("bin/agent")), QByteArray(pkg.data(), static_cast<int>(pkg.size())), sha);
    }

    TempDir dir_;
    Corvanta::Test::ScopedFakeCommands fake_;
    QString cwd_;
};

TEST_F(ReplaceExecutable, InstallsMemberKeepsModeAndManifest)
{
    dir_.write("bin/agent", "old", 0750);
    const std::string pkg = tarGz({{"./agent", "new-binary"}, {"agent.manifest", "v2"}, {"README", "x"}});
    ASSERT_TRUE(replace(pkg, sha256Hex(pkg)));
    EXPECT_EQ(dir_.read("bin/agent"), "new-binary");
    EXPECT_EQ(modeOf(dir_.file("bin/agent")), 0750);
    EXPECT_EQ(dir_.read("bin/agent.manifest"), "v2");
    EXPECT_NE(::access(dir_.file("bin/agent.old").c_str(), F_OK), 0);
    EXPECT_NE(::access(dir_.file("bin/README").c_str(), F_OK), 0) << "only the expected member is taken";
    EXPECT_EQ(QDir(QString::fromStdString(dir_.file("bin"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2)
        << "work directory left behind";
}

TEST_F(ReplaceExecutable, NewFileGets0755)
{
    Corvanta::Test::makeDirs(dir_.file("bin"));
    const std::string pkg = tarGz({{"agent", "fresh"}});
    ASSERT_TRUE(replace(pkg, sha256Hex(pkg)));
    EXPECT_EQ(modeOf(dir_.file("bin/agent")), 0755);
    EXPECT_TRUE(fake_->callsOf("restorecon").empty());
}

TEST_F(ReplaceExecutable, RefusalsLeaveTheTargetAlone)
{
    dir_.write("bin/agent", "old", 0755);
    dir_.write("bin/agent.manifest", "v1");
    const std::string good = tarGz({{"agent", "new"}});
    struct Case {
        const char* label;
        std::string pkg;
        QString sha;
    } cases[] = {
        {"empty digest", good, ""},
        {"upper-case digest", good, sha256Hex(good).toUpper()},
        {"wrong digest", good, sha256Hex("other")},
        {"missing member", tarGz({{"other", "x"}}), {}},
        {"symlink member", tarGz({{"agent", "", '2', "/bin/sh"}}), {}},
        {"member in a sub-folder", tarGz({{"sub/agent", "x"}}), {}},
        {"dot-dot member", tarGz({{"../agent", "x"}}), {}},
        {"corrupt gzip", std::string("\x1f\x8b\x08\x00garbage", 12), {}},
        // A GNU long name that claims 64 GiB: refused before anything is
        // allocated for it.
        {"long name of 64 GiB", tarGz({{"././@LongLink", "agent", 'L', {}, "1000000000000"}, {"agent", "x"}}), {}},
        {"empty package", std::string(), "x"},
    };
    for (auto& c : cases) {
        const QString sha = c.sha.isNull() ? sha256Hex(c.pkg) : c.sha;
        EXPECT_FALSE(replace(c.pkg, sha)) << c.label;
        EXPECT_EQ(dir_.read("bin/agent"), "old") << c.label;
        EXPECT_EQ(dir_.read("bin/agent.manifest"), "v1") << c.label;
    }
}

TEST_F(ReplaceExecutable, SelinuxRelabelsWithRestoreconOnly)
{
    fake_->onProgram("sestatus", Corvanta::Test::FakeAnswer::output("SELinux status:                 enabled\nCurrent mode: enforcing\n"));
    fake_->onProgram("restorecon", Corvanta::Test::FakeAnswer::output("Relabeled\n"));
    const std::string pkg = tarGz({{"agent", "new"}});
    Corvanta::Test::makeDirs(dir_.file("bin"));
    ASSERT_TRUE(replace(pkg, sha256Hex(pkg)));
    EXPECT_TRUE(fake_->wasCalled("restorecon", {"-v", QString::fromStdString(dir_.file("bin/agent"))}));
    for (const auto& call : fake_->calls())
        EXPECT_TRUE(call.program == "sestatus" || call.program == "restorecon") << call.program.toStdString();
}

} // namespace
