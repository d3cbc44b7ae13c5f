#pragma once
// Operators a CVSS condition may use. Constant-initialised, ordered.

#include <string>

namespace Corvanta::AgentLib {

inline constexpr const char* CvssConditionOperators[] = {"GE", "GT"};
inline constexpr char CvssDefaultOperator[] = "GT";

// The operator itself when the set holds it (exact comparison); otherwise a
// warning "Unsupported CVSS condition operator: [..]. Default operator [GT]
// will be used" and "GT".
std::string cvssConditionOperator(const std::string& op);

} // namespace Corvanta::AgentLib
