#include "agent-common/monitoring/crashreporter.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <ctime>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Corvanta::Common;
using Corvanta::Test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind(prefix, 0) == 0)
                out.push_back(dir + "/" + n);
        }
        ::closedir(d);
    }
    return out;
}

CrashReporterOptions optionsFor(const TempDir& dir, const std::string& handler = "")
{
    CrashReporterOptions o;
    o.environment = "srv.example.com";
    o.release = "1.2.3";
    o.databasePath = dir.file("sentry_db");
    o.handlerPath = handler;
    return o;
}

TEST(CrashReporter, MessageEventCarriesContextAndBreadcrumbs)
{
    TempDir dir;
    CrashReporter reporter;
    ASSERT_TRUE(reporter.init(optionsFor(dir)));
    CrashReporterOptions other = optionsFor(dir);
    other.environment = "elsewhere";
    EXPECT_FALSE(reporter.init(other)) << "init takes effect once";

    reporter.setTag("device.uuid", "D:N");
    reporter.setUser(Json{{"host", "h"}, {"nodeId", 0}});
    for (int i = 0; i < 105; ++i)
        reporter.addBreadcrumb({"crumb " + std::to_string(i), "foo.cpp:1", "error"});
    const std::string id = reporter.captureEvent({2, "foo.cpp:12", "AGENT_UNHEALTHY", {"frame a", "frame b"}});
    ASSERT_EQ(id.size(), 32u);

    const auto files = filesStartingWith(dir.file("sentry_db"), "event-");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], dir.file("sentry_db/event-" + id + ".json"));
    const Json doc = Json::parse(Corvanta::Test::readFile(files[0]));
    EXPECT_EQ(doc["event_id"], id);
    EXPECT_EQ(doc["level"], "error");
    EXPECT_EQ(doc["logger"], "foo.cpp:12");
    EXPECT_EQ(doc["message"]["formatted"], "AGENT_UNHEALTHY");
    EXPECT_EQ(doc["environment"], "srv.example.com");
    EXPECT_EQ(doc["release"], "1.2.3");
    EXPECT_EQ(doc["tags"]["device.uuid"], "D:N");
    EXPECT_EQ(doc["user"].dump(), R"({"host":"h","nodeId":0})");
    ASSERT_EQ(doc["breadcrumbs"].size(), CrashReporter::kMaxBreadcrumbs);
    EXPECT_EQ(doc["breadcrumbs"][0]["message"], "crumb 5") << "the oldest are dropped";
    EXPECT_EQ(doc["stacktrace"]["frames"].size(), 2u);

    reporter.shutdown();
    EXPECT_EQ(reporter.captureEvent({2, "x", "Y", {}}), "");
}

// Nothing uploads the reports, so the folder keeps only the newest 200 of
// them, chosen as the agent's logs are: a report dated ahead (a clock that
// ran ahead) goes first, and other files are not the reporter's to count.
TEST(CrashReporter, TheFolderKeepsTheNewestReports)
{
    TempDir dir;
    const std::string db = dir.file("sentry_db");
    const time_t now = ::time(nullptr);
    const auto plant = [&](const std::string& name, time_t when) {
        const std::string path = dir.write("sentry_db/" + name, "{}\n");
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    };
    for (int i = 0; i < 199; ++i)
        plant("crash-" + std::to_string(1000 + i) + "-7.json", now - 5000 + i);
    const std::string ahead = plant("event-ahead.json", now + 2 * 365 * 86400);
    const std::string oldest = plant("crash-1-7.json", now - 9000);
    const std::string context = plant("handler-context.json", now - 99999);
    const std::string notes = plant("notes.txt", now - 99999);

    CrashReporter reporter;
    ASSERT_TRUE(reporter.init(optionsFor(dir)));
    const std::string id = reporter.captureEvent({2, "foo.cpp:12", "AGENT_UNHEALTHY", {}});
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(filesStartingWith(db, "crash-").size() + filesStartingWith(db, "event-").size(), 200u);
    EXPECT_TRUE(std::ifstream(db + "/event-" + id + ".json").good());
    EXPECT_FALSE(std::ifstream(ahead).good()) << "the report dated ahead was kept";
    EXPECT_FALSE(std::ifstream(oldest).good()) << "the oldest real report was kept";
    EXPECT_TRUE(std::ifstream(context).good());
    EXPECT_TRUE(std::ifstream(notes).good());
    reporter.shutdown();
}

TEST(CrashReporter, LevelNames)
{
    const std::pair<int, const char*> cases[] = {{-1, "debug"}, {0, "info"},  {1, "warning"},
                                                 {2, "error"},  {3, "fatal"}, {7, "info"}};
    for (const auto& c : cases)
        EXPECT_STREQ(crashLevelName(c.first), c.second) << c.first;
}

// Crashes in a child process: the report must be in the database afterwards.
struct CrashCase {
    const char* name;
    std::string handler;
    int signal;
    const char* signalName;
    const char* handlerName;
};

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {};

[[noreturn]] void crashWith(const CrashCase& c, const TempDir& dir)
{
    // No core file from this deliberate crash.
    ::prctl(PR_SET_DUMPABLE, 0);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    static CrashReporter reporter;
    reporter.init(optionsFor(dir, c.handler));
    reporter.setTag("device.uuid", "D:N");
    reporter.setUser(Json{{"host", "h"}, {"nodeUid", "N"}});
    reporter.addBreadcrumb({"last words", "foo.cpp:9", "fatal"});
    if (c.signal == SIGABRT)
        std::abort();
    ::raise(c.signal);
    std::_Exit(3); // not reached when the handler hands the signal on
}

TEST_P(CrashReportTest, FatalSignalLeavesACrashReport)
{
    const CrashCase& c = GetParam();
    TempDir dir;
    EXPECT_EXIT(crashWith(c, dir), ::testing::KilledBySignal(c.signal), "");

    const auto reports = filesStartingWith(dir.file("sentry_db"), "crash-");
    ASSERT_EQ(reports.size(), 1u) << c.name;
    const std::string text = Corvanta::Test::readFile(reports[0]);
    Json doc;
    ASSERT_NO_THROW(doc = Json::parse(text)) << text;
    EXPECT_EQ(doc["handler"], c.handlerName);
    EXPECT_EQ(doc["signal"], c.signal);
    EXPECT_EQ(doc["signal_name"], c.signalName);
    EXPECT_EQ(doc["level"], "fatal");
    EXPECT_EQ(doc["release"], "1.2.3");
    EXPECT_EQ(doc["environment"], "srv.example.com");
    EXPECT_EQ(doc["tags"]["device.uuid"], "D:N");
    EXPECT_EQ(doc["user"]["nodeUid"], "N");
    EXPECT_EQ(doc["breadcrumbs"].back()["message"], "last words");
    const long long pid = doc["pid"].get<long long>();
    EXPECT_NE(pid, ::getpid());
    EXPECT_EQ(reports[0], dir.file("sentry_db/crash-" + std::to_string(doc["timestamp"].get<long long>()) + "-" +
                                   std::to_string(pid) + ".json"));
    if (std::string(c.handlerName) == "crashpad_handler") {
        EXPECT_NE(doc["executable"].get<std::string>().find("test_agent_common"), std::string::npos);
        EXPECT_TRUE(doc["threads"].is_array());
        EXPECT_TRUE(doc["modules"].is_array());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, CrashReportTest,
    ::testing::Values(CrashCase{"handler program", CORVANTA_CRASH_HANDLER_PATH, SIGSEGV, "SIGSEGV", "crashpad_handler"},
                      CrashCase{"no handler program", "", SIGABRT, "SIGABRT", "in-process"},
                      CrashCase{"handler program fails", "/bin/false", SIGBUS, "SIGBUS", "in-process"},
                      CrashCase{"handler program missing", "/nonexistent/crashpad_handler", SIGFPE, "SIGFPE",
                                "in-process"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::to_string(info.index); });

TEST(CrashHandlerProgram, RefusesIncompleteArguments)
{
    TempDir dir;
    const std::string cmd = std::string(CORVANTA_CRASH_HANDLER_PATH) + " --database " + dir.path() +
                            " --pid 1 --signal x --time 5 2>/dev/null";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_TRUE(filesStartingWith(dir.path(), "crash-").empty());
}

} // namespace
