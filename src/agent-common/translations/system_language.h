#pragma once
// The system locale's language code: the locale name (en_US) cut at the first
// "_", lower-cased and trimmed ("en"; the C locale gives "c"). The shared
// utilities offer the same answer; this copy serves the layers below them.

#include <string>

namespace Corvanta::Common {

std::string systemLanguageCode();

} // namespace Corvanta::Common
