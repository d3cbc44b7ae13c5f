#pragma once
// Texts of the WAMP session that reach the log, payload dumps or the server.
// The router's authid for this agent embeds the session key, so it never
// appears in them as it is.

#include <string>

namespace Corvanta::WAMP {

// The text with every occurrence of authId replaced by "<authid>"; unchanged
// when authId is empty.
std::string hideAuthId(const std::string& text, const std::string& authId);

// The challenge of the "wampcra" join for the debug log: a JSON challenge
// keeps its shape with "authid" and the secret members masked; anything
// else is masked whole.
std::string challengeLogText(const std::string& challenge);

} // namespace Corvanta::WAMP
