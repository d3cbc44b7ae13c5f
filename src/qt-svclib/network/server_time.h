#pragma once
// The agent's notion of "now" for job and activity times: the wall clock
// corrected by the server's clock offset.

#include <cstdint>

// Unix time in seconds: now (from the process clock) plus the server clock
// offset plus `seconds` (0 for now, a delay for a moment in the future).
std::int64_t currentServerTime(int seconds);

// Where the server clock offset (in seconds) comes from; the process-wide
// start-up values install their reader once they exist. Until then, and after
// nullptr, the offset is 0. Safe to call from any thread.
using ServerClockOffsetSource = int (*)();
void setServerClockOffsetSource(ServerClockOffsetSource source);
