#pragma once
// Names of the programs' log files. The logger names each file after its
// program; the log manager finds a program's rotated files with
// <name> + RotatedLogFileRegex when it trims the logs.

namespace Corvanta::Common {

inline constexpr char LogFileExtension[] = ".log";
// The time stamp the logger puts into a rotated file's name, then ".log":
// _20250101T10.20.30.5.log (one to three digits in the last field).
inline constexpr char RotatedLogFileRegex[] = "_\\d{8}T\\d{2}\\.\\d{2}\\.\\d{2}\\.\\d{1,3}\\.log";

// Log base names of the programs.
inline constexpr char AgentProcessName[] = "CorvantaAgent";
inline constexpr char SignalProcessName[] = "CorvantaSignal";
inline constexpr char PatcherProcessName[] = "CorvantaPatcher";
inline constexpr char PatcherRestarterProcessName[] = "CorvantaPatcherRestarter";
inline constexpr char CacheListenerProcessName[] = "CacheListener";
// A further folder whose logs a full trim also covers.
inline constexpr char WpmFolderName[] = "VemraWPM";

} // namespace Corvanta::Common
