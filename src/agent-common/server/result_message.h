#pragma once
// Pieces shared by the agent's exchanges with the server: the result message
// attached to activities and job results, the names of the node approval
// states, and the test for the server's "node not approved" answer.

#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace Corvanta::Common {

// Property tree with text keys and wide data, as the job records keep it.
using WideDataTree = boost::property_tree::basic_ptree<std::string, std::wstring>;

struct ResultMessage {
    std::string code;
    // Named parameters in order; a later pair with a used name wins.
    std::vector<std::pair<std::string, std::string>> params;

    // Sets j["message"] = {"code": code, "params": {...} or null}; other
    // members of j stay. j must be null or an object.
    static void toJson(const ResultMessage& message, nlohmann::json& j);
    // Sets the child "message" with "code" and, when there are parameters,
    // "params" (names are tree paths: "a.b" nests). Values are decoded from
    // UTF-8; undecodable bytes are skipped.
    static void toPropertyTree(const ResultMessage& message, WideDataTree& tree);
};

// {"message": ...} as ResultMessage::toJson writes it into a null value.
void to_json(nlohmann::json& j, const ResultMessage& message);

// Node approval states by number: 0 "UNKNOWN", 1 "PENDING", 2 "APPROVED".
extern const std::array<const char*, 3> kNodeApprovalStateNames;
// The name of a state; throws std::out_of_range above 2.
std::string nodeApprovalStateName(std::size_t state);
// The state a name stands for (exact, case-sensitive); 3 for any other text.
int nodeApprovalStateFromName(const std::string& name);

// True for the server's answer to a node that is not approved yet: status
// 403 and a JSON object whose "errorMessage" is exactly "Node is not approved.".
bool isNodeNotApprovedResponse(int httpStatus, const std::string& body);

} // namespace Corvanta::Common
