// The file-system look of the remote file browser on folders made for each
// test: listing filters and order, the search's name rule and its end on a
// link loop, the copy plan, renames, new folders and removal.

#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <clocale>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Corvanta::Test::TempDir;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

QStringList names(const QList<QFileInfo>& entries)
{
    QStringList out;
    for (const QFileInfo& e : entries)
        out << e.fileName();
    return out;
}

void link(const std::string& target, const std::string& at)
{
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

void mkdir(const std::string& path)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

class PosixCollation {
public:
    PosixCollation() : saved_(std::setlocale(LC_COLLATE, nullptr)) { std::setlocale(LC_COLLATE, "C"); }
    ~PosixCollation() { std::setlocale(LC_COLLATE, saved_.c_str()); }

private:
    std::string saved_;
};

TEST(FileSystemBrowser, ListingFlagsChooseWhatIsShown)
{
    TempDir dir;
    dir.write("a.txt", "a");
    dir.write(".hidden", "h");
    mkdir(dir.file("sub"));
    mkdir(dir.file(".hdir"));
    link(dir.file("a.txt"), dir.file("lfile"));
    link(dir.file("sub"), dir.file("ldir"));
    link(dir.file("missing"), dir.file("broken"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

    struct Case {
        bool files, dirs, hidden, links;
        QStringList expected;
    };
    PosixCollation c;
    const Case cases[] = {
        {true, true, false, false, {"a.txt", "sub"}},
        {true, true, true, false, {".hdir", ".hidden", "a.txt", "sub"}},
        {true, true, false, true, {"a.txt", "ldir", "lfile", "sub"}}, // the broken link never shows
        {false, true, false, true, {"ldir", "sub"}},                  // links to folders count as folders
        {true, false, false, true, {"a.txt", "lfile"}},
        {false, false, true, true, {}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(names(FileSystemBrowser::getDirectoryListing(q(dir.path()), k.files, k.dirs, k.hidden, k.links)),
                  k.expected)
            << k.files << k.dirs << k.hidden << k.links;
    EXPECT_TRUE(FileSystemBrowser::getDirectoryListing(q(dir.file("nowhere")), true, true, true, true).isEmpty());
}

TEST(FileSystemBrowser, PosixLocaleSortsByCodeUnitsCaseSensitively)
{
    TempDir dir;
    for (const char* name : {"file2", "file10", "File2"})
        dir.write(name, "x");
    PosixCollation c;
    EXPECT_EQ(names(FileSystemBrowser::getDirectoryListing(q(dir.path()), true, true, false, false)),
              (QStringList{"File2", "file10", "file2"}));
}

TEST(FileSystemBrowser, SubfolderProbeCountsVisibleFoldersAndLinksToThem)
{
    TempDir dir;
    mkdir(dir.file("onlyfiles"));
    dir.write("onlyfiles/x", "x");
    mkdir(dir.file("onlyfiles/.hidden"));
    mkdir(dir.file("withlink"));
    link(dir.path(), dir.file("withlink/up"));
    EXPECT_FALSE(FileSystemBrowser::hasSubDirectories(q(dir.file("onlyfiles"))));
    EXPECT_TRUE(FileSystemBrowser::hasSubDirectories(q(dir.file("withlink"))));
    EXPECT_FALSE(FileSystemBrowser::hasSubDirectories(q(dir.file("missing"))));
}

TEST(FileSystemBrowser, SearchMatchesBaseNamesOfVisibleFilesDepthFirst)
{
    TempDir dir;
    dir.write("report.txt", "");
    dir.write("B/my.report.pdf", "");
    dir.write("a/Report2.doc", "");
    dir.write("report", "");          // no extension: empty base name
    dir.write(".report.txt", "");     // hidden
    dir.write(".hid/report.txt", ""); // inside a hidden folder
    mkdir(dir.file("report.d"));      // folders never match
    dir.write("z.txt", "");

    struct Case {
        const char* pattern;
        QStringList expected;
    };
    const QString root = q(dir.path());
    const Case cases[] = {
        // Entries in lower-cased name order: a, b, report..., z.txt.
        {"REP", {root + "/a/Report2.doc", root + "/B/my.report.pdf", root + "/report.txt"}},
        {"", {root + "/a/Report2.doc", root + "/B/my.report.pdf", root + "/report.txt", root + "/z.txt"}},
        {"txt", {}}, // extensions are not searched
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        QStringList found;
        FileSystemBrowser::findFilesRecursively(root, q(c.pattern), found);
        EXPECT_EQ(found, c.expected) << c.pattern;
    }
}

TEST(FileSystemBrowser, SearchAndCopyPlanEndOnALinkLoop)
{
    TempDir dir;
    dir.write("top/in/doc.txt", "12345");
    link(dir.file("top"), dir.file("top/in/back")); // points at its own ancestor
    QStringList found;
    FileSystemBrowser::findFilesRecursively(q(dir.file("top")), "doc", found);
    EXPECT_EQ(found, QStringList{q(dir.file("top/in/doc.txt"))});

    FileSystemJobData plan;
    ASSERT_TRUE(FileSystemBrowser::getFileSystemListRecursively(q(dir.file("top")), q(dir.file("copy")), plan,
                                                                QFileInfo(q(dir.file("top")))));
    EXPECT_EQ(plan.fileCount, 1);
    EXPECT_EQ(plan.folderCount, 2); // top and in; the loop is not entered
    EXPECT_EQ(plan.totalSize, 5);
}

TEST(FileSystemBrowser, CopyPlanListsFilesAndFoldersWithTheirCounters)
{
    TempDir dir;
    dir.write("src/a", "123");
    dir.write("src/.h", "1");
    dir.write("src/d/b", "12");
    FileSystemJobData plan;
    ASSERT_TRUE(FileSystemBrowser::getFileSystemListRecursively(q(dir.file("src")), "/dst", plan,
                                                                QFileInfo(q(dir.file("src")))));
    EXPECT_EQ(plan.fileCount, 3);
    EXPECT_EQ(plan.folderCount, 2);
    EXPECT_EQ(plan.totalSize, 6);
    ASSERT_FALSE(plan.items.isEmpty());
    EXPECT_EQ(plan.items.first().folderPath, "/dst");
    EXPECT_EQ(plan.items.first().kind, 2u);
    bool sawNested = false;
    for (const auto& item : plan.items)
        if (item.kind == 1 && item.sourcePath == q(dir.file("src/d/b"))) {
            sawNested = true;
            EXPECT_EQ(item.destinationPath, "/dst/d/b");
            EXPECT_EQ(item.size, 2);
        }
    EXPECT_TRUE(sawNested);

    // The root folder has no parent to enter.
    FileSystemJobData root;
    EXPECT_FALSE(FileSystemBrowser::getFileSystemListRecursively("/", "/x", root, QFileInfo("/")));
    // An entry of another kind is kept without counting.
    FileSystemJobData odd;
    FileSystemJobItem item;
    item.kind = 7;
    item.size = 9;
    odd.addItem(item);
    EXPECT_EQ(odd.items.size(), 1);
    EXPECT_EQ(odd.fileCount + odd.folderCount + odd.totalSize, 0);
}

TEST(FileSystemBrowser, RenamesNeverReplaceAndCreateNeedsTheParent)
{
    TempDir dir;
    dir.write("a", "A");
    dir.write("b", "B");
    mkdir(dir.file("f"));
    mkdir(dir.file("g"));

    EXPECT_FALSE(FileSystemBrowser::renameFile(q(dir.file("a")), q(dir.file("b"))));
    EXPECT_EQ(dir.read("a"), "A");
    EXPECT_EQ(dir.read("b"), "B");
    EXPECT_FALSE(FileSystemBrowser::renameFile(q(dir.file("a")), q(dir.file("a"))));
    EXPECT_FALSE(FileSystemBrowser::renameFile(q(dir.file("none")), q(dir.file("c"))));
    EXPECT_TRUE(FileSystemBrowser::renameFile(q(dir.file("a")), q(dir.file("c"))));
    EXPECT_EQ(dir.read("c"), "A");

    EXPECT_FALSE(FileSystemBrowser::renameFolder(q(dir.file("f")), q(dir.file("g"))));
    EXPECT_FALSE(FileSystemBrowser::renameFolder(q(dir.file("f")), ""));
    EXPECT_TRUE(FileSystemBrowser::renameFolder(q(dir.file("f")), q(dir.file("h"))));
    EXPECT_TRUE(QDir(q(dir.file("h"))).exists());

    EXPECT_TRUE(FileSystemBrowser::createFolder(q(dir.file("new"))));
    EXPECT_FALSE(FileSystemBrowser::createFolder(q(dir.file("new"))));
    EXPECT_FALSE(FileSystemBrowser::createFolder(q(dir.file("no/parent"))));
    EXPECT_FALSE(FileSystemBrowser::createFolder(q(dir.file("c"))));
}

TEST(FileSystemBrowser, RemovalDeletesLinksNotTheirTargets)
{
    TempDir dir;
    dir.write("keep/target.txt", "T");
    dir.write("tree/.hidden", "h");
    dir.write("tree/sub/file", "f");
    ASSERT_EQ(::chmod(dir.file("tree/sub/file").c_str(), 0400), 0);
    link(dir.file("keep"), dir.file("tree/linkdir"));
    link(dir.file("keep/target.txt"), dir.file("tree/linkfile"));

    EXPECT_TRUE(FileSystemBrowser::removeFolder(q(dir.file("tree"))));
    EXPECT_FALSE(QFileInfo::exists(q(dir.file("tree"))));
    EXPECT_EQ(dir.read("keep/target.txt"), "T");

    EXPECT_TRUE(FileSystemBrowser::removeFolder(q(dir.file("missing"))));
    EXPECT_TRUE(FileSystemBrowser::removeFolder(q(dir.file("keep/target.txt")))); // a file: left alone
    EXPECT_EQ(dir.read("keep/target.txt"), "T");

    EXPECT_FALSE(FileSystemBrowser::removeFile(q(dir.file("keep"))));
    EXPECT_TRUE(FileSystemBrowser::removeFile(q(dir.file("keep/target.txt"))));
    EXPECT_FALSE(FileSystemBrowser::removeFile(q(dir.file("keep/target.txt"))));
}

TEST(FileSystemBrowser, VolumesCarryTheirMountHashAndSizes)
{
    const QJsonArray volumes = FileSystemBrowser::getVolumes();
    ASSERT_FALSE(volumes.isEmpty()) << "this machine has at least its root volume";
    for (const QJsonValue& v : volumes) {
        const QJsonObject o = v.toObject();
        const QString name = o.value("name").toString();
        EXPECT_EQ(o.value("hash").toString(),
                  QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex()));
        EXPECT_EQ(o.value("bytesUsed").toDouble(), o.value("bytesTotal").toDouble() - o.value("bytesFree").toDouble());
        EXPECT_FALSE(o.value("displayName").toString().isEmpty());
    }
}

TEST(FileSystemBrowser, CanonicalPathResolvesLinksAndDots)
{
    TempDir dir;
    mkdir(dir.file("real"));
    link(dir.file("real"), dir.file("alias"));
    const QString real = QFileInfo(q(dir.file("real"))).canonicalFilePath();
    EXPECT_EQ(FileSystemBrowser::canonicalPath(q(dir.file("alias"))), real);
    EXPECT_EQ(FileSystemBrowser::canonicalPath(q(dir.file("real/../alias/."))), real);
    EXPECT_EQ(FileSystemBrowser::canonicalPath("/no/such/../thing"), "/no/thing");
}

} // namespace
