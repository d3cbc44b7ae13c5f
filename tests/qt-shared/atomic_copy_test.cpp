// Copies put in place through the one atomic writer: a copy that cannot be
// written (a full disk) leaves the file it would replace as it was, and the
// copy has the source's bytes and the mode asked for.

#include "agent-common/atomic_copy.h"
#include "agent-common/resources/common_resources.h"
#include "qt-shared/utils.h"

#include "support/mount_namespace.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <functional>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>

using Corvanta::Test::TempDir;

namespace {

std::string resourceText(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AtomicCopy, TheCopyHasTheSourcesBytesAndTheModeAskedFor)
{
    TempDir dir;
    const std::string source = dir.write("source", "the bytes", 0750);
    const QString q = QString::fromStdString(source);
    EXPECT_TRUE(Corvanta::Common::copyFileAtomically(q, QString::fromStdString(dir.file("same-mode"))));
    EXPECT_EQ(dir.read("same-mode"), "the bytes");
    EXPECT_EQ(modeOf(dir.file("same-mode")), 0750u);
    dir.write("given-mode", "older and longer content");
    EXPECT_TRUE(Corvanta::Common::copyFileAtomically(q, QString::fromStdString(dir.file("given-mode")), 0640));
    EXPECT_EQ(dir.read("given-mode"), "the bytes");
    EXPECT_EQ(modeOf(dir.file("given-mode")), 0640u);
    // A resource: read-only for everyone unless told otherwise.
    const std::string bundle = dir.file("bundle");
    EXPECT_TRUE(Corvanta::Common::copyFileAtomically(Corvanta::Common::CaBundleResourcePath,
                                                     QString::fromStdString(bundle)));
    EXPECT_EQ(Corvanta::Test::readFile(bundle), resourceText(Corvanta::Common::CaBundleResourcePath));
    EXPECT_EQ(modeOf(bundle), 0444u);
    // A source that cannot be read leaves the target alone.
    std::string error;
    EXPECT_FALSE(Corvanta::Common::copyFileAtomically(QString::fromStdString(dir.file("none")),
                                                      QString::fromStdString(dir.file("given-mode")), 0640, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    EXPECT_EQ(dir.read("given-mode"), "the bytes");
}

// One row per copy into place. Before, each removed the file first and then
// copied: a copy that did not fit left no file at all.
TEST(AtomicCopy, ACopyThatDoesNotFitLeavesTheFileItWouldReplace)
{
    struct Row {
        const char* name;
        const char* file; // relative to the mounted folder
        std::function<void(const std::string& mounted)> copy;
    };
    const Row rows[] = {
        {"a copy", "target",
         [](const std::string& mounted) {
             EXPECT_FALSE(Corvanta::Common::copyFileAtomically(Corvanta::Common::CaBundleResourcePath,
                                                               QString::fromStdString(mounted + "/target")));
         }},
        {"the CA bundle's download copy", "download/corvanta-curl-ca-bundle.crt",
         [](const std::string& mounted) {
             Utils::updateCaBundle(QString::fromStdString(mounted), QString::fromStdString(mounted + "/program"));
         }},
    };
    for (const Row& row : rows) {
        TempDir tmp;
        const std::string mounted = tmp.file("small");
        ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
        const std::string path = mounted + "/" + row.file;
        const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace([&](std::string& out) {
            // Smaller than the bundle (some hundred kB) that is copied.
            if (::mount("none", mounted.c_str(), "tmpfs", 0, "size=64k") != 0) {
                out = std::string("tmpfs mount: ") + std::strerror(errno);
                return 1;
            }
            Corvanta::Test::makeDirs(mounted + "/download");
            Corvanta::Test::makeDirs(mounted + "/program");
            Corvanta::Test::writeFile(path, "previous");
            row.copy(mounted);
            out = ::access(path.c_str(), F_OK) == 0 ? Corvanta::Test::readFile(path) : "none";
            return 0;
        });
        if (run.refused)
            GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
        ASSERT_EQ(run.code, 0) << row.name << ": " << run.out;
        EXPECT_EQ(run.out, "previous") << row.name;
    }
}

} // namespace
