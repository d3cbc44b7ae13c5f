#pragma once
// The agent library's property tree: narrow (UTF-8) keys with "." as path
// separator and wide-character values. Text is decoded from UTF-8 when stored
// (malformed sequences, surrogates and values above U+10FFFF are dropped) and
// encoded back when read; numbers and booleans pass through a wide text
// stream (booleans as "true"/"false"). A child with an empty key is an array
// element. Include this header only where trees are built or written.

#include "agentlib/core/awptree_fwd.h"

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Corvanta::AgentLib {

std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);

// The tree as compact JSON, written by the property-tree library's writer:
// every leaf value is a JSON string. Throws
// boost::property_tree::json_parser_error when a node holds both a value and
// children (see isWritableAsJson).
std::string toJsonText(const awptree& tree);
// False when some node holds both a value and children.
bool isWritableAsJson(const awptree& tree);

struct Utf8WideTranslator {
    using internal_type = std::wstring;
    using external_type = std::string;
    boost::optional<std::string> get_value(const std::wstring& value) const { return wideToUtf8(value); }
    boost::optional<std::wstring> put_value(const std::string& value) const { return utf8ToWide(value); }
};

} // namespace Corvanta::AgentLib

namespace boost::property_tree {
template <>
struct translator_between<std::wstring, std::string> {
    using type = Corvanta::AgentLib::Utf8WideTranslator;
};
} // namespace boost::property_tree
