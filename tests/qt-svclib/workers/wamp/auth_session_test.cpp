// The join's challenge answer and its debug line: the challenge names the
// agent's authid, which embeds the session key, so the logged challenge is
// masked while the answer is still computed over the whole text.

#include "qt-svclib/workers/wamp/auth_wamp_session.h"

#include "qt-svclib/workers/wamp/wamp_log_texts.h"
#include "support/log_capture.h"

#include "logging/vr_logger.h"

#include <gtest/gtest.h>

namespace {

class VerboseLog {
public:
    VerboseLog() : was_(AgentLogger::isVerbose()) { AgentLogger::instance().setVerbose(true); }
    ~VerboseLog() { AgentLogger::instance().setVerbose(was_); }

private:
    bool was_;
};

TEST(AuthWampSession, DebugLineOfTheChallengeHoldsNoSessionKey)
{
    const std::string key = "3f9c2a7e-SESSION-KEY-51d0";
    struct Case {
        const char* label;
        std::string challenge;
        std::vector<std::string> shown; // parts that stay readable
    } cases[] = {
        {"router challenge",
         R"({"authid":")" + key + R"(@agent.127.0.0.1","authrole":"agent","authmethod":"wampcra",)"
         R"("nonce":"n0nce","timestamp":"2026-12-17T00:00:00Z","session":4711})",
         {"\"authrole\":\"agent\"", "\"nonce\":\"n0nce\"", "\"session\":4711", "\"authid\":\"***********\""}},
        {"key material inside", R"({"authid":"a","extra":{"sessionKey":")" + key + R"("}})", {"\"sessionKey\":\"***********\""}},
        {"not JSON", key + " plain text", {"***********"}},
    };
    for (const Case& c : cases) {
        Corvanta::Test::LogCapture log; // sets the logger up first
        VerboseLog verbose;
        boost::asio::io_service io;
        Corvanta::WAMP::AuthWampSession session(io, false, "node-secret");
        const autobahn::wamp_authenticate answer =
            session.on_challenge(autobahn::wamp_challenge("wampcra", c.challenge)).get();

        EXPECT_EQ(answer.signature(), Corvanta::WAMP::wampCraSignature("node-secret", c.challenge)) << c.label;
        EXPECT_TRUE(session.challenged());
        EXPECT_TRUE(log.contains("WAMP WAMPAuthSession to auth challenge: ")) << c.label << "\n" << log.text();
        EXPECT_FALSE(log.contains(key)) << c.label << "\n" << log.text();
        for (const std::string& part : c.shown)
            EXPECT_TRUE(log.contains(part)) << c.label << ": " << part << "\n" << log.text();
    }
}

} // namespace
