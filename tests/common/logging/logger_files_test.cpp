// The logger's files: names, line layouts, rotation, collection, console sink,
// muted tags and concurrency, all on files in a private temporary folder.

#include "base/clock.h"
#include "logging/vr_log.h"
#include "support/immutable_flag.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <set>
#include <thread>

using namespace Corvanta;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> listFiles(const std::string& dir)
{
    std::vector<std::string> names;
    for (auto& e : boost::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string allText(const std::string& dir)
{
    std::string text;
    for (const auto& n : listFiles(dir))
        text += Corvanta::Test::readFile(dir + "/" + n);
    return text;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Each test gets its own log folder, a fixed clock (so that the second init's
// one-second pause costs nothing) and UTC as the local zone.
class LoggerFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_ = std::make_shared<Common::ManualClock>(
            Common::Clock::SystemTime(std::chrono::milliseconds(1704164645678LL))); // 2024-01-02 03:04:05.678 UTC
        scoped_ = std::make_unique<Common::ScopedClock>(clock_);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override
    {
        AgentLogger::instance().stop();
        scoped_.reset();
        ::unsetenv("TZ");
        ::tzset();
    }

    void initAgent(int rotationSize = 10000000, int maxFiles = 30)
    {
        AgentLogger::instance().init(dir_.path(), "CorvantaAgent", false, "v1.0", 0, true, rotationSize, maxFiles,
                                     100000000, 0, 2, false);
    }
    void initUpdater(int rotationSize = 10000000)
    {
        AgentLogger::instance().init(dir_.path(), "CorvantaPatcher", false, "v1.0", 0, true, rotationSize, 30,
                                     100000000, 1, 1, false);
    }

    // Logs from a fresh thread named `tag` and returns that thread's padded text.
    std::string logFromThread(const std::string& tag, const std::function<void()>& body)
    {
        std::string text;
        std::thread t([&] {
            AgentLogger::instance().setThreadIdentity(tag);
            body();
            text = fmt::format("{:<13}", threadTag());
        });
        t.join();
        return text;
    }

    Corvanta::Test::TempDir dir_;
    std::shared_ptr<Common::ManualClock> clock_;
    std::unique_ptr<Common::ScopedClock> scoped_;
};

TEST_F(LoggerFiles, AgentFileNameAndTimeOfDayLine)
{
    initAgent();
    unsigned logLine = 0;
    const std::string thread = logFromThread("VRMAIN", [&] { logLine = __LINE__; VRLOG_INFO("Agent {} started", 7); });
    flushLogFile();

    const auto files = listFiles(dir_.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(CorvantaAgent_\d{8}T\d\d\.\d\d\.\d\d\.0\.log)"))) << files[0];

    const auto lines = splitLines(Corvanta::Test::readFile(dir_.file(files[0])));
    // The identity line first, then the statement.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(03:04:05\.678 I VRMAIN:[0-9]+ +0x[0-9a-f]+ will be represented as <VRMAIN>)"));
    const std::string location = fmt::format(" [{: >30}] ", "logger_files_test.cpp:" + std::to_string(logLine));
    EXPECT_EQ(lines[1], "03:04:05.678 I " + thread + location + "Agent 7 started");
}

// Other local users cannot read a log: each file is 0640 from its first line
// (timestamped, fixed and rotated names alike), and files an earlier run left
// readable are narrowed at start; a link in the folder is not followed.
TEST_F(LoggerFiles, FilesAreNotReadableByOthers)
{
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 01000u;
    };
    const std::string old = dir_.write("CorvantaAgent_20230101T01.02.03.0.log", "old\n", 0644);
    const std::string other = dir_.write("unrelated.txt", "keep\n", 0644);
    Corvanta::Test::TempDir outside;
    const std::string target = outside.write("target.log", "x", 0644);
    boost::filesystem::create_symlink(target, dir_.file("CorvantaAgent_20230101T01.02.04.0.log"));

    const mode_t previous = ::umask(022);
    initAgent();
    VRLOG_INFO("first line");
    flushLogFile();
    ::umask(previous);
    EXPECT_EQ(mode(old), 0640u) << "left readable by an earlier run";
    EXPECT_EQ(mode(other), 0644u) << "not a log of this program";
    EXPECT_EQ(mode(target), 0644u) << "a link is not followed";
    int current = 0;
    for (const auto& name : listFiles(dir_.path())) {
        if (name == "unrelated.txt" || name == "CorvantaAgent_20230101T01.02.04.0.log")
            continue;
        ++current;
        EXPECT_EQ(mode(dir_.file(name)), 0640u) << name;
    }
    EXPECT_EQ(current, 2) << "the old file and the new one";

    // Fixed names and the files rotation leaves behind.
    AgentLogger::instance().stop();
    Corvanta::Test::TempDir updaterDir;
    AgentLogger::instance().init(updaterDir.path(), "CorvantaPatcher", false, "v1.0", 0, true, 300, 30, 100000000, 1,
                                 1, true);
    for (int i = 0; i < 6; ++i)
        VRLOG_INFO("line number {} with some padding to grow the file", i);
    flushLogFile();
    const auto files = listFiles(updaterDir.path());
    EXPECT_GT(files.size(), 1u) << "rotated";
    for (const auto& name : files)
        EXPECT_EQ(mode(updaterDir.file(name)), 0640u) << name;
}

TEST_F(LoggerFiles, UpdaterFileNameAndDateTimeLine)
{
    initUpdater();
    const std::string thread = logFromThread("PATCHR", [] { VRLOG_WARN("low disk"); });
    flushLogFile();
    ASSERT_EQ(listFiles(dir_.path()), std::vector<std::string>{"CorvantaPatcher.log"});
    const auto lines = splitLines(dir_.read("CorvantaPatcher.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 26 + 13), "2024-01-02 03:04:05.678 W " + thread);
    EXPECT_THAT(lines[1], ::testing::EndsWith("] low disk"));
}

TEST_F(LoggerFiles, RotationBySizeRenamesUpdaterFile)
{
    initUpdater(300);
    for (int i = 0; i < 4; ++i)
        VRLOG_INFO("line number {} with some padding to grow the file", i);
    flushLogFile();
    const auto files = listFiles(dir_.path());
    ASSERT_GE(files.size(), 2u);
    EXPECT_EQ(files.front(), "CorvantaPatcher.log");
    EXPECT_TRUE(std::regex_match(files[1], std::regex(R"(CorvantaPatcher_\d{8}_\d{6}(\.\d+)?\.log)"))) << files[1];
    // Nothing is lost across the rotation.
    const std::string text = allText(dir_.path());
    for (int i = 0; i < 4; ++i)
        EXPECT_THAT(text, HasSubstr(fmt::format("line number {} ", i)));
}

TEST_F(LoggerFiles, TimestampedFilesAreCollectedAndCounterContinuesAfterRestart)
{
    initAgent(200, 3);
    for (int i = 0; i < 20; ++i)
        VRLOG_INFO("rotating line {} padded out to a useful length", i);
    flushLogFile();
    auto files = listFiles(dir_.path());
    // At most maxFiles collected files plus the one being written.
    EXPECT_LE(files.size(), 4u);
    EXPECT_GE(files.size(), 3u);

    auto counterOf = [](const std::string& name) {
        std::smatch m;
        static const std::regex re(R"(CorvantaAgent_\d{8}T\d\d\.\d\d\.\d\d\.(\d+)\.log)");
        return std::regex_match(name, m, re) ? std::stoi(m[1]) : -1;
    };
    int highest = -1;
    for (const auto& f : files)
        highest = std::max(highest, counterOf(f));
    ASSERT_GT(highest, 3); // twenty lines of 100 bytes rotate many times

    AgentLogger::instance().stop();
    initAgent(200, 3);
    VRLOG_INFO("after restart");
    flushLogFile();
    const std::string current = boost::filesystem::path(AgentLogger::instance().currentLogFile()).filename().string();
    EXPECT_GT(counterOf(current), highest) << current;
}

TEST_F(LoggerFiles, SecondInitDropsConsoleSink)
{
    initAgent();
    AgentLogger::instance().addConsoleSink(0);
    ::testing::internal::CaptureStdout();
    VRLOG_INFO("to console and file");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("to console and file"));

    initAgent(); // re-init: the console sink is gone until added again
    ::testing::internal::CaptureStdout();
    VRLOG_INFO("file only");
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, Not(HasSubstr("file only")));
    flushLogFile();
    EXPECT_THAT(allText(dir_.path()), HasSubstr("file only"));
}

TEST_F(LoggerFiles, MutedThreadTagDropsThatThreadsLines)
{
    initAgent();
    auto runTagged = [](const std::string& text) {
        std::thread t([&] {
            AgentLogger::instance().setThreadIdentity("MUTEME");
            AgentLogger::instance().setThreadAttribute("MUTEME");
            VRLOG_INFO("{}", text);
        });
        t.join();
    };
    AgentLogger::instance().muteThreadTag("MUTEME");
    runTagged("hidden line");
    VRLOG_INFO("visible line");
    AgentLogger::instance().unmuteThreadTag("MUTEME");
    runTagged("back again");
    flushLogFile();
    const std::string text = allText(dir_.path());
    EXPECT_THAT(text, Not(HasSubstr("hidden line")));
    EXPECT_THAT(text, HasSubstr("visible line"));
    EXPECT_THAT(text, HasSubstr("back again"));
}

TEST_F(LoggerFiles, ConcurrentThreadsNeverInterleave)
{
    initAgent();
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                VRLOG_INFO("thread {} line {} end", t, i);
        });
    }
    for (auto& th : threads)
        th.join();
    flushLogFile();

    std::set<std::string> seen;
    int count = 0;
    static const std::regex re(R"(^\d\d:\d\d:\d\d\.\d{3} I .{13} \[ *logger_files_test\.cpp:\d+\] thread (\d) line (\d+) end$)");
    for (const auto& line : splitLines(allText(dir_.path()))) {
        if (line.find(" line ") == std::string::npos || line.find("thread ") == std::string::npos)
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, re)) << line;
        seen.insert(m[1].str() + ":" + m[2].str());
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LoggerFiles, NotReadyFallbackAndFormatFailureGoToStderr)
{
    // Before init: the message on standard error, filled in like a record;
    // a statement that cannot be filled in shows its pattern.
    struct Case {
        const char* name;
        std::function<void()> statement;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"ordinary", [] { VRLOG_INFO("Failed to copy {} to {}", "a", "b"); },
         "Agent logger not initialized! Console only: Failed to copy a to b\n"},
        {"text pattern", [] { VRLOG_WARN(std::string("System locale: {}"), QString("de_DE")); },
         "Agent logger not initialized! Console only: System locale: de_DE\n"},
        {"wide", [] { VRLOG_WIDE(VR_SEV_INFO, L"wide {}", std::wstring(L"\u00e9t\u00e9")); },
         "Agent logger not initialized! Console only: wide \u00e9t\u00e9\n"},
        {"error code", [] { VRLOG_ERROR_CODE(5, "code {}", 7); },
         "Agent logger not initialized! Messages going to console only: code 7\n"},
        {"pattern only", [] { VRLOG_INFO("pattern only {} stays"); },
         "Agent logger not initialized! Console only: pattern only {} stays\n"},
        {"too few arguments", [] { VRLOG_INFO("two fields {} {} but one argument", 1); },
         "Agent logger not initialized! Console only: two fields {} {} but one argument\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        c.statement();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected) << c.name;
    }

    initAgent();
    ::testing::internal::CaptureStderr();
    VRLOG_INFO("two fields {} {} but one argument", 1);
    VRLOG_INFO("{:5}", QString("spec on a QString"));
    VRLOG_WIDE(VR_SEV_INFO, L"wide {}", std::wstring(1, static_cast<wchar_t>(0x110000)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "FIX ME! Failed to log message!\nFIX ME! Failed to log message!\nFIX ME! Failed to log message!\n");
    flushLogFile();
    const std::string text = allText(dir_.path());
    EXPECT_THAT(text, Not(HasSubstr("two fields")));
    EXPECT_THAT(text, Not(HasSubstr("spec on")));
    EXPECT_THAT(text, Not(HasSubstr("wide")));
}

// A record the file system does not take (it is full) is reported on
// standard error in the words of the statement's form, the statement returns,
// and once there is room again the log goes on. A small memory file system in
// a private mount namespace is the full one.
TEST_F(LoggerFiles, ARecordAFullFileSystemRefusesIsReportedAndLoggingGoesOn)
{
    struct Case {
        const char* what;
        std::function<void()> statement;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"ordinary", [] { VRLOG_INFO("lost {}", 1); }, "FIX ME! Failed to log message!\n"},
        {"pattern only", [] { VRLOG_WARN("lost pattern"); }, "FIX ME! Failed to log message!\n"},
        {"ready text", [] { VRLOG_INFO(std::string("lost text")); }, "FIX ME! Failed to log message!\n"},
        {"wide", [] { VRLOG_WIDE(VR_SEV_INFO, L"lost {}", 2); }, "FIX ME! Failed to log message!\n"},
        {"error code", [] { VRLOG_ERROR_CODE(28, "lost code {}", 3); },
         "FIX ME! Failed to log error code message! lost code {}\n"},
        {"streamed", [] { VRLOG_STREAM(VR_SEV_INFO) << "lost " << 4; }, "FIX ME! Failed to log message! lost 4\n"},
        {"plain debug", [] { VRLOG_PLAIN_DEBUG("lost debug {}", 5); },
         "FIX ME! Failed to log debug message! lost debug {}\n"},
    };
    const std::string small = dir_.file("small");
    Corvanta::Test::makeDirs(small);
    const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace([&](std::string& out) {
        if (::mount("none", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
            out = std::string("tmpfs mount: ") + std::strerror(errno);
            return 1;
        }
        AgentLogger::instance().init(small, "CorvantaAgent", false, "v1.0", 0, true, 10000000, 30, 100000000, 0, 2,
                                     false);
        // Every block taken; the log file is opened by its first record.
        const std::string filler = small + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        if (fd < 0 || errno != ENOSPC) {
            out = std::string("filling: ") + std::strerror(errno);
            return 2;
        }
        ::close(fd);
        for (const Case& c : cases) {
            ::testing::internal::CaptureStderr();
            c.statement();
            const std::string said = ::testing::internal::GetCapturedStderr();
            if (said != c.expected)
                out += std::string(c.what) + " said \"" + said + "\"; ";
        }
        ::unlink(filler.c_str());
        VRLOG_INFO("written once there was room again");
        flushLogFile();
        if (allText(small).find("written once there was room again") == std::string::npos)
            out += "nothing written once there was room again";
        return out.empty() ? 0 : 3;
    });
    if (run.refused)
        GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
    EXPECT_EQ(run.code, 0) << run.out;
}

TEST_F(LoggerFiles, ArgumentKindsAndStatementForms)
{
    initAgent();
    const QByteArray withNul("abc\0def", 7);
    int evaluated = 0;
    auto sideEffect = [&] { return ++evaluated; };
    const void* ptr = reinterpret_cast<const void*>(0x1234abcd);

    VRLOG_INFO("b={} p={} ba={} qs={} d={}", true, ptr, withNul, QString::fromUtf8("Grüße"), 0.1);
    VRLOG_INFO("pattern only {} stays");
    VRLOG_DEBUG("never {}", sideEffect());
    VRLOG_ERROR_CODE(0, "code zero {}", 1);
    VRLOG_ERROR_CODE(5, "code five");
    VRLOG_STREAM(VR_SEV_INFO) << "streamed " << 42 << ' ' << 1.5;
    VRLOG_WIDE(VR_SEV_INFO, L"wide {}", std::wstring(L"\u00e9t\u00e9"));
    AgentLogger::instance().setInternalEnvironment(true);
    VRLOG_INTERNAL(VR_SEV_INFO, "internal detail");
    AgentLogger::instance().setInternalEnvironment(false);
    VRLOG_INTERNAL(VR_SEV_INFO, "internal hidden");
    flushLogFile();

    EXPECT_EQ(evaluated, 0);
    const std::string text = allText(dir_.path());
    EXPECT_THAT(text, HasSubstr("b=true p=0x1234abcd ba=abc qs=Grüße d=0.1\n"));
    EXPECT_THAT(text, HasSubstr("pattern only {} stays\n"));
    EXPECT_THAT(text, HasSubstr("code zero 1 \n"));
    EXPECT_THAT(text, HasSubstr("code five Error: 5\n"));
    EXPECT_THAT(text, HasSubstr("streamed 42 1.5\n"));
    EXPECT_THAT(text, HasSubstr("wide été\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex(R"(\[ *logger_files_test\.cpp-INTERNAL:[0-9]+\] internal detail)"));
    EXPECT_THAT(text, Not(HasSubstr("internal hidden")));
    EXPECT_THAT(text, Not(HasSubstr("never")));
}

TEST_F(LoggerFiles, BannersOnOpenAndRotation)
{
    AgentLogger::instance().init(dir_.path(), "Banner", false, "v9.9", 0, true, 10000000, 30, 100000000, 0, 0, true);
    VRLOG_INFO("first");
    flushLogFile();
    const std::string text = dir_.read("Banner.log");
    EXPECT_THAT(text, ::testing::StartsWith("=============== Started at 2024-Jan-02 03:04:05.678000(1704164645), version v9.9\n"));
    AgentLogger::instance().stop();
    AgentLogger::instance().init(dir_.path(), "Banner", false, "v9.9", 0, true, 10000000, 30, 100000000, 0, 0, true);
    VRLOG_INFO("second");
    flushLogFile();
    // The reopened file already has content: nine blank lines precede the banner.
    EXPECT_THAT(dir_.read("Banner.log"), HasSubstr("first\n\n\n\n\n\n\n\n\n\n=============== Started at"));
}

// What another user or an earlier run left at a name the logger opens (its
// fixed name, or one of its family): the logger writes only into its own
// regular file with one name; anything else there is moved aside before the
// file is opened (a FIFO never holds the logger, a link is never followed,
// not even to create the file it leads to) and a fresh file is made. The
// file a planted entry leads to is unchanged.
TEST_F(LoggerFiles, WritesOnlyIntoItsOwnFileAtTheName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root";
    struct Case {
        const char* name;
        int naming;
        const char* entry; // what is planted, in the log folder
        std::function<void(const std::string& at, const std::string& victim)> plant;
    };
    const auto linkTo = [](const std::string& at, const std::string& victim) {
        ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
    };
    const Case cases[] = {
        {"a link to a file of root's", 0, "Named.log", linkTo},
        {"a link to nothing yet", 0, "Named.log",
         [](const std::string& at, const std::string& victim) {
             ASSERT_EQ(::symlink((victim + ".new").c_str(), at.c_str()), 0);
         }},
        {"a second name of a file of root's", 0, "Named.log",
         [](const std::string& at, const std::string& victim) { ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0); }},
        {"a file of another user", 0, "Named.log",
         [](const std::string& at, const std::string&) {
             Corvanta::Test::writeFile(at, "theirs\n");
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         }},
        {"a FIFO", 0, "Named.log", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        // Named for a time to come: the names the logger opens are dated by
        // the real clock.
        {"a FIFO named like a file of the family", 2, "Named_29990102T03.04.05.0.log",
         [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link named like a file of the family", 2, "Named_29990102T03.04.05.0.log", linkTo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::TempDir logs;
        Corvanta::Test::TempDir other;
        const std::string victim = other.write("secret", "root's own\n", 0600);
        c.plant(logs.file(c.entry), victim);
        AgentLogger::instance().init(logs.path(), "Named", false, "v1.0", 0, true, 10000000, 30, 100000000, 0,
                                     c.naming, false);
        VRLOG_INFO("the line");
        flushLogFile();
        AgentLogger::instance().stop();
        EXPECT_EQ(Corvanta::Test::readFile(victim), "root's own\n");
        EXPECT_NE(::access((victim + ".new").c_str(), F_OK), 0) << "a file made through the link";
        // Whatever is at the name now is the logger's own regular file.
        struct stat st {};
        if (::lstat(logs.file(c.entry).c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
        int aside = 0;
        std::string written;
        for (const std::string& n : listFiles(logs.path())) {
            if (n.rfind(std::string(c.entry) + ".moved-aside.", 0) == 0)
                ++aside;
            else if (::lstat(logs.file(n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                written += logs.read(n);
        }
        EXPECT_EQ(aside, 1);
        EXPECT_THAT(written, HasSubstr("the line"));
        EXPECT_THAT(written, HasSubstr("Moved aside " + logs.file(c.entry))) << "named in the log";
    }
}

} // namespace

// The tests' log capture: a test binary's log passes its rotation size in the
// middle of some test, and that test still sees every line it logged.
TEST_F(LoggerFiles, CaptureSeesTheLinesOnBothSidesOfARotation)
{
    initAgent(1500);
    VRLOG_INFO("before the mark");
    Corvanta::Test::LogCapture log;
    for (int i = 0; i < 30; ++i)
        VRLOG_INFO("capture line {:03}", i);
    flushLogFile();
    ASSERT_EQ(listFiles(dir_.path()).size(), 2u) << "one rotation while capturing";
    const std::string text = log.text();
    for (int i = 0; i < 30; ++i)
        EXPECT_THAT(text, HasSubstr(fmt::format("capture line {:03}\n", i)));
    EXPECT_THAT(text, Not(HasSubstr("before the mark")));
}

// The file the logger writes into is known by its device and inode from the
// moment it is opened: each rotation's new file in turn, and not whatever
// later takes its name.
TEST_F(LoggerFiles, OpenFileIsKnownByWhatItIsNotByItsName)
{
    initAgent(200, 30);
    const auto identityOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    };
    std::set<std::uint64_t> inodes;
    for (int i = 0; i < 4; ++i) {
        // 200 bytes a file: each of these lines rotates.
        VRLOG_INFO("rotating line {} padded out to a useful length, and then some more to pass two hundred bytes "
                   "of one file in a single line of the log, which this is",
                   i);
        flushLogFile();
        const AgentLogger::OpenFile open = AgentLogger::instance().currentLogFileIdentity();
        ASSERT_TRUE(open.known);
        EXPECT_EQ(std::make_pair(open.device, open.inode), identityOf(AgentLogger::instance().currentLogFile()));
        inodes.insert(open.inode);
    }
    EXPECT_GE(inodes.size(), 2u) << "the log did not rotate";

    const std::string name = AgentLogger::instance().currentLogFile();
    const auto before = AgentLogger::instance().currentLogFileIdentity();
    ASSERT_EQ(::rename(name.c_str(), (dir_.path() + "/moved.log").c_str()), 0);
    Corvanta::Test::writeFile(name, "another file under the name\n");
    const auto after = AgentLogger::instance().currentLogFileIdentity();
    EXPECT_EQ(std::make_pair(after.device, after.inode), std::make_pair(before.device, before.inode));
    EXPECT_EQ(std::make_pair(after.device, after.inode), identityOf(dir_.path() + "/moved.log"));
    EXPECT_NE(std::make_pair(after.device, after.inode), identityOf(name));

    AgentLogger::instance().stop();
    EXPECT_FALSE(AgentLogger::instance().currentLogFileIdentity().known);
}

namespace {

// A file the collector meets in the log folder.
struct Planted {
    std::string name;
    uid_t owner;
    long long age;       // seconds before now; negative: dated ahead
    off_t size;          // its length (sparse: it occupies nothing)
    bool link = false;   // a link to a file outside the folder instead
    bool stays;
};

void plantFile(const std::string& folder, const Planted& p, long long now, const std::string& outside)
{
    const std::string path = folder + "/" + p.name;
    if (p.link) {
        ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0) << path;
    } else {
        Corvanta::Test::writeFile(path, "an earlier run's line\n");
        ASSERT_EQ(::truncate(path.c_str(), p.size), 0) << path;
    }
    ASSERT_EQ(::lchown(path.c_str(), p.owner, p.owner), 0) << path;
    const struct timespec times[2] = {{static_cast<time_t>(now - p.age), 0}, {static_cast<time_t>(now - p.age), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Logs until the file the logger writes into is another one: one rotation.
void rotateOnce()
{
    VRLOG_INFO("the first line of this run");
    flushLogFile();
    const auto first = AgentLogger::instance().currentLogFileIdentity();
    const auto same = [&] {
        const auto now = AgentLogger::instance().currentLogFileIdentity();
        return now.device == first.device && now.inode == first.inode;
    };
    for (int i = 0; i < 50 && same(); ++i) {
        VRLOG_INFO("a line that brings the file to its rotation size soon, padded out to a useful length {}", i);
        flushLogFile();
    }
    ASSERT_FALSE(same()) << "the log did not rotate";
}

} // namespace

// The rotation collector keeps its limits (number of files, total size) with
// the agent's own judge: only the agent's own regular files of the family
// count and go, never the file just rotated, and files dated ahead (a clock
// that ran ahead and was set back) go before every real log.
TEST_F(LoggerFiles, RotationCollectorTakesOnlyTheAgentsOwnFilesAndThoseDatedAheadFirst)
{
    const bool root = ::geteuid() == 0;
    const uid_t me = ::geteuid();
    const uid_t user = 65534;
    constexpr long long kYearAhead = -2 * 365 * 86400LL;
    constexpr off_t kMiB = 1 << 20;
    const auto log = [](int i) { return "CorvantaAgent_20240101T01.02.03." + std::to_string(i) + ".log"; };
    struct Case {
        const char* name;
        int maxFiles;
        std::uint32_t maxBytes;
        bool needsRoot;
        std::vector<Planted> files;
    } cases[] = {
        {"by count: the ones dated ahead go, the earlier runs' logs stay", 4, 100000000, false,
         {{log(1), me, 5000, 100, false, true},
          {log(2), me, 4000, 100, false, true},
          {log(3), me, 3000, 100, false, true},
          {log(7), me, kYearAhead, 100, false, false},
          {log(8), me, kYearAhead + 10, 100, false, false}}},
        // 99.1 MB of real logs and 3 MiB dated ahead: over the 100 MB until
        // the last of those dated ahead is gone.
        {"by size: the ones dated ahead go, the earlier runs' logs stay", 30, 100000000, false,
         {{log(1), me, 5000, 33030144, false, true},
          {log(2), me, 4000, 33030144, false, true},
          {log(3), me, 3000, 33030144, false, true},
          {log(5), me, kYearAhead, kMiB, false, false},
          {log(6), me, kYearAhead + 1, kMiB, false, false},
          {log(7), me, kYearAhead + 2, kMiB, false, false}}},
        {"a user's file named like a log counts for nothing and stays", 30, 100000000, true,
         {{log(1), me, 5000, 100, false, true},
          {log(2), me, 4000, 100, false, true},
          {log(3), me, 3000, 100, false, true},
          {log(9), user, 90000, 200 * kMiB, false, true}}},
        {"a link named like a log is neither followed nor removed", 2, 100000000, false,
         {{log(1), me, 5000, 100, false, false},
          {log(2), me, 4000, 100, false, true},
          {log(9), me, 90000, 0, true, true}}},
        {"names out of the family are not counted", 2, 100000000, false,
         {{log(1), me, 5000, 100, false, false},
          {log(2), me, 4000, 100, false, true},
          {"CorvantaAgent.log", me, 90000, 100, false, true},
          {"CorvantaAgent_uninstall_log_20240101T01.02.03.0.log", me, 90000, 100, false, true},
          {"notes.txt", me, 90000, 100, false, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue;
        Corvanta::Test::TempDir dir;
        const std::string logs = dir.file("logs");
        Corvanta::Test::makeDirs(logs);
        const std::string outside = dir.write("outside.txt", "not the agent's");
        clock_->setWall(std::chrono::system_clock::now());
        const long long now = ::time(nullptr);
        for (const Planted& p : c.files)
            plantFile(logs, p, now, outside);

        AgentLogger::instance().init(logs, "CorvantaAgent", false, "v1.0", 0, true, 300, c.maxFiles, c.maxBytes, 0,
                                     2, false);
        rotateOnce();

        for (const Planted& p : c.files) {
            struct stat st {};
            EXPECT_EQ(::lstat((logs + "/" + p.name).c_str(), &st) == 0, p.stays) << p.name;
        }
        // The file just rotated is never the one that goes.
        VRLOG_INFO("after the rotation");
        flushLogFile();
        EXPECT_TRUE(boost::filesystem::exists(AgentLogger::instance().currentLogFile()));
        EXPECT_EQ(Corvanta::Test::readFile(outside), "not the agent's");
        AgentLogger::instance().stop();
    }
}

// A log the collector cannot remove is named in the removal's own failure
// line, written after the record that rotated (the collector runs inside the
// sink), and the collector goes on to the next oldest.
TEST_F(LoggerFiles, ALogTheCollectorCannotRemoveIsNamedAfterTheRotation)
{
    Corvanta::Test::TempDir dir;
    const std::string logs = dir.file("logs");
    Corvanta::Test::makeDirs(logs);
    clock_->setWall(std::chrono::system_clock::now());
    const long long now = ::time(nullptr);
    const std::string stuck = "CorvantaAgent_20240101T01.02.03.1.log";
    const std::string next = "CorvantaAgent_20240101T01.02.03.2.log";
    // 120 MiB of 100 MB allowed: the oldest cannot go, so the next one does.
    plantFile(logs, {stuck, ::geteuid(), 5000, 60 << 20, false, true}, now, "");
    plantFile(logs, {next, ::geteuid(), 4000, 60 << 20, false, false}, now, "");
    Corvanta::Test::ImmutableUntilScopeEnd immutable(logs + "/" + stuck);
    if (!immutable.error().empty())
        GTEST_SKIP() << "the immutable flag cannot be set here: " << immutable.error();

    AgentLogger::instance().init(logs, "CorvantaAgent", false, "v1.0", 0, true, 300, 30, 100000000, 0, 2, false);
    rotateOnce();
    VRLOG_INFO("after the rotation");
    flushLogFile();

    EXPECT_TRUE(boost::filesystem::exists(logs + "/" + stuck));
    EXPECT_FALSE(boost::filesystem::exists(logs + "/" + next)) << "the collector did not go on to the next oldest";
    // The agent's own lines only: the planted files are mostly holes.
    const std::string line = "Attempt to remove " + logs + "/" + stuck + " but failed (error != 5): Operation not permitted";
    bool found = false;
    for (const auto& name : listFiles(logs))
        if (name != stuck && name != next)
            found = found || Corvanta::Test::readFile(logs + "/" + name).find(line) != std::string::npos;
    EXPECT_TRUE(found) << line;
    AgentLogger::instance().stop();
}

// The updater's rotation (its file renamed with the date at each rotation)
// is collected by the same judge: its own rotated files only, the one dated
// ahead first.
TEST_F(LoggerFiles, TheUpdatersRotationIsCollectedByTheSameJudge)
{
    Corvanta::Test::TempDir dir;
    const std::string logs = dir.file("logs");
    Corvanta::Test::makeDirs(logs);
    clock_->setWall(std::chrono::system_clock::now());
    const long long now = ::time(nullptr);
    const std::vector<Planted> files = {
        {"CorvantaPatcher_20240101_010203.log", ::geteuid(), 5000, 100, false, true},
        {"CorvantaPatcher_20240102_010203.log", ::geteuid(), 4000, 100, false, true},
        {"CorvantaPatcher_20281231_010203.log", ::geteuid(), -2 * 365 * 86400LL, 100, false, false},
        // The agent's own logs are not the updater's family.
        {"CorvantaAgent_20240101T01.02.03.1.log", ::geteuid(), 9000, 100, false, true},
    };
    for (const Planted& p : files)
        plantFile(logs, p, now, "");

    AgentLogger::instance().init(logs, "CorvantaPatcher", false, "v1.0", 0, true, 300, 3, 100000000, 1, 1, false);
    rotateOnce();

    for (const Planted& p : files)
        EXPECT_EQ(boost::filesystem::exists(logs + "/" + p.name), p.stays) << p.name;
    AgentLogger::instance().stop();
}
