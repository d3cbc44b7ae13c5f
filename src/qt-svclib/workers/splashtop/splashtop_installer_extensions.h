#pragma once
// Extensions (lower case, with the dot) of the entries of the Splashtop
// installer archive.

namespace Corvanta::Common {

inline constexpr char SplashtopScriptExtension[] = ".sh"; // the install script
inline constexpr char SplashtopDmgExtension[] = ".dmg";   // the installer package (disk image)
inline constexpr char SplashtopPkgExtension[] = ".pkg";   // the installer package (package file)

} // namespace Corvanta::Common
