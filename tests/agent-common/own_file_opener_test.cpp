// The shared opener of the agent's own files: what is not a regular file at
// an own file's path is never opened for its content, is moved aside under
// a name nothing else holds, is named once in the log, and the reader goes
// on as with no file.

#include "agent-common/private_files.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using ::testing::HasSubstr;
namespace C = Corvanta::Common;

namespace {

enum class Kind { Fifo, Socket, Device };

void plant(Kind kind, const std::string& path)
{
    switch (kind) {
    case Kind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        break;
    case Kind::Socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        ::close(fd);
        break;
    }
    case Kind::Device:
        // /dev/zero's numbers: a reader that opened it would never end.
        if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0)
            GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
        break;
    }
}

mode_t typeAt(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

std::size_t count(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(OwnFileOpener, ASpecialFileIsMovedAsideAndReadsAsNoFile)
{
    struct Row {
        const char* name;
        Kind kind;
        mode_t type;
        const char* logged;
    };
    const Row rows[] = {
        {"a FIFO", Kind::Fifo, S_IFIFO, "A FIFO stood at "},
        {"a socket", Kind::Socket, S_IFSOCK, "A socket stood at "},
        {"a device", Kind::Device, S_IFCHR, "A device stood at "},
    };
    using Reader = std::function<bool(const std::string&)>; // true: as with no file
    const std::pair<const char*, Reader> readers[] = {
        {"readOwnFile",
         [](const std::string& p) {
             std::string text = "earlier";
             std::string why;
             return C::readOwnFile(p, 1000, text, &why) == C::FileRead::Missing && text.empty() && why.empty();
         }},
        {"openOwnFile",
         [](const std::string& p) {
             const int fd = C::openOwnFile(p);
             const int err = errno;
             if (fd >= 0)
                 ::close(fd);
             return fd < 0 && err == ENOENT;
         }},
    };
    for (const Row& row : rows) {
        for (const auto& [readerName, reader] : readers) {
            SCOPED_TRACE(std::string(row.name) + ", " + readerName);
            TempDir dir;
            const std::string path = dir.file("state.json");
            plant(row.kind, path);
            if (::testing::Test::IsSkipped())
                return;
            LogCapture log;
            EXPECT_TRUE(reader(path));
            EXPECT_EQ(typeAt(path), 0u) << "still at the path";
            EXPECT_EQ(typeAt(path + ".aside"), row.type) << "not moved aside under its name";
            EXPECT_EQ(count(log.text(), row.logged + path), 1u) << log.text();
            // The path is free: a write puts a fresh file there and the next
            // read has it.
            ASSERT_TRUE(C::writeFileAtomically(path, "{}", 2, 0600));
            std::string text;
            EXPECT_EQ(C::readOwnFile(path, 1000, text), C::FileRead::Read);
            EXPECT_EQ(text, "{}");
            EXPECT_EQ(typeAt(path + ".aside"), row.type) << "what was moved aside was touched again";
        }
    }
}

TEST(OwnFileOpener, TakenAsideNamesAreKeptAndTheTenthMoveRemoves)
{
    TempDir dir;
    const std::string path = dir.file("mm_config.json");
    // What an earlier move left, and a regular file a user of the name put
    // there: neither is replaced.
    dir.write("mm_config.json.aside", "kept");
    for (int n = 1; n < 9; ++n)
        ASSERT_EQ(::mkfifo((path + ".aside." + std::to_string(n)).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string text;
    EXPECT_EQ(C::readOwnFile(path, 1000, text), C::FileRead::Missing);
    EXPECT_EQ(typeAt(path + ".aside.9"), static_cast<mode_t>(S_IFIFO)) << "the last free name";
    EXPECT_EQ(dir.read("mm_config.json.aside"), "kept");

    // Every name taken: the special file is removed, nothing else.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    LogCapture log;
    EXPECT_EQ(C::readOwnFile(path, 1000, text), C::FileRead::Missing);
    EXPECT_EQ(typeAt(path), 0u);
    EXPECT_THAT(log.text(), HasSubstr("A FIFO stood at " + path + ", where the agent keeps its own file: removed"));
    EXPECT_EQ(dir.read("mm_config.json.aside"), "kept");
    for (int n = 1; n < 10; ++n)
        EXPECT_EQ(typeAt(path + ".aside." + std::to_string(n)), static_cast<mode_t>(S_IFIFO)) << n;
}

TEST(OwnFileOpener, RegularFilesLinksAndTheBoundAreAsBefore)
{
    TempDir dir;
    const std::string exact = dir.write("exact", std::string(1000, 'x'));
    const std::string over = dir.write("over", std::string(1001, 'x'));
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(exact.c_str(), link.c_str()), 0);
    struct Row {
        const char* name;
        std::string path;
        C::FileRead read;
        std::size_t bytes;
    };
    const Row rows[] = {
        {"exactly the bound", exact, C::FileRead::Read, 1000},
        {"one byte over", over, C::FileRead::Refused, 0},
        {"missing", dir.file("none"), C::FileRead::Missing, 0},
        // A link is not followed, and it is no special file: it stays.
        {"a link", link, C::FileRead::Refused, 0},
        {"a folder", dir.path(), C::FileRead::Refused, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text;
        EXPECT_EQ(C::readOwnFile(row.path, 1000, text), row.read);
        EXPECT_EQ(text.size(), row.bytes);
        if (row.read != C::FileRead::Missing)
            EXPECT_NE(typeAt(row.path), 0u) << "removed or moved";
        EXPECT_EQ(typeAt(row.path + ".aside"), 0u);
    }
    const int fd = C::openOwnFile(exact);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_LT(C::openOwnFile(link), 0);
    // The other opener follows a link to a regular file and refuses a FIFO
    // without opening it, leaving it where it is (it need not be the agent's).
    const int followed = C::openRegularFile(link);
    EXPECT_GE(followed, 0);
    if (followed >= 0)
        ::close(followed);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_LT(C::openRegularFile(fifo), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(typeAt(fifo), static_cast<mode_t>(S_IFIFO));
}
