#pragma once
// An access authorizer for the WAMP worker's callers: it records every
// request and allows every resource but the refused ones. Callers may ask
// from several threads at once (file searches run beside their worker); read
// `requests` once they are done.

#include "qt-svclib/workers/wamp/i_access_authorizer.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Corvanta::Test {

class RecordingAuthorizer : public Corvanta::WAMP::IAccessAuthorizer {
public:
    bool requestAccess(const std::string& requestJson, std::string& replyBody) override
    {
        const nlohmann::json request = nlohmann::json::parse(requestJson);
        if (beforeAnswer)
            beforeAnswer(request); // what happens while the server decides
        std::lock_guard<std::mutex> lock(mutex_);
        requests.push_back(request);
        replyBody = refused.count(request.value("resource", "")) ? R"({"allow": false})" : R"({"allow": true})";
        return true;
    }

    std::vector<nlohmann::json> requests;
    std::set<std::string> refused; // resources answered with "allow": false
    // Runs for each request before it is answered (set before the calls).
    std::function<void(const nlohmann::json&)> beforeAnswer;

private:
    std::mutex mutex_;
};

} // namespace Corvanta::Test
