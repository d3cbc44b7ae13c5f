#pragma once
// Texts of the WAMP session that reach the log.

#include <string>

namespace Corvanta::WAMP {

// The challenge of the "wampcra" join for the debug log: a JSON challenge
// keeps its shape with "authid" and the secret members masked; anything
// else is masked whole.
std::string challengeLogText(const std::string& challenge);

} // namespace Corvanta::WAMP
