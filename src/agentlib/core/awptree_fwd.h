#pragma once
// Forward declaration of the agent library's property tree (see awptree.h).

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace Corvanta::AgentLib {

using awptree = boost::property_tree::basic_ptree<std::string, std::wstring>;

} // namespace Corvanta::AgentLib
