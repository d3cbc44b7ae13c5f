#pragma once
// The agent's WAMP session: the library's session answering the router's
// "wampcra" challenge with the signature keyed by the node's unique id (the
// secret is never logged, the challenge only masked). Included by the connection context only, before
// any Boost.Thread header (the library configures Boost.Thread).

#include <autobahn/wamp_session.hpp>

#include "qt-svclib/workers/wamp/wamp_log_texts.h"
#include "qt-svclib/workers/wamp/wampcra.h"

#include "logging/vr_log.h"

#include <atomic>
#include <string>

namespace Corvanta::WAMP {

class AuthWampSession : public autobahn::wamp_session {
public:
    AuthWampSession(boost::asio::io_service& io, bool debug, const std::string& secret)
        : autobahn::wamp_session(io, debug), m_secret(secret)
    {
    }

    boost::future<autobahn::wamp_authenticate> on_challenge(const autobahn::wamp_challenge& challenge) override
    {
        // The challenge names our authid, which embeds the session key.
        VRLOG_DEBUG("WAMP WAMPAuthSession to auth challenge: {}", challengeLogText(challenge.challenge()));
        const std::string signature = wampCraSignature(m_secret, challenge.challenge());
        m_challenged.store(true);
        // A second challenge on the same session fails here (the answer is
        // given once); the join then ends and the connection is rebuilt.
        m_answer.set_value(autobahn::wamp_authenticate(signature));
        VRLOG_DEBUG("WAMP WAMPAuthSession signature {}", std::string(signature.size(), '*'));
        return m_answer.get_future();
    }

    // True once a challenge was answered.
    bool challenged() const { return m_challenged.load(); }

private:
    boost::promise<autobahn::wamp_authenticate> m_answer;
    std::atomic<bool> m_challenged{false};
    std::string m_secret;
};

} // namespace Corvanta::WAMP
