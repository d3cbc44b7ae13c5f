#pragma once
// Returned in place of the content of a system file that cannot be opened;
// adapter readers treat an empty value or this marker as unreadable.

namespace Corvanta::Common {

inline constexpr char ReadErrorMarker[] = "VEMRA_READ_ERROR";

} // namespace Corvanta::Common
