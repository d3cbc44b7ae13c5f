#pragma once
// The install-history file of a patch worker: {"monTime": <seconds>,
// "data": [records]}. Reads and writes share the process-wide lock of the
// patch record files; a write replaces the file as a whole (0600), so a
// reader never sees half a file and a failed write leaves the old one.

#include <string>
#include <vector>

namespace Corvanta::Common::PatchManagement {

// Clears `records`; a missing file gives true with none. Every element of
// "data" that reads as a record is appended (with "insert" unless it names
// its own "_action_"); others are skipped. False, with an error line, when
// the file cannot be read or is not JSON; `records` then holds what was read.
template <typename Record>
bool readHistoryRecords(std::vector<Record>& records, const std::string& path);

// Writes {"monTime": now, "data": [...]}; a failure is logged ("Failed to
// write patch log records to disk.") and the old file stays (false). With
// `error`, the failure is given there instead of logged (for a caller that
// names a repeated failure once).
template <typename Record>
bool writeHistoryRecords(const std::vector<Record>& records, const std::string& path, std::string* error = nullptr);

} // namespace Corvanta::Common::PatchManagement
