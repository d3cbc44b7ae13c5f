#pragma once
// Builds an agent property tree from JSON text so that tree-form readers can
// be fed the same fixtures as their JSON twins: objects become named children
// in document order, arrays unnamed children, strings values as written and
// any other scalar its JSON text ("5", "true", "null").

#include "agentlib/core/awptree.h"

#include <nlohmann/json.hpp>

namespace Corvanta::Test {

inline AgentLib::awptree treeFromJson(const nlohmann::ordered_json& j)
{
    AgentLib::awptree tree;
    if (j.is_object()) {
        for (const auto& [key, value] : j.items())
            tree.push_back({key, treeFromJson(value)});
    } else if (j.is_array()) {
        for (const auto& value : j)
            tree.push_back({std::string(), treeFromJson(value)});
    } else if (j.is_string()) {
        tree.data() = AgentLib::utf8ToWide(j.get<std::string>());
    } else {
        tree.data() = AgentLib::utf8ToWide(j.dump());
    }
    return tree;
}

inline AgentLib::awptree treeFromJsonText(const std::string& text)
{
    return treeFromJson(nlohmann::ordered_json::parse(text));
}

} // namespace Corvanta::Test
