#include "qt-svclib/workers/wamp/auth_wamp_session.h"

#include "qt-svclib/workers/wamp/wampcra.h"

#include "logging/vr_log.h"

namespace Corvanta::WAMP {

AuthWampSession::AuthWampSession(boost::asio::io_service& io, bool debug, const std::string& secret)
    : autobahn::wamp_session(io, debug), m_secret(secret)
{
}

boost::future<autobahn::wamp_authenticate> AuthWampSession::on_challenge(const autobahn::wamp_challenge& challenge)
{
    VRLOG_DEBUG("WAMP WAMPAuthSession to auth challenge: {}", challenge.challenge());
    const std::string signature = wampCraSignature(m_secret, challenge.challenge());
    m_challenged.store(true);
    // A second challenge on the same session fails here (the promise is
    // already satisfied); the join then ends and the connection is rebuilt.
    m_answer.set_value(autobahn::wamp_authenticate(signature));
    VRLOG_DEBUG("WAMP WAMPAuthSession signature {}", std::string(signature.size(), '*'));
    return m_answer.get_future();
}

} // namespace Corvanta::WAMP
