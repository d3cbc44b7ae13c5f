#pragma once
// A part of a file name (or of a key the agent stores) made from a value
// that came from outside: kept whole up to `maxBytes`; a longer one keeps its
// start and ends in "~" and 16 hexadecimal digits of a hash of all of it, so
// that the name stays within what a file system takes (255 bytes) and two
// long values that share their start still get names of their own. Never
// longer than `maxBytes` (at least 17 is assumed).

#include <cstddef>
#include <string>
#include <string_view>

namespace Corvanta::Common {

std::string boundedNamePart(std::string_view value, std::size_t maxBytes);

} // namespace Corvanta::Common
