#pragma once
// The agent's WAMP session: the library's session answering the router's
// "wampcra" challenge with the signature keyed by the node's unique id.
// Include before any Boost.Thread header (the library configures Boost.Thread).

#include <autobahn/autobahn.hpp>

#include <atomic>
#include <string>

namespace Corvanta::WAMP {

class AuthWampSession : public autobahn::wamp_session {
public:
    AuthWampSession(boost::asio::io_service& io, bool debug, const std::string& secret);

    boost::future<autobahn::wamp_authenticate> on_challenge(const autobahn::wamp_challenge& challenge) override;

    // True once a challenge was answered (the answer is produced once).
    bool challenged() const { return m_challenged.load(); }

private:
    boost::promise<autobahn::wamp_authenticate> m_answer;
    std::atomic<bool> m_challenged{false};
    std::string m_secret;
};

} // namespace Corvanta::WAMP
