#pragma once
// A text for the server in the reader's language: a translation key and its
// named parameters. The agent never translates it; the server renders it.

#include <string>
#include <utility>
#include <vector>

namespace Corvanta::Common {

struct LocalizedMessage {
    std::string key;                                          // e.g. "agent_act_sys_reboot"
    std::vector<std::pair<std::string, std::string>> params;  // (name, value), in the order added

    LocalizedMessage()
    {
        key.reserve(50);
        params.reserve(3);
    }

    // Appends one parameter; the value is taken over.
    void addParam(const std::string& name, std::string value) { params.emplace_back(name, std::move(value)); }
};

} // namespace Corvanta::Common
