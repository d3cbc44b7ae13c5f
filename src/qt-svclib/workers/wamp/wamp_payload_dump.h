#pragma once
// Payload dumps: when switched on, every remote call the router rejects and
// every handler execution leaves a JSON file describing the call (key,
// details, arguments, answer state, error text) in the dump folder. Off by
// default. Secret values are masked; files are readable by their owner only.

#include <msgpack/object_fwd_decl.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace Corvanta::WAMP {

class Invocation;

namespace PayloadDump {

void setEnabled(bool on);
bool enabled();
// The dumps go to <folder>/payloads; an empty folder turns them off.
void setFolder(const std::string& folder);
std::string folder();

// "ERR.WAMP." (message given) or "WAMP.", the key with ":" and "." made "_",
// ".json".
std::string fileName(const std::string& key, bool withMessage);
// The document of one call; throws when an argument of a fetch call is not
// text.
nlohmann::json document(const Invocation& invocation, const std::string& key, const std::string& message);
// A MessagePack value as dump text: its encoding without the bytes >= 128.
std::string valueText(const msgpack::object& value);

// Writes one dump when enabled and a folder is set; never throws.
void write(const Invocation& invocation, const std::string& key, const std::string& message);

} // namespace PayloadDump
} // namespace Corvanta::WAMP
