#include "agentlib/scripting/scriptinglibmanager.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/url_helpers.h"
#include "support/log_capture.h"
#include "support/silent_http_server.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace Corvanta::AgentLib::Scripting;
using Corvanta::Common::Interfaces::HttpResponse;
using Corvanta::Common::Interfaces::IInternetAccess;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One scripted answer: the status and, for 200, the body written to the file.
struct Answer {
    bool ok;
    int status;
    std::string body;
    bool agentStops = false; // the download was cut by the agent's stop
};

// Download double: records the requested addresses and answers from a queue
// (the last answer repeats). Bodies are written in two halves with a pause in
// between, as a slow disk would, so that a reader running at the same time
// would see half a file.
class ScriptedAccess : public IInternetAccess {
public:
    explicit ScriptedAccess(std::deque<Answer> answers) : answers_(std::move(answers)) {}

    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                      HttpResponse& response, bool) override
    {
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests.push_back(url);
            answer = answers_.front();
            if (answers_.size() > 1)
                answers_.pop_front();
        }
        response.httpCode = answer.status;
        response.agentStops = answer.agentStops;
        if (answer.ok && answer.status == 200) {
            std::ofstream out(directory + "/" + fileName, std::ios::binary | std::ios::trunc);
            const auto half = answer.body.size() / 2;
            out << answer.body.substr(0, half) << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            out << answer.body.substr(half);
        }
        return answer.ok;
    }
    bool DownloadFile(const std::string&, const std::string&, const std::string&) override { return false; }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 0; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return -1; }
    bool agentStops() const override { return stops.load(); }

    std::vector<std::string> requestList()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests;
    }
    std::vector<std::string> requests;
    int pauseMs = 0;
    std::atomic<bool> stops{false};

private:
    std::mutex mutex_;
    std::deque<Answer> answers_;
};

std::string payload(int contentId, const std::string& name = "hello")
{
    nlohmann::json j = {{"name", name},
                        {"language", "sh"},
                        {"code", "ZWNobyBoaQo="},
                        {"architecture", {"64"}},
                        {"operatingSystems", {"LINUX"}},
                        {"scriptVariables", nlohmann::json::array()}};
    if (contentId >= 0)
        j["contentId"] = contentId;
    return j.dump();
}

struct Fixture {
    TempDir dir;
    std::string cache = dir.file("scriptlib");
};

} // namespace

TEST(ScriptCache, FirstUseThenNotModified)
{
    Fixture f;
    auto access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{true, 200, payload(3)}, {true, 304, ""}});
    ScriptingLibManager manager(f.cache, access);

    const Script first = manager.getScript("42", "", 3);
    EXPECT_EQ(first.code, "echo hi\n");
    EXPECT_EQ(first.loadedFromFile, 1);
    EXPECT_EQ(first.scriptUid, NO_SCRIPT_UID);
    EXPECT_EQ(Corvanta::Test::readFile(f.cache + "/42"), payload(3));
    struct stat st {};
    ASSERT_EQ(::stat(f.cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    LogCapture log;
    const Script second = manager.getScript("42", "", 3);
    EXPECT_EQ(second.code, "echo hi\n");
    EXPECT_EQ(second.version, 3);
    EXPECT_EQ(access->requestList(),
              (std::vector<std::string>{"agent/scripting/scripts/42", "agent/scripting/scripts/42?ccid=3"}));
    EXPECT_EQ(log.text(), "");
}

TEST(ScriptCache, FailuresWithAndWithoutACachedCopy)
{
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "not cached");
        Fixture f;
        if (cached)
            f.dir.write("scriptlib/7", payload(5, "cached one"));
        auto access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{false, 503, ""}});
        ScriptingLibManager manager(f.cache, access);
        LogCapture log;
        const Script s = manager.getScript("7", "u-1", 3);
        EXPECT_EQ(access->requestList().size(), 4u);
        const std::string expectedName = cached ? "cached one" : "Not found";
        const std::string line = "Failed to download script due to error. Name : " + expectedName + " Id: 7 Response: 503";
        std::size_t lines = 0;
        for (auto at = log.text().find(line); at != std::string::npos; at = log.text().find(line, at + 1))
            ++lines;
        EXPECT_EQ(lines, 4u) << log.text();
        EXPECT_EQ(s.name, expectedName);
        EXPECT_EQ(s.code, cached ? "echo hi\n" : "");
        EXPECT_EQ(s.scriptUid, "u-1");
        std::string error;
        EXPECT_EQ(s.validate(error), cached);
        if (!cached) {
            EXPECT_EQ(error, "Script could not be found.");
        }
    }
}

TEST(ScriptCache, PayloadWithoutContentIdAsksForZero)
{
    Fixture f;
    f.dir.write("scriptlib/9", payload(-1));
    auto access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{true, 304, ""}});
    ScriptingLibManager manager(f.cache, access);
    const Script s = manager.getScript("9", "", 3);
    EXPECT_TRUE(s.parseFailed);
    EXPECT_EQ(s.version, 0);
    EXPECT_EQ(access->requestList(), std::vector<std::string>{"agent/scripting/scripts/9?ccid=0"});
}

TEST(ScriptCache, DamagedCacheFileRecoversInOneCall)
{
    Fixture f;
    f.dir.write("scriptlib/11", "{\"name\": \"half");
    auto access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{true, 200, payload(4)}});
    ScriptingLibManager manager(f.cache, access);
    LogCapture log;
    const Script s = manager.getScript("11", "", 3);
    EXPECT_EQ(s.code, "echo hi\n");
    EXPECT_EQ(access->requestList(), std::vector<std::string>{"agent/scripting/scripts/11"});
    EXPECT_THAT(log.text(), HasSubstr("is not readable"));

    // A damaged download is retried as an attempt of its own.
    Fixture g;
    auto flaky = std::make_shared<ScriptedAccess>(
        std::deque<Answer>{{true, 200, "not json"}, {true, 200, payload(6)}});
    ScriptingLibManager second(g.cache, flaky);
    LogCapture log2;
    const Script t = second.getScript("12", "", 3);
    EXPECT_EQ(t.version, 6);
    EXPECT_THAT(log2.text(), HasSubstr("Exception thrown retrieving or parsing script, retrying. 1 of 3"));
    EXPECT_EQ(flaky->requestList().size(), 2u);
}

TEST(ScriptCache, IdsThatAreNotScriptIdsAreRefused)
{
    Fixture f;
    auto access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{true, 200, payload(1)}});
    ScriptingLibManager manager(f.cache, access);
    for (const char* id : {"../x", "12?x", "", "a/b"}) {
        LogCapture log;
        const Script s = manager.getScript(id, "", 3);
        EXPECT_EQ(s.name, "Not found") << id;
        EXPECT_EQ(s.code, "") << id;
        EXPECT_THAT(log.text(), HasSubstr("not a script identifier")) << id;
    }
    EXPECT_TRUE(access->requestList().empty());
    const Script guid = manager.getScript("0a1b2c3d-0000-4000-8000-00000000abcd", "", 0);
    EXPECT_EQ(guid.version, 1);
}

TEST(ScriptCache, TwoThreadsOnOneScriptNeverSeeHalfAFile)
{
    Fixture f;
    auto access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{true, 200, payload(8)}});
    access->pauseMs = 30;
    ScriptingLibManager manager(f.cache, access);
    std::atomic<int> good{0};
    auto fetch = [&] {
        for (int i = 0; i < 4; ++i) {
            const Script s = manager.getScript("21", "", 0);
            if (s.code == "echo hi\n" && !s.parseFailed)
                ++good;
        }
    };
    LogCapture log;
    std::thread a(fetch), b(fetch);
    a.join();
    b.join();
    EXPECT_EQ(good.load(), 8);
    EXPECT_THAT(log.text(), Not(HasSubstr("is not readable")));
    EXPECT_THAT(log.text(), Not(HasSubstr("Exception thrown")));
}

TEST(ScriptCache, AScriptTheServerDoesNotHaveEndsTheAttempts)
{
    const struct {
        const char* what;
        int status;
        bool cached;
        bool missing;
        std::size_t requests;
        const char* code;
    } cases[] = {
        {"404, nothing cached", 404, false, true, 1, ""},
        {"404 with a cached copy: the copy", 404, true, false, 1, "echo hi\n"},
        {"server error: every attempt", 500, false, false, 4, ""},
        {"no answer: every attempt", -1, false, false, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        if (c.cached)
            f.dir.write("scriptlib/31", payload(2));
        auto access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{false, c.status, ""}});
        ScriptingLibManager manager(f.cache, access);
        const Script s = manager.getScript("31", "", 3);
        EXPECT_EQ(s.missingOnServer, c.missing);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(access->requestList().size(), c.requests);
    }
}

// A download cut by the agent's stop ends the attempts at once, and the
// script is not one the server lacks; a cached copy stays what it is.
TEST(ScriptCache, AFetchCutByTheStopEndsTheAttempts)
{
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "not cached");
        Fixture f;
        if (cached)
            f.dir.write("scriptlib/33", payload(2));
        auto access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{false, -1, "", true}});
        ScriptingLibManager manager(f.cache, access);
        const Script s = manager.getScript("33", "", 3);
        EXPECT_TRUE(s.fetchCut);
        EXPECT_FALSE(s.missingOnServer);
        EXPECT_EQ(access->requestList().size(), 1u);
        EXPECT_EQ(s.code, cached ? "echo hi\n" : "");
    }
}

namespace {

// An installer named only by its address: reading the script asks the
// address for the file's name.
std::string installerPayload(const std::string& url)
{
    return nlohmann::json{{"name", "installer"},
                          {"contentId", 5},
                          {"language", "binary_install"},
                          {"binaryMetaData",
                           {{"installerURL", url}, {"fileExtension", ""}, {"fileName", ""}, {"sha256", ""}}},
                          {"architecture", {"64"}},
                          {"operatingSystems", {"LINUX"}},
                          {"scriptVariables", nlohmann::json::array()}}
        .dump();
}

} // namespace

// The stop during the file information request of a script being read
// (fresh from the server or from the cache) ends that request as the
// download's own wait ends: at once, the fetch cut, nothing named from the
// address and no further attempt.
TEST(ScriptCache, TheStopEndsTheFileInformationRequestOfAScriptBeingRead)
{
    // Long enough that a request the stop does not end is seen waiting.
    Corvanta::Common::setUrlRequestTimeoutSeconds(8);
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "read from the cache" : "downloaded");
        Fixture f;
        auto access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{true, 200, ""}});
        Corvanta::Test::SilentHttpServer server([&access] { access->stops = true; });
        const std::string body = installerPayload(server.url("/kit/setup.pkg"));
        if (cached)
            f.dir.write("scriptlib/44", body);
        else
            access = std::make_shared<ScriptedAccess>(std::deque<Answer>{{true, 200, body}});
        ScriptingLibManager manager(f.cache, access);
        LogCapture log;
        const auto began = std::chrono::steady_clock::now();
        const Script s = manager.getScript("44", "", 3);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(server.heads(), 1);
        EXPECT_LT(tookMs, 5000) << "the request waited for its own time-out";
        EXPECT_TRUE(s.fetchCut);
        EXPECT_FALSE(s.missingOnServer);
        EXPECT_TRUE(s.fileName.empty()) << s.fileName;
        EXPECT_EQ(access->requestList().size(), cached ? 0u : 1u) << "no attempt after the cut";
        EXPECT_THAT(log.text(), HasSubstr("The agent stops: the file information request for"));
        EXPECT_THAT(log.text(), HasSubstr("The agent stops: script 44 is not fetched now"));
        EXPECT_THAT(log.text(), Not(HasSubstr("File name obtained via provided URL")));
        EXPECT_THAT(log.text(), Not(HasSubstr("Failed to get file info")));
    }
    Corvanta::Common::setUrlRequestTimeoutSeconds(120);
}
