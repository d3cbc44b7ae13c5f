#pragma once
// Process-wide hook through which payloads bound for the server can be
// diverted into a queue instead of being posted at once. The payload sender
// asks hasAddPayloadFunction() for every payload and hands it to addPayload()
// when a function is installed; nothing in the agent installs one, so the
// sender posts directly.
//
// The slot is swapped atomically: installing a function while other threads
// send is safe, and a call in progress keeps the function it started with.

#include <functional>
#include <string>

namespace Corvanta::AgentLib::Payloads {

class QueuedPayload {
public:
    // The sender's arguments: payload text, server endpoint, callback for the
    // server's answer, and three values only a queue uses (a key text, a flag,
    // a number of seconds).
    using AnswerCallback = std::function<void(std::string&)>;
    using AddPayloadFunction = std::function<void(const std::string& payload, const std::string& endpoint,
                                                  const AnswerCallback& callback, const std::string& key,
                                                  bool flag, int seconds)>;

    static bool hasAddPayloadFunction();
    // Installs the function; logs "Replacing existing add payload function."
    // when one was installed (the old one is released after the swap).
    static void setAddPayloadFunction(AddPayloadFunction function);
    // Passes the arguments unchanged to the installed function; without one,
    // logs "Can't call add payload yet." and does nothing else.
    static void addPayload(const std::string& payload, const std::string& endpoint, const AnswerCallback& callback,
                           const std::string& key, bool flag, int seconds);
};

} // namespace Corvanta::AgentLib::Payloads
