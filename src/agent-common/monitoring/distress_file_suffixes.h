#pragma once
// Endings of distress-signal file names. A brief signal's file ends in
// ".brief.json", which also ends in ".json": test for the longer suffix first.

namespace Corvanta::Common {

inline constexpr char DistressFileSuffix[] = ".json";
inline constexpr char DistressBriefFileSuffix[] = ".brief.json";

} // namespace Corvanta::Common
