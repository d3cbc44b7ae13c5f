#pragma once
// Feature properties of the login answer that carry integers (read as 32-bit
// numbers and kept as decimal text); every other property is a text.

namespace Corvanta::Common {

inline constexpr const char* IntegerFeatureProperties[] = {"interval", "timeout", "otherIntProperties"};

} // namespace Corvanta::Common
