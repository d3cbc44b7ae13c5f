// System helpers: digests, UUIDs, moves across file systems, job status lines.

#include "agent-common/commonutils_system.h"
#include "agent-common/fileutils.h"

#include <filesystem>
#include <sys/stat.h>

#include "base/clock.h"
#include "logging/tracer.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
#include "support/recording_distress.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>

using Corvanta::Test::TempDir;

namespace {

TEST(CommonUtilsSystem, KnownDigests)
{
    TempDir dir;
    const std::string abc = dir.write("abc", "abc");
    EXPECT_EQ(CommonUtils::sha256OfFile(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(CommonUtils::md5OfFile(abc), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CommonUtils::sha1OfFile(abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(CommonUtils::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CommonUtils::sha256("abc").size(), 32u);
    std::istringstream empty;
    EXPECT_EQ(CommonUtils::sha256OfStream(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(CommonUtils::sha256OfFile(dir.file("missing")), "");
    EXPECT_TRUE(CommonUtils::verifyFileHash(abc, "900150983CD24FB0D6963F7D28E17F72", "MD5"));
    EXPECT_FALSE(CommonUtils::verifyFileHash(abc, "x", "sha256"));
    EXPECT_FALSE(CommonUtils::verifyFileHash(abc, "", "md5"));
}

TEST(CommonUtilsSystem, DigestRetriesUseTheInjectedClock)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    TempDir dir;
    EXPECT_EQ(CommonUtils::fileSha256(dir.file("missing")), "");
    EXPECT_TRUE(clock->sleeps().empty()) << "a missing file is not waited for";
    // A directory exists but cannot be read as a file: three waits of 30 s.
    EXPECT_EQ(CommonUtils::fileHash(dir.path()), "");
    EXPECT_EQ(clock->sleeps().size(), 3u);
}

TEST(CommonUtilsSystem, UuidsAreVersion4AndUnique)
{
    static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = CommonUtils::randomGuid();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

TEST(CommonUtilsSystem, UuidWithoutAnyRandomSourceFailsLoudly)
{
    Corvanta::Test::ScopedDistress distress;
    CommonUtils::detail::setRandomSources([](unsigned char*, std::size_t) { return false; },
                                          [](unsigned char*, std::size_t) { return false; });
    EXPECT_THROW(CommonUtils::randomGuid(), std::runtime_error);
    CommonUtils::detail::setRandomSources(nullptr, nullptr);
    EXPECT_EQ(distress->codes(), std::vector<std::string>{"AGENT_LINUX_UUID_FAILURE"});

    // The fallback source alone still gives a valid identifier.
    CommonUtils::detail::setRandomSources([](unsigned char*, std::size_t) { return false; }, nullptr);
    EXPECT_EQ(CommonUtils::randomGuid().size(), 36u);
    CommonUtils::detail::setRandomSources(nullptr, nullptr);
}

TEST(CommonUtilsSystem, RandomIntBounds)
{
    EXPECT_EQ(CommonUtils::randomInt(5, 5), 0);
    EXPECT_EQ(CommonUtils::randomInt(6, 5), 0);
    for (int i = 0; i < 50; ++i) {
        const int v = CommonUtils::randomInt(0, 1);
        EXPECT_TRUE(v == 0 || v == 1);
    }
}

TEST(CommonUtilsSystem, MoveAcrossFileSystemsCopiesThenRemoves)
{
    TempDir dir;
    dir.write("src/data.bin", "payload");
    CommonUtils::detail::setRenameFunction([](const char*, const char*) {
        errno = EXDEV;
        return -1;
    });
    Corvanta::Test::LogCapture log;
    const auto result = CommonUtils::moveFile(dir.file("src/data.bin"), dir.file("dest.bin"), 3, 0);
    CommonUtils::detail::setRenameFunction(nullptr);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(dir.read("dest.bin"), "payload");
    EXPECT_NE(::access(dir.file("src/data.bin").c_str(), F_OK), 0);
    EXPECT_NE(::access(dir.file(".dest.bin.moving").c_str(), F_OK), 0) << "temporary copy left behind";
    EXPECT_TRUE(log.contains("The agent will proceed to copy the file"));
}

// Real moves from a memory file system into the temporary folder (another
// file system), in a private mount namespace.
TEST(CommonUtilsSystem, MoveAcrossRealFileSystems)
{
    using Corvanta::Test::readFile;
    using Corvanta::Test::writeFile;
    struct Case {
        const char* what;
        bool destinationExists;
        bool sourceReadOnly; // its file system remounted read-only: it cannot be removed
        const char* expected;
    };
    const Case cases[] = {
        {"into a free place", false, false, "moved=1 destination=payload source=gone"},
        // Nothing that is there is replaced: the copy fails and both stay.
        {"onto an existing file", true, false, "moved=0 destination=old source=payload"},
        // The file reached its destination: a success, the source left in place.
        {"from a source that cannot be removed", false, true, "moved=1 destination=payload source=payload"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string mounted = dir.file("memory");
        Corvanta::Test::makeDirs(mounted);
        const std::string source = mounted + "/data.bin";
        const std::string destination = dir.file("dest.bin");
        const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace([&](std::string& out) {
            if (::mount("none", mounted.c_str(), "tmpfs", 0, "size=64k") != 0) {
                out = std::string("tmpfs mount: ") + std::strerror(errno);
                return 1;
            }
            writeFile(source, "payload");
            if (c.destinationExists)
                writeFile(destination, "old");
            if (c.sourceReadOnly && ::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                out = std::string("read-only remount: ") + std::strerror(errno);
                return 2;
            }
            const bool moved = CommonUtils::moveFile(source, destination, 1, 0).success;
            const bool sourceThere = ::access(source.c_str(), F_OK) == 0;
            out = std::string("moved=") + (moved ? "1" : "0") + " destination=" + readFile(destination) +
                  " source=" + (sourceThere ? readFile(source) : "gone");
            if (::access(dir.file(".dest.bin.moving").c_str(), F_OK) == 0)
                out += " (temporary copy left behind)";
            return 0;
        });
        if (run.refused)
            GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
        EXPECT_EQ(run.code, 0) << c.what << ": " << run.out;
        EXPECT_EQ(run.out, c.expected) << c.what;
    }
}

TEST(CommonUtilsSystem, MoveRetriesWithSleepsAndFails)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    TempDir dir;
    Corvanta::Test::LogCapture log;
    const auto result = CommonUtils::moveFile(dir.file("missing"), dir.file("dest"), 3, 500);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(clock->sleeps().size(), 3u);
    EXPECT_EQ(CommonUtils::moveFile(dir.file("missing"), dir.file("dest"), 0, 0).success, false);
    EXPECT_TRUE(log.contains("Retry in 0 s."));
}

TEST(CommonUtilsSystem, JobStatusLineAndHttpClasses)
{
    Corvanta::Test::LogCapture log;
    auto tracer = makeTracer("/src/x/job.cpp", 7, "");
    CommonUtils::jobStatusLine("", "", "RUNNING", "", tracer);
    EXPECT_TRUE(log.contains("AGTJOB:" + tracer.marker() + "status[RUNNING] \n")) << log.text();
    auto tagged = makeTracer("/src/x/job.cpp", 8, "AGTJOB");
    CommonUtils::jobStatusLine("u1", "", "", "", tagged);
    EXPECT_TRUE(log.contains(tagged.marker() + " uid[u1] \n"));
    CommonUtils::jobStatusLine("", "", "", "", tagged);
    EXPECT_TRUE(log.contains(" E ") && log.contains("All job status params were empty!"));

    EXPECT_TRUE(CommonUtils::isServerFailure(0));
    EXPECT_TRUE(CommonUtils::isServerFailure(500));
    EXPECT_FALSE(CommonUtils::isServerFailure(499));
    EXPECT_FALSE(CommonUtils::isGatewayError(500));
    EXPECT_TRUE(CommonUtils::isGatewayError(503));
}

TEST(CommonUtilsSystem, ReadWithRetriesAndSystemUuid)
{
    TempDir dir;
    Corvanta::Test::LogCapture log;
    std::string content = "kept";
    EXPECT_FALSE(CommonUtils::readFileWithRetries(content, dir.file("missing"), 3));
    EXPECT_EQ(content, "kept");
    std::size_t lines = 0;
    for (std::size_t p = 0; (p = log.text().find("Failed to read file.", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_EQ(lines, 3u);
    dir.write("f", "data");
    EXPECT_TRUE(CommonUtils::readFileWithRetries(content, dir.file("f"), 1));
    EXPECT_EQ(content, "data");

    CommonUtils::setMachineIdProvider([] { return std::string("V5;ABCD-EF;aa:bb"); });
    EXPECT_EQ(CommonUtils::systemUuidFromMachineId(), "abcd-ef");
    CommonUtils::setMachineIdProvider([] { return std::string("V5;only"); });
    EXPECT_EQ(CommonUtils::systemUuidFromMachineId(), "");
    CommonUtils::setMachineIdProvider(nullptr);
}

} // namespace

namespace {

TEST(CommonUtilsSystem, ExplicitWriteMasksAndRestricts)
{
    TempDir dir;
    Corvanta::Test::LogCapture log;
    CommonUtils::explicitWrite("", "json", "{}", "");
    EXPECT_TRUE(log.contains("Failed to capture explicit log due to empty location!"));
    CommonUtils::explicitWrite(dir.file("missing/deeper"), "json", "{}", "");
    EXPECT_TRUE(log.contains("Failed to capture explicit log for"));

    CommonUtils::explicitWrite(dir.file("cap"), "wamp.json", R"({"a": {"Password" : "hunter2"}, "b": 1})", "in_");
    Corvanta::Common::FileList files;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("cap")))
        files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("/in_"), std::string::npos);
    const std::string content = Corvanta::Test::readFile(files[0]);
    EXPECT_EQ(content.find("hunter2"), std::string::npos) << content;
    struct stat st;
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
