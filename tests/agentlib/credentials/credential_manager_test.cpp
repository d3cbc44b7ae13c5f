// The credential manager: local store first, then the server with retries.

#include "agentlib/credentials/credential_manager.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "agentlib/credentials/credential_resources.h"
#include "base/clock.h"
#include "credential_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

using namespace Corvanta::AgentLib::Credentials;
using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using ::testing::HasSubstr;

namespace {

const std::string kGranted = R"({"access":"GRANTED","content":{"username":"srv","password":"pw","domain":"D"}})";

// Answers POSTs from a script: (succeeded, status, body); once the script is
// used up every request fails with status 0 (no answer).
class ScriptedServer : public Corvanta::Common::Interfaces::IInternetAccess {
public:
    struct Answer {
        bool ok;
        int status;
        std::string body;
    };
    explicit ScriptedServer(std::deque<Answer> script) : script_(std::move(script)) {}

    bool Post(const std::string& tag, const std::string& url, const std::string& body, std::string& response) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests.push_back({tag, url, body});
        Answer a = script_.empty() ? Answer{false, 0, ""} : script_.front();
        if (!script_.empty())
            script_.pop_front();
        last_ = a.status;
        if (a.ok)
            response = a.body;
        return a.ok;
    }
    int GetLastHttpCode() override { return last_; }

    bool DownloadFile(const std::string&, const std::string&, const std::string&) override { return false; }
    bool DownloadFile(const std::string&, const std::string&, const std::string&,
                      Corvanta::Common::Interfaces::HttpResponse&, bool) override
    {
        return false;
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool& success) override
    {
        success = false;
        return -1;
    }

    struct Request {
        std::string tag, url, body;
    };
    std::vector<Request> requests;

private:
    std::mutex mutex_;
    std::deque<Answer> script_;
    int last_ = -1;
};

struct Outcome {
    int calls = 0;
    bool hasCredential = false;
    std::string username;
    std::string error;
    bool onOtherThread = false;
};

Outcome getCredentials(const CredentialManager& manager, const std::string& id)
{
    Outcome o;
    const auto caller = std::this_thread::get_id();
    manager.GetCredentials(id, "ref", "purpose", [&](std::unique_ptr<Credential> c, const std::string& error) {
        ++o.calls;
        o.hasCredential = static_cast<bool>(c);
        o.username = c ? c->username() : "";
        o.error = error;
        o.onOtherThread = std::this_thread::get_id() != caller;
    });
    return o;
}

class CredentialManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    ScopedClock scoped_{clock_};
    TempDir dir_;
};

} // namespace

TEST_F(CredentialManagerTest, LocalCredentialIsServedWithoutAnyRequest)
{
    auto store = Corvanta::Test::openTestStore(dir_.file("resources.s3db"));
    ASSERT_FALSE(addCredentialResource(*store, {"svc", "local-user", "local-pw", "LD"}).failed);
    auto server = std::make_shared<ScriptedServer>(std::deque<ScriptedServer::Answer>{});
    CredentialManager manager(server, store);

    LogCapture log;
    const auto credential = manager.fetchCredentials("svc", "ref", "Run script", "no authorization");
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->username(), "local-user");
    EXPECT_EQ(credential->password(), "local-pw");
    EXPECT_EQ(credential->domain(), "LD");
    EXPECT_TRUE(log.contains("Could retrieve credentials from cache store"));

    const Outcome o = getCredentials(manager, "svc");
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.username, "local-user");
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.onOtherThread);
    EXPECT_TRUE(server->requests.empty());
}

TEST_F(CredentialManagerTest, AsksTheServerWhenNotStoredLocally)
{
    auto store = Corvanta::Test::openTestStore(dir_.file("resources.s3db"));
    // A deleted credential is not served.
    ASSERT_FALSE(addCredentialResource(*store, {"svc", "local-user", "local-pw", ""}).failed);
    Corvanta::AgentLib::Persistence::Types::credential_t ignored;
    ASSERT_FALSE(deleteCredentialResource(*store, "svc", ignored).failed);

    for (auto context : {store, std::shared_ptr<Corvanta::AgentLib::Persistence::v1::Context>()}) {
        auto server = std::make_shared<ScriptedServer>(
            std::deque<ScriptedServer::Answer>{{true, 200, kGranted}, {true, 200, kGranted}});
        CredentialManager manager(server, context);
        LogCapture log;
        const auto credential = manager.fetchCredentials("svc", "Action \"1\"", "Run script", "token");
        ASSERT_TRUE(credential);
        EXPECT_EQ(credential->username(), "srv");
        EXPECT_EQ(credential->domain(), "D");
        EXPECT_TRUE(log.contains("Asking the server for credentials"));
        EXPECT_FALSE(log.contains("pw"));

        const Outcome o = getCredentials(manager, "svc");
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.username, "srv");
        EXPECT_EQ(o.error, "");

        ASSERT_EQ(server->requests.size(), 2u);
        EXPECT_EQ(server->requests[0].tag, "FETCH_CREDENTIALS");
        EXPECT_EQ(server->requests[0].url, "agent/credential");
        EXPECT_EQ(server->requests[0].body, R"({"authorization":"token","configRef":"Action \"1\"",)"
                                            R"("credentialId":"svc","purposeCode":"Run script","store":"server"})");
        EXPECT_EQ(server->requests[1].body, R"({"authorization":"no authorization","configRef":"ref",)"
                                            R"("credentialId":"svc","purposeCode":"purpose","store":"server"})");
        // Nothing from the server is kept locally.
        if (context) {
            EXPECT_TRUE(getCredentialResource(*context, "svc", ignored).notFound);
        }
    }
    EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(CredentialManagerTest, RetriesFailuresButNotRefusals)
{
    using Answers = std::deque<ScriptedServer::Answer>;
    const struct {
        const char* name;
        Answers script;
        std::size_t requests;
        std::size_t waits;
        bool granted;
    } cases[] = {
        {"401", Answers{{false, 401, ""}}, 1, 0, false},
        {"403", Answers{{false, 403, R"({"errorMessage":"Node is not approved."})"}}, 1, 0, false},
        {"unreachable", Answers{}, 4, 3, false},
        {"server errors", Answers{{false, 500, ""}, {false, 502, ""}, {false, 503, ""}, {false, 500, ""}}, 4, 3, false},
        {"third attempt", Answers{{false, 500, ""}, {false, 0, ""}, {true, 200, kGranted}}, 3, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool callbackForm : {false, true}) {
            auto clock = std::make_shared<ManualClock>();
            ScopedClock scoped(clock);
            auto server = std::make_shared<ScriptedServer>(c.script);
            CredentialManager manager(server, nullptr);
            LogCapture log;
            if (callbackForm) {
                const Outcome o = getCredentials(manager, "id");
                EXPECT_EQ(o.calls, 1);
                EXPECT_EQ(o.hasCredential, c.granted);
                EXPECT_EQ(o.error, c.granted ? "" : "Failed to get credentials from server. ");
            } else {
                EXPECT_EQ(static_cast<bool>(manager.fetchCredentials("id", "ref", "p", "a")), c.granted);
            }
            EXPECT_EQ(server->requests.size(), c.requests);
            EXPECT_EQ(clock->sleeps(), std::vector<ManualClock::Millis>(c.waits, std::chrono::milliseconds(60000)));
            for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
                const std::string warning = "Could not retrieve credentials as the POST failed. Attempt " +
                                            std::to_string(attempt) + "/4. Will retry in 60000";
                EXPECT_EQ(log.contains(warning), attempt <= c.waits) << warning;
            }
            EXPECT_FALSE(log.contains("Attempt 4/4"));
            EXPECT_EQ(log.contains("Won't retry to fetch credentials..."), c.requests == 1 && !c.granted);
        }
    }
}

TEST_F(CredentialManagerTest, AnswersThatAreNoCredential)
{
    const char* answers[] = {
        R"({"access":"DENIED","content":{"username":"u","password":"p"}})",
        R"({"access":"GRANTED","content":"u:p"})",
        R"({"access":"GRANTED","content":{"username":"u","password":"QXZ9)", // cut short
        "",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        auto server = std::make_shared<ScriptedServer>(
            std::deque<ScriptedServer::Answer>{{true, 200, answer}, {true, 200, answer}});
        CredentialManager manager(server, nullptr);
        LogCapture log;
        EXPECT_FALSE(manager.fetchCredentials("id", "ref", "p", "a"));
        EXPECT_TRUE(log.contains("Problem fetchings credentials, none will be returned"));

        const Outcome o = getCredentials(manager, "id");
        EXPECT_EQ(o.calls, 1);
        EXPECT_FALSE(o.hasCredential);
        EXPECT_THAT(o.error, ::testing::StartsWith("Failed to get credentials from server. "));
        // The reason never quotes the answer.
        EXPECT_THAT(o.error, ::testing::Not(HasSubstr("QXZ9")));
        EXPECT_EQ(server->requests.size(), 2u);
    }
}

TEST_F(CredentialManagerTest, ACallbackThatThrowsIsCalledOnce)
{
    auto server = std::make_shared<ScriptedServer>(std::deque<ScriptedServer::Answer>{{true, 200, kGranted}});
    CredentialManager manager(server, nullptr);
    int calls = 0;
    EXPECT_NO_THROW(manager.GetCredentials("id", "ref", "p", [&](std::unique_ptr<Credential>, const std::string&) {
        ++calls;
        throw std::runtime_error("caller's failure");
    }));
    EXPECT_EQ(calls, 1);
}
