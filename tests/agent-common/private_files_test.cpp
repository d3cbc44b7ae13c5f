// Private folders, new files and whole-file replacement: modes are exact
// whatever the umask, and no planted link is ever followed.

#include "agent-common/private_files.h"

#include "support/mount_namespace.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/wait.h>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Corvanta::Test::readFile;
using Corvanta::Test::TempDir;
namespace C = Corvanta::Common;

namespace {

unsigned modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffu;
}

bool isLink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PrivateDirectory, CreatesNarrowsAndRefuses)
{
    TempDir tmp;
    UmaskScope mask(0077);

    // Missing, with missing parents.
    const std::string fresh = tmp.file("a/b/private");
    std::string error;
    ASSERT_TRUE(C::ensurePrivateDirectory(fresh, &error)) << error;
    EXPECT_EQ(modeOf(fresh), 0700u);

    // Existing and too open: narrowed.
    const std::string open = tmp.file("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    EXPECT_TRUE(C::ensurePrivateDirectory(open + "/"));
    EXPECT_EQ(modeOf(open), 0700u);

    // A link to a folder elsewhere is refused; the folder keeps its mode.
    const std::string elsewhere = tmp.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    const std::string link = tmp.file("link");
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    EXPECT_FALSE(C::ensurePrivateDirectory(link, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(modeOf(elsewhere), 0755u);

    // A regular file in its place.
    const std::string file = tmp.write("plain", "x");
    EXPECT_FALSE(C::ensurePrivateDirectory(file));
}

TEST(PrivateDirectory, RefusesAFolderOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir tmp;
    const std::string foreign = tmp.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(C::ensurePrivateDirectory(foreign, &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

TEST(NewFile, ExactModeAndNeverOverAnExistingNameOrLink)
{
    TempDir tmp;
    UmaskScope mask(0077);
    const std::string data("a\0b\xff", 4);

    const std::string path = tmp.file("script.sh");
    ASSERT_TRUE(C::writeNewFile(path, data.data(), data.size(), 0755));
    EXPECT_EQ(readFile(path), data);
    EXPECT_EQ(modeOf(path), 0755u);

    std::string error;
    EXPECT_FALSE(C::writeNewFile(path, "zz", 2, 0700, &error));
    EXPECT_EQ(readFile(path), data) << "an existing file is left alone";

    // A dangling link: its target must not come into being.
    const std::string target = tmp.file("target");
    const std::string link = tmp.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(C::writeNewFile(link, "zz", 2, 0700));
    EXPECT_NE(::access(target.c_str(), F_OK), 0);

    EXPECT_FALSE(C::writeNewFile(tmp.file("missing/x"), "zz", 2, 0700, &error));
    EXPECT_FALSE(error.empty());
}

TEST(AtomicFile, ReplacesWholeFileAndTheLinkNotItsTarget)
{
    TempDir tmp;
    UmaskScope mask(0077);

    const std::string path = tmp.write("state.json", "a much longer old content");
    ASSERT_TRUE(C::writeFileAtomically(path, "new", 3, 0644));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(modeOf(path), 0644u);

    const std::string victim = tmp.write("victim", "keep me");
    const std::string link = tmp.file("linked.json");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_TRUE(C::writeFileAtomically(link, "data", 4, 0600));
    EXPECT_FALSE(isLink(link));
    EXPECT_EQ(readFile(link), "data");
    EXPECT_EQ(readFile(victim), "keep me");

    // Only the named files are left: no temporary file stays behind.
    EXPECT_EQ(entries(tmp.path()).size(), 3u);
}

TEST(AtomicFile, FailureKeepsTheOldStateAndLeavesNoTemporaryFile)
{
    TempDir tmp;
    // A folder where the file should go: the final rename fails.
    const std::string folder = tmp.file("taken");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::string error;
    EXPECT_FALSE(C::writeFileAtomically(folder, "x", 1, 0644, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"taken"});

    EXPECT_FALSE(C::writeFileAtomically(tmp.file("no/such/dir/file"), "x", 1, 0644));
}

// Fills the file system that holds `folder` to the last byte.
bool fillUp(const std::string& folder)
{
    const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    // What a page no longer holds goes byte by byte.
    while (full && ::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
    return full;
}

// The one writer on a full file system, in both of its forms and with a file
// already in place or not: the write fails with the cause named, the file in
// place stays as it was (or none is made) and no temporary file is left. A
// small content fails only when it is synced: a buffered writer that took
// its own flush on trust would install an empty file there.
TEST(AtomicFile, AFullFileSystemKeepsTheFileInPlaceAndNamesTheCause)
{
    using Write = std::function<bool(const std::string& path, const std::string& text, std::string& error)>;
    const Write whole = [](const std::string& path, const std::string& text, std::string& error) {
        return C::writeFileAtomically(path, text.data(), text.size(), 0600, &error);
    };
    // A piece at a time, as a long document is streamed out.
    const Write streamed = [](const std::string& path, const std::string& text, std::string& error) {
        C::AtomicFileWriter writer(path, 0600);
        bool ok = writer.open();
        for (std::size_t at = 0; ok && at < text.size(); at += 1000)
            ok = writer.write(text.substr(at, 1000));
        ok = ok && writer.commit();
        // The first failure is kept: a later step fails with it and adds nothing.
        EXPECT_EQ(ok, !writer.failed());
        if (!ok) {
            EXPECT_FALSE(writer.commit());
            EXPECT_EQ(writer.reason(), std::strerror(ENOSPC));
        }
        error = writer.error();
        return ok;
    };
    struct Case {
        const char* what;
        Write write;
        std::size_t size;
        bool fileInPlace;
    } const cases[] = {
        {"whole, small, over a file", whole, 100, true},
        {"whole, large, no file yet", whole, 300 * 1024, false},
        {"streamed, small, over a file", streamed, 100, true},
        {"streamed, large, over a file", streamed, 300 * 1024, true},
        {"streamed, large, no file yet", streamed, 300 * 1024, false},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const std::string mounted = tmp.file("full");
        ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
        const std::string path = mounted + "/state.json";
        const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace([&](std::string& out) {
            if (::mount("none", mounted.c_str(), "tmpfs", 0, "size=64k") != 0) {
                out = std::string("tmpfs mount: ") + std::strerror(errno);
                return 1;
            }
            if (c.fileInPlace && !C::writeFileAtomically(path, "previous", 8, 0600)) {
                out = "no file in place";
                return 2;
            }
            if (!fillUp(mounted)) {
                out = "not filled";
                return 3;
            }
            std::string error;
            const bool written = c.write(path, std::string(c.size, 'x'), error);
            std::vector<std::string> names = entries(mounted);
            std::sort(names.begin(), names.end());
            out = std::string("written=") + (written ? "1" : "0") + " file=" +
                  (::access(path.c_str(), F_OK) == 0 ? readFile(path) : "none") + " entries=";
            for (const std::string& name : names)
                out += name + ",";
            out += " error=" + error;
            return 0;
        });
        if (run.refused)
            GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
        ASSERT_EQ(run.code, 0) << c.what << ": " << run.out;
        const std::string expected = std::string("written=0 file=") + (c.fileInPlace ? "previous" : "none") +
                                     " entries=filler," + (c.fileInPlace ? "state.json," : "") +
                                     " error=cannot write " + path + ": " + std::strerror(ENOSPC);
        EXPECT_EQ(run.out, expected) << c.what;
    }
}

// A streamed file is put in place by its commit alone: dropped (or its
// writer gone) before that, nothing of it is left and the old file stays.
TEST(AtomicFile, AStreamedFileNotCommittedLeavesTheOldOne)
{
    TempDir tmp;
    const std::string path = tmp.write("copy.json", "old");
    {
        C::AtomicFileWriter writer(path, 0600);
        ASSERT_TRUE(writer.open());
        ASSERT_TRUE(writer.write(std::string(200 * 1024, 'n')));
        EXPECT_EQ(entries(tmp.path()).size(), 2u) << "the temporary file is beside the target";
        writer.discard();
        EXPECT_FALSE(writer.commit());
    }
    {
        C::AtomicFileWriter writer(path, 0600);
        ASSERT_TRUE(writer.open());
        ASSERT_TRUE(writer.write("new"));
    }
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"copy.json"});

    // Committed: the whole content, in the mode asked for, in place.
    C::AtomicFileWriter writer(path, 0640);
    ASSERT_TRUE(writer.open());
    const std::string big(200 * 1024 + 7, 'b');
    ASSERT_TRUE(writer.write("head:") && writer.write(big) && writer.write(":tail"));
    ASSERT_TRUE(writer.commit()) << writer.error();
    EXPECT_EQ(readFile(path), "head:" + big + ":tail");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"copy.json"});
}

// A writer killed during its write leaves its temporary file; the sweep at
// the next start removes exactly such files, in the folder and its private
// subfolders, and nothing else: other names, files of the moment, folders
// others may write and links stay as they are.
TEST(AtomicFile, TheTemporariesAKilledWriterLeftAreRemovedAndNothingElse)
{
    TempDir tmp;
    const std::string sub = tmp.path() + "/jsoninput";
    ASSERT_TRUE(C::ensurePrivateDirectory(sub));
    // A child that dies (no destructor runs) in the middle of its write.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        C::AtomicFileWriter writer(sub + "/list.json", 0600);
        if (writer.open() && writer.write(std::string(300 * 1024, 'x')))
            ::_exit(0);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> left = entries(sub);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(C::isWriterTemporaryName(left.front())) << left.front();

    // What is not the writer's, or not to be touched.
    tmp.write("keep.json", "k");
    tmp.write(".hidden", "h");
    tmp.write(".list.json.~ab12c", "five random characters");
    tmp.write("list.json.~ab12cd", "no leading dot");
    tmp.write(".list.json.Ab12cd", "no mark");
    const std::string shared = tmp.path() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    tmp.write("shared/.a.json.~Zz9Yy8", "in a folder others may write");
    TempDir elsewhere;
    const std::string outside = elsewhere.path() + "/outside";
    ASSERT_TRUE(C::ensurePrivateDirectory(outside));
    elsewhere.write("outside/.b.json.~Zz9Yy8", "behind a link");
    ASSERT_EQ(::symlink(outside.c_str(), (sub + "/link").c_str()), 0);
    tmp.write("deep/a/b/c/.d.json.~Qq1Ww2", "deeper than asked");
    tmp.write(".now.json.~Rr5Tt6", "written at the sweep's moment");
    tmp.write("deep/a/.e.json.~Pp0Oo9", "within the depth");

    EXPECT_EQ(C::removeWriterTemporaries(tmp.path(), 3, ::time(nullptr) - 5), 0u) << "all are newer";
    // Files older than the moment, but one: set their time back.
    for (const std::string& f : {sub + "/" + left.front(), tmp.path() + "/shared/.a.json.~Zz9Yy8",
                                 outside + "/.b.json.~Zz9Yy8", tmp.path() + "/deep/a/b/c/.d.json.~Qq1Ww2",
                                 tmp.path() + "/deep/a/.e.json.~Pp0Oo9", tmp.path() + "/.list.json.~ab12c",
                                 tmp.path() + "/list.json.~ab12cd", tmp.path() + "/.list.json.Ab12cd"}) {
        const struct timespec times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << f;
    }
    EXPECT_EQ(C::removeWriterTemporaries(tmp.path(), 3, ::time(nullptr) - 5), 2u);
    EXPECT_EQ(entries(sub), std::vector<std::string>{"link"});
    EXPECT_FALSE(std::ifstream(tmp.path() + "/deep/a/.e.json.~Pp0Oo9").good());
    for (const char* kept : {"keep.json", ".hidden", ".list.json.~ab12c", "list.json.~ab12cd", ".list.json.Ab12cd",
                             "shared/.a.json.~Zz9Yy8", "deep/a/b/c/.d.json.~Qq1Ww2", ".now.json.~Rr5Tt6"})
        EXPECT_TRUE(std::ifstream(tmp.path() + "/" + kept).good()) << kept;
    EXPECT_TRUE(std::ifstream(outside + "/.b.json.~Zz9Yy8").good()) << "behind a link";
    // A folder that is not private is not swept at all.
    EXPECT_EQ(C::removeWriterTemporaries(shared, 3, ::time(nullptr) + 5), 0u);
}

// A start in the same second as the kill: what the killed writer wrote
// before the start's moment goes, to the nanosecond, and a file of that same
// second written after the moment stays. The whole-second form keeps both.
TEST(AtomicFile, TheStartRemovesWhatAWriterLeftEarlierInTheSameSecond)
{
    TempDir tmp;
    const std::time_t second = ::time(nullptr) - 100;
    const struct {
        const char* name;
        long nanoseconds; // of the file's time within `second`
        bool removed;     // by a start at second + 0.5
    } cases[] = {
        {".early.json.~Aa1Bb2", 0, true},
        {".before.json.~Cc3Dd4", 499999999, true},
        {".atTheMoment.json.~Ee5Ff6", 500000000, true},
        {".after.json.~Gg7Hh8", 500000001, false},
        {".late.json.~Ii9Jj0", 999999999, false},
    };
    auto place = [&] {
        for (const auto& c : cases) {
            tmp.write(c.name, "left by a killed writer");
            const struct timespec times[2] = {{second, c.nanoseconds}, {second, c.nanoseconds}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() + "/" + c.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    };
    place();
    EXPECT_EQ(C::removeWriterTemporaries(tmp.path(), 3, second), 0u) << "the whole second's form keeps them all";
    EXPECT_EQ(C::removeWriterTemporaries(tmp.path(), 3, timespec{second, 500000000}), 3u);
    for (const auto& c : cases)
        EXPECT_EQ(std::ifstream(tmp.path() + "/" + c.name).good(), !c.removed) << c.name;
}

} // namespace

// What the programs read back is read within its bound, and nothing but a
// regular file is read at all.
TEST(BoundedRead, TheBoundIsTakenExactlyAndNothingButARegularFileWithinItIsRead)
{
    TempDir dir;
    const std::string exact = dir.write("exact", std::string(1000, 'a'));
    const std::string over = dir.write("over", std::string(1001, 'a'));
    const std::string empty = dir.write("empty", "");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(exact.c_str(), link.c_str()), 0);
    struct Row {
        const char* name;
        std::string path;
        C::FileRead read;
        std::size_t bytes;
        const char* why;
    };
    const Row rows[] = {
        {"exactly the bound", exact, C::FileRead::Read, 1000, ""},
        {"one byte over", over, C::FileRead::Refused, 0, "holds 1001 bytes, more than the 1000"},
        {"empty", empty, C::FileRead::Read, 0, ""},
        {"missing", dir.file("none"), C::FileRead::Missing, 0, ""},
        // Never opened for its content: a FIFO without a writer would hold
        // the reader for good.
        {"a FIFO", fifo, C::FileRead::Refused, 0, "is not a regular file"},
        {"a link", link, C::FileRead::Refused, 0, "is a link"},
        {"a folder", dir.path(), C::FileRead::Refused, 0, "is not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = "earlier";
        std::string why;
        EXPECT_EQ(C::readFileWithin(row.path, 1000, text, &why), row.read);
        EXPECT_EQ(text.size(), row.bytes);
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
    }
}
