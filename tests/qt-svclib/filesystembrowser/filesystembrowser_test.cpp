// The file-system look of the remote file browser on folders made for each
// test: listing filters and order, names that are not UTF-8, the search's
// name rule, its budgets and what it never enters, the copy plan, renames,
// new folders, and removal that never reaches through a link or across a
// mount (real mounts in a private mount namespace).

#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include "support/mount_namespace.h"

#include "base/clock.h"
#include "base/host_files.h"
#include "support/immutable_flag.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <atomic>
#include <clocale>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Corvanta::Test::readFile;
using Corvanta::Test::TempDir;
using Corvanta::Test::writeFile;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

QStringList names(const QList<FileEntry>& entries)
{
    QStringList out;
    for (const FileEntry& e : entries)
        out << e.name;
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

TEST(FileSystemBrowser, AListingHoldsAtMostItsLimit)
{
    TempDir dir;
    for (const char* name : {"a", "b", "c", "d", "e"})
        dir.write(name, "x");
    struct Case {
        int limit;
        int listed;
        bool cut;
    };
    for (const Case& k : {Case{2, 2, true}, Case{4, 4, true}, Case{5, 5, false}, Case{9, 5, false}}) {
        bool cut = !k.cut;
        const QList<FileEntry> listed =
            FileSystemBrowser::getDirectoryListing(q(dir.path()), true, true, false, false, k.limit, &cut);
        EXPECT_EQ(listed.size(), k.listed) << k.limit;
        EXPECT_EQ(cut, k.cut) << k.limit;
    }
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


// ---- names that are not UTF-8 ---------------------------------------------------------

QString fromUnits(std::initializer_list<char16_t> units)
{
    QString out;
    for (char16_t u : units)
        out.append(QChar(u));
    return out;
}

TEST(FileSystemBrowserNames, EveryNameHasOneTextThatGivesItsBytesBack)
{
    struct Case {
        const char* what;
        QByteArray native;
        QString text;
    };
    const Case cases[] = {
        {"ascii", "plain.txt", "plain.txt"},
        {"valid UTF-8 stays itself", "caf\xc3\xa9.txt", QString::fromUtf8("caf\xc3\xa9.txt")},
        {"four-byte character", "\xf0\x9f\x98\x80", QString::fromUtf8("\xf0\x9f\x98\x80")},
        {"Latin-1 byte", "caf\xe9.txt", "caf" + fromUnits({0xEFE9}) + ".txt"},
        {"lone continuation byte", "a\x80z", "a" + fromUnits({0xEF80}) + "z"},
        {"cut sequence", "x\xe2\x82", "x" + fromUnits({0xEFE2, 0xEF82})},
        {"overlong slash", "\xc0\xaf", fromUnits({0xEFC0, 0xEFAF})},
        {"encoded surrogate", "\xed\xa0\x80", fromUnits({0xEFED, 0xEFA0, 0xEF80})},
        // A name's own character from the escape range is escaped too, so
        // that no two names share a text.
        {"character of the escape range", "\xee\xbe\x80", fromUnits({0xEFEE, 0xEFBE, 0xEF80})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileSystemBrowser::textOf(c.native), c.text) << c.what;
        EXPECT_EQ(FileSystemBrowser::nativePath(c.text), c.native) << c.what;
    }
    EXPECT_TRUE(FileSystemBrowser::nativePath(QStringLiteral("/tmp/a") + QChar(0) + "/etc").isEmpty());
}

TEST(FileSystemBrowserNames, ANameThatIsNotUtf8IsListedFoundAndAcceptedBack)
{
    TempDir dir;
    const std::string odd = dir.file("caf\xe9-report.txt");
    writeFile(odd, "latin-1");
    dir.write("keep.txt", "k");
    const QString root = q(dir.path());
    const QString text = root + "/caf" + fromUnits({0xEFE9}) + "-report.txt";

    PosixCollation c;
    const QList<FileEntry> listed = FileSystemBrowser::getDirectoryListing(root, true, true, false, false);
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].path, text);
    EXPECT_EQ(listed[0].size, 7);
    QStringList found;
    FileSystemBrowser::findFilesRecursively(root, "REPORT", found);
    EXPECT_EQ(found, QStringList{text});

    // The listed text names the very file to every other operation.
    EXPECT_EQ(FileSystemBrowser::canonicalPath(text), text);
    ASSERT_TRUE(FileSystemBrowser::renameFile(text, root + "/renamed.txt"));
    EXPECT_EQ(dir.read("renamed.txt"), "latin-1");
    ASSERT_TRUE(FileSystemBrowser::renameFile(root + "/renamed.txt", text));
    EXPECT_EQ(readFile(odd), "latin-1");
    EXPECT_TRUE(FileSystemBrowser::removeFile(text));
    EXPECT_NE(::access(odd.c_str(), F_OK), 0);
    EXPECT_EQ(dir.read("keep.txt"), "k");
}

// ---- search: what it enters and when it ends ------------------------------------------------

TEST(FileSystemBrowserSearch, LinksToFoldersAreNeverFollowedAndLinksToFilesCount)
{
    TempDir dir;
    dir.write("top/a/doc.txt", "d");
    dir.write("top/b/x.txt", "x");
    mkdir(dir.file("outside"));
    dir.write("outside/far.txt", "f");
    // A fan of links in every folder, back up the tree, across it and out
    // of it: followed, the walk would go on without end.
    const std::pair<const char*, const char*> targets[] = {
        {"top", "up"}, {"top/a", "a"}, {"top/b", "b"}, {"outside", "out"}};
    for (const char* folder : {"top", "top/a", "top/b"})
        for (const auto& [target, name] : targets)
            link(dir.file(target), dir.file(std::string(folder) + "/to-" + name));
    link(dir.file("top/a/doc.txt"), dir.file("top/linked.txt"));

    QStringList all;
    const auto outcome = FileSystemBrowser::findFiles(q(dir.file("top")), "", all, {});
    EXPECT_EQ(outcome.end, FileSystemBrowser::SearchEnd::Complete);
    const QString top = q(dir.file("top"));
    EXPECT_EQ(all, (QStringList{top + "/a/doc.txt", top + "/b/x.txt", top + "/linked.txt"}));
}

// A clock whose monotonic time moves one second each time it is read.
class SteppingClock : public Corvanta::Common::Clock {
public:
    SystemTime now() const override { return SystemTime(std::chrono::seconds(1700000000)); }
    SteadyTime steadyNow() const override { return SteadyTime(std::chrono::seconds(++reads_)); }
    void sleepFor(Millis) override {}

private:
    mutable std::atomic<long> reads_{0};
};

TEST(FileSystemBrowserSearch, BudgetsEndTheWalkWithWhatWasFound)
{
    TempDir dir;
    // 5 top files, 4 folders of 10 files, one folder 3 levels down.
    for (int i = 0; i < 5; ++i)
        dir.write("t" + std::to_string(i) + ".txt", "");
    for (int f = 0; f < 4; ++f)
        for (int i = 0; i < 10; ++i)
            dir.write("f" + std::to_string(f) + "/n" + std::to_string(i) + ".txt", "");
    dir.write("d1/d2/d3/deep.txt", "");
    const QString root = q(dir.path());
    const int everything = 5 + 40 + 1;

    std::atomic<bool> stopped{true};
    using End = FileSystemBrowser::SearchEnd;
    struct Case {
        const char* what;
        FileSystemBrowser::SearchLimits limits;
        End end;
        int least, most; // matches
        bool tooDeep;
    };
    auto limits = [](auto change) {
        FileSystemBrowser::SearchLimits l;
        change(l);
        return l;
    };
    const Case cases[] = {
        {"no budget reached", {}, End::Complete, everything, everything, false},
        {"entries", limits([](auto& l) { l.entries = 30; }), End::EntryBudget, 0, everything - 10, false},
        {"matches", limits([](auto& l) { l.matches = 7; }), End::MatchLimit, 7, 7, false},
        {"stop", limits([&](auto& l) { l.stop = &stopped; }), End::Stopped, 0, 0, false},
        {"depth", limits([](auto& l) { l.depth = 2; }), End::Complete, everything - 1, everything - 1, true},
    };
    for (const Case& c : cases) {
        QStringList found;
        const auto outcome = FileSystemBrowser::findFiles(root, "", found, c.limits);
        EXPECT_EQ(outcome.end, c.end) << c.what;
        EXPECT_GE(found.size(), c.least) << c.what;
        EXPECT_LE(found.size(), c.most) << c.what;
        EXPECT_EQ(outcome.tooDeep, c.tooDeep) << c.what;
        if (c.end == End::Complete)
            EXPECT_EQ(found.contains(root + "/d1/d2/d3/deep.txt"), !c.tooDeep) << c.what;
    }

    // Time: the clock moves a second per look, the budget is 3 s.
    Corvanta::Common::Clock::setInstance(std::make_shared<SteppingClock>());
    QStringList found;
    FileSystemBrowser::SearchLimits shortTime;
    shortTime.time = std::chrono::seconds(3);
    const auto outcome = FileSystemBrowser::findFiles(root, "", found, shortTime);
    Corvanta::Common::Clock::setInstance(nullptr);
    EXPECT_EQ(outcome.end, End::TimeBudget);
    EXPECT_LT(found.size(), everything);
}

TEST(FileSystemBrowserSearch, PseudoFileSystemsOfTheMountTableAreNotEntered)
{
    TempDir dir;
    dir.write("tree/plain/a.txt", "");
    dir.write("tree/kernel/b.txt", "");
    dir.write("tree/groups/c.txt", "");
    dir.write("tree/top.txt", "");
    const std::string tree = dir.file("tree");
    TempDir host;
    host.write("proc/self/mountinfo",
               "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
               "90 27 0:50 / " + tree + "/kernel rw,nosuid - proc proc rw\n"
               "91 27 0:51 / " + tree + "/groups rw shared:5 - cgroup2 none rw\n"
               "92 27 0:52 / " + tree + "/plain rw - tmpfs none rw\n");
    QStringList found;
    {
        Corvanta::Common::ScopedHostRoot root(host.path());
        FileSystemBrowser::findFiles(q(tree), "", found, {});
    }
    EXPECT_EQ(found, (QStringList{q(tree + "/plain/a.txt"), q(tree + "/top.txt")}));

    // The fixed pseudo folders, whatever the table says.
    for (const char* path : {"/proc", "/sys", "/dev", "/proc/self"}) {
        QStringList none;
        const auto outcome = FileSystemBrowser::findFiles(path, "", none, {});
        EXPECT_TRUE(none.isEmpty()) << path;
        EXPECT_EQ(outcome.entries, 0) << path;
    }
}

TEST(FileSystemBrowserSearch, AMountedPseudoFileSystemIsNotEntered)
{
    TempDir dir;
    dir.write("tree/mine.txt", "");
    mkdir(dir.file("tree/groups"));
    mkdir(dir.file("tree/scratch"));
    const std::string tree = dir.file("tree");
    const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace(
        [&](std::string& out) {
            if (::mount("none", (tree + "/groups").c_str(), "cgroup2", 0, nullptr) != 0) {
                out = std::string("cgroup2 mount: ") + std::strerror(errno);
                return 1;
            }
            if (::mount("none", (tree + "/scratch").c_str(), "tmpfs", 0, nullptr) != 0) {
                out = std::string("tmpfs mount: ") + std::strerror(errno);
                return 2;
            }
            writeFile(tree + "/scratch/other.txt", "o");
            QStringList found;
            FileSystemBrowser::findFiles(q(tree), "", found, {});
            out = found.join(",").toStdString();
            return found == QStringList{q(tree + "/mine.txt"), q(tree + "/scratch/other.txt")} ? 0 : 3;
        },
        CLONE_NEWCGROUP);
    if (run.refused)
        GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
    EXPECT_EQ(run.code, 0) << run.out;
}

// ---- removal ------------------------------------------------------------------------------

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool present(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(FileSystemBrowserRemoval, ALinkGoesAsTheLinkAndNothingItPointsToChanges)
{
    TempDir dir;
    dir.write("target/inside.txt", "i");
    dir.write("file.txt", "f");
    link(dir.file("target"), dir.file("dirlink"));
    link(dir.file("file.txt"), dir.file("filelink"));

    EXPECT_TRUE(FileSystemBrowser::removeFolder(q(dir.file("dirlink"))));
    EXPECT_FALSE(present(dir.file("dirlink")));
    EXPECT_EQ(dir.read("target/inside.txt"), "i");
    // A link to a file is no folder: left alone, as a file would be.
    EXPECT_TRUE(FileSystemBrowser::removeFolder(q(dir.file("filelink"))));
    EXPECT_TRUE(present(dir.file("filelink")));
    EXPECT_TRUE(FileSystemBrowser::removeFile(q(dir.file("filelink"))));
    EXPECT_FALSE(present(dir.file("filelink")));
    EXPECT_EQ(dir.read("file.txt"), "f");
}

TEST(FileSystemBrowserRemoval, TheRootAndMountPointsAreRefusedWithAReason)
{
    TempDir dir;
    dir.write("mnt/data.txt", "d");
    dir.write("tree/a.txt", "a");
    dir.write("tree/inner/b.txt", "b");
    TempDir host;
    host.write("proc/self/mountinfo", "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
                                      "95 27 0:60 / " + dir.file("mnt") + " rw - ext4 /dev/vdb rw\n"
                                      "96 27 0:61 / " + dir.file("tree/inner") + " rw - ext4 /dev/vdc rw\n");
    Corvanta::Common::ScopedHostRoot root(host.path());
    struct Case {
        QString path;
        const char* reason;
    };
    const Case refused[] = {
        {"/", "/ is the root folder and is never removed"},
        {"/tmp/..", "/ is the root folder and is never removed"},
        {"//", "/ is the root folder and is never removed"},
        {q(dir.file("mnt")), "is the mount point of a file system and is never removed"},
    };
    for (const Case& c : refused) {
        QString why;
        EXPECT_FALSE(FileSystemBrowser::removeFolder(c.path, &why)) << c.path.toStdString();
        EXPECT_TRUE(why.contains(c.reason)) << why.toStdString();
    }
    EXPECT_EQ(dir.read("mnt/data.txt"), "d");

    // A mount inside a folder stays, with the folders that hold it.
    QString why;
    EXPECT_FALSE(FileSystemBrowser::removeFolder(q(dir.file("tree")), &why));
    EXPECT_TRUE(why.contains(q(dir.file("tree/inner")) + " is the mount point of another file system")) << why.toStdString();
    EXPECT_FALSE(present(dir.file("tree/a.txt")));
    EXPECT_EQ(dir.read("tree/inner/b.txt"), "b");
}

TEST(FileSystemBrowserRemoval, AFailedUnlinkNeverChangesWhatALinkPointsTo)
{
    // The tree lies on a read-only mount; the link's target does not.
    TempDir dir;
    const std::string secret = dir.write("outside/secret", "s", 0600);
    const std::string ro = dir.file("ro");
    dir.write("ro/tree/own.txt", "o", 0400);
    link(secret, dir.file("ro/tree/link"));
    const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace([&](std::string& out) {
        if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            out = std::string("read-only bind mount: ") + std::strerror(errno);
            return 1;
        }
        if (FileSystemBrowser::removeFolder(q(ro + "/tree"))) {
            out = "a folder on a read-only mount was reported removed";
            return 2;
        }
        if (modeOf(secret) != 0600) {
            out = "the link's target changed its mode to " + std::to_string(modeOf(secret));
            return 3;
        }
        if (!present(ro + "/tree/link") || modeOf(ro + "/tree/own.txt") != 0400) {
            out = "the tree changed";
            return 4;
        }
        return 0;
    });
    if (run.refused)
        GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(modeOf(secret), 0600u);
    EXPECT_EQ(dir.read("outside/secret"), "s");
}

TEST(FileSystemBrowserRemoval, AFolderTreeIsRemovedWithoutCrossingABindMount)
{
    TempDir dir;
    dir.write("source/keep.txt", "k");
    dir.write("tree/a.txt", "a");
    dir.write("tree/sub/b.txt", "b");
    mkdir(dir.file("tree/sub/mnt"));
    dir.write("single.txt", "s");
    dir.write("tree/sub/file-mount", "");
    const std::string tree = dir.file("tree");
    const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace([&](std::string& out) {
        if (::mount(dir.file("source").c_str(), (tree + "/sub/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(dir.file("single.txt").c_str(), (tree + "/sub/file-mount").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            out = std::string("bind mount: ") + std::strerror(errno);
            return 1;
        }
        QString why;
        if (FileSystemBrowser::removeFolder(q(tree), &why)) {
            out = "a tree holding mounts was reported removed";
            return 2;
        }
        if (!why.contains(q(tree + "/sub/mnt")) || !why.contains(q(tree + "/sub/file-mount"))) {
            out = "reason: " + why.toStdString();
            return 3;
        }
        if (present(tree + "/a.txt") || present(tree + "/sub/b.txt") || !present(tree + "/sub/mnt/keep.txt")) {
            out = "the tree was not removed up to its mounts";
            return 4;
        }
        // The mount roots themselves are refused.
        if (FileSystemBrowser::removeFolder(q(tree + "/sub/mnt"), &why) || !why.contains("mount point") ||
            FileSystemBrowser::removeFile(q(tree + "/sub/file-mount"), &why) || !why.contains("mount point")) {
            out = "a mount root was removed or refused without a reason";
            return 5;
        }
        return 0;
    });
    if (run.refused)
        GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(dir.read("source/keep.txt"), "k");
    EXPECT_EQ(dir.read("single.txt"), "s");
}

TEST(FileSystemBrowserRemoval, AFileThatWillNotGoKeepsItsMode)
{
    // An immutable folder: its entries cannot be unlinked, yet a file in it
    // can change its mode. The retry's mode change is put back.
    TempDir dir;
    dir.write("locked/file.txt", "f", 0400);
    const std::string locked = dir.file("locked");
    bool removed = false;
    mode_t mode = 0;
    {
        const Corvanta::Test::ImmutableUntilScopeEnd immutable(locked);
        if (!immutable.error().empty())
            GTEST_SKIP() << "no immutable folders here (needs root on a file system with attributes): "
                         << immutable.error();
        removed = FileSystemBrowser::removeFolder(q(locked));
        mode = modeOf(locked + "/file.txt");
    }
    EXPECT_FALSE(removed);
    EXPECT_EQ(mode, 0400u);
}

} // namespace
