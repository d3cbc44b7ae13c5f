// The copy kit and its adapter on files and trees in a temporary folder.

#include "qt-svclib/filesystembrowser/file_copier.h"

#include "support/qt_app.h"
#include "support/qt_message_capture.h"
#include "support/temp_dir.h"


#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace Corvanta::Test {
namespace {

namespace fs = std::filesystem;

// The adapter's two emitted signals as texts: "id/number" and "id/number/code/stopped".
struct Recorder {
    explicit Recorder(FileCopier& copier)
    {
        QObject::connect(&copier, &FileCopier::operation_finished,
                         [this](const QString& id, qint32 n) { finished.push_back(QStringLiteral("%1/%2").arg(id).arg(n)); });
        QObject::connect(&copier, &FileCopier::operation_error, [this](const QString& id, qint32 n, int code, bool stopped) {
            failed.push_back(QStringLiteral("%1/%2/%3/%4").arg(id).arg(n).arg(code).arg(stopped ? 1 : 0));
        });
    }
    std::vector<QString> finished;
    std::vector<QString> failed;
};

class FileCopierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("src/a.bin", std::string(200000, 'a'));
        dir.write("src/tree/b.txt", "bbbb");
        dir.write("src/tree/deep/c.txt", std::string(70000, 'c'));
        makeDirs(dir.file("src/tree/empty"));
        makeDirs(dir.file("out"));
    }
    // Runs until the kit is idle again; true when done came.
    bool waitDone(QtFileCopier& kit, const std::vector<bool>& done)
    {
        return spinUntil([&] { return !done.empty() && kit.state() == QtFileCopier::Idle; }, 5000);
    }
    QString q(const std::string& relative) const { return QString::fromStdString(dir.file(relative)); }

    ScopedCoreApplication app;
    TempDir dir;
};

TEST_F(FileCopierTest, KitCopiesAndMovesWithProgressAddingUpToTheTotal)
{
    struct Case {
        const char* name;
        bool tree;
        bool move;
        std::vector<std::string> expected; // relative to out/
        quint64 total;
    };
    const Case cases[] = {
        {"copy file", false, false, {"a.bin"}, 200000},
        {"move file", false, true, {"a.bin"}, 200000},
        {"copy tree", true, false, {"t/b.txt", "t/deep/c.txt"}, 70004},
        {"move tree", true, true, {"t/b.txt", "t/deep/c.txt"}, 70004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.file("out"));
        makeDirs(dir.file("out"));
        fs::remove_all(dir.file("src"));
        SetUp();
        QtFileCopier kit;
        kit.setProgressInterval(0);
        std::map<int, qint64> lastProgress;
        QObject::connect(&kit, &QtFileCopier::dataTransferProgress,
                         [&](int id, qint64 progress, quint64 total, const QString&) {
                             EXPECT_EQ(total, c.total);
                             lastProgress[id] = progress;
                         });
        std::vector<bool> doneSpy;
        int errors = 0;
        QObject::connect(&kit, &QtFileCopier::done, [&](bool e) { doneSpy.push_back(e); });
        QObject::connect(&kit, &QtFileCopier::error, [&](int, QtFileCopier::Error, bool) { ++errors; });
        FileSystemObjectList list;
        if (c.tree)
            list = c.move ? kit.moveDirectory(q("src/tree"), q("out/t")) : kit.copyDirectory(q("src/tree"), q("out/t"));
        else
            list = c.move ? kit.moveFiles({q("src/a.bin")}, q("out")) : kit.copyFiles({q("src/a.bin")}, q("out"));
        EXPECT_EQ(list.totalSize, c.total);
        ASSERT_TRUE(waitDone(kit, doneSpy));
        EXPECT_FALSE(doneSpy.at(0));
        EXPECT_EQ(errors, 0);
        quint64 sum = 0;
        for (const auto& p : lastProgress)
            sum += static_cast<quint64>(p.second);
        EXPECT_EQ(sum, c.total);
        for (const std::string& f : c.expected)
            EXPECT_TRUE(fs::is_regular_file(dir.file("out/" + f))) << f;
        if (c.tree)
            EXPECT_TRUE(fs::is_directory(dir.file("out/t/empty")));
        EXPECT_EQ(fs::exists(dir.file(c.tree ? "src/tree" : "src/a.bin")), !c.move);
        EXPECT_EQ(readFile(dir.file("out/" + c.expected.back())).size(), c.tree ? 70000u : 200000u);
    }
}

TEST_F(FileCopierTest, KitRefusesWhatItCannotStart)
{
    QtFileCopier kit;
    EXPECT_TRUE(kit.copyFiles({q("missing")}, q("out")).isEmpty());
    EXPECT_TRUE(kit.copyDirectory(q("src/a.bin"), q("out/x")).isEmpty());
    EXPECT_TRUE(kit.copyDirectory(q("src/tree"), q("src/tree/deep/inner")).isEmpty()); // into itself
}

TEST_F(FileCopierTest, AdapterOverwritesExistingTargets)
{
    dir.write("out/a.bin", "old");
    FileCopier copier(QStringLiteral("op-1"), 7, 0);
    EXPECT_TRUE(copier.operationText().isEmpty());
    Recorder rec(copier);
    std::vector<QtFileCopier::Error> kitErrors;
    QObject::connect(copier.copier(), &QtFileCopier::error,
                     [&](int, QtFileCopier::Error e, bool) { kitErrors.push_back(e); });
    copier.copyFile(q("src/a.bin"), q("out"));
    EXPECT_EQ(copier.operationText(), q("src/a.bin") + QStringLiteral(" to ") + q("out"));
    ASSERT_TRUE(spinUntil([&] { return rec.finished.size() == 1; }, 5000));
    EXPECT_EQ(rec.finished[0], QStringLiteral("op-1/7"));
    ASSERT_EQ(kitErrors.size(), 1u);
    EXPECT_EQ(kitErrors[0], QtFileCopier::TargetExists);
    EXPECT_TRUE(rec.failed.empty());
    EXPECT_EQ(readFile(dir.file("out/a.bin")), std::string(200000, 'a'));
    EXPECT_EQ(copier.lastPercentage(), 100u);
}

TEST_F(FileCopierTest, AdapterReportsOtherErrorsAndTreeProgress)
{
    // The target folder is a file: the copy cannot be written.
    dir.write("blocker", "x");
    FileCopier copier(QStringLiteral("op-2"), 3, 0);
    Recorder rec(copier);
    copier.copyFile(q("src/a.bin"), q("blocker"));
    ASSERT_TRUE(spinUntil([&] { return rec.failed.size() == 1; }, 5000));
    EXPECT_EQ(rec.failed[0], QStringLiteral("op-2/3/%1/1").arg(static_cast<int>(QtFileCopier::CannotWriteTarget)));
    processEventsFor(50);
    EXPECT_TRUE(rec.finished.empty());

    // A tree: the logged percentage reaches 100 over all its files.
    QtMessageCapture qt;
    FileCopier tree(QStringLiteral("op-3"), 4, 0);
    Recorder treeRec(tree);
    tree.moveDirectory(q("src/tree"), q("out/t"));
    ASSERT_TRUE(spinUntil([&] { return treeRec.finished.size() == 1; }, 5000));
    EXPECT_EQ(tree.lastPercentage(), 100u);
    EXPECT_TRUE(qt.contains("copy progress:  100")) << qt.text();
    EXPECT_FALSE(fs::exists(dir.file("src/tree")));
}

} // namespace
} // namespace Corvanta::Test
