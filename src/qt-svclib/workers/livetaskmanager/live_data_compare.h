#pragma once
// What changed between two readings of one live section. Each rule takes the
// new reading, the previous one (which it replaces with the new one) and the
// section's object of changes to fill, and tells whether it found a change.

#include "qt-svclib/workers/livetaskmanager/live_data.h"

class QJsonObject;

// New processes whole, changed ones with their changed keys only, vanished
// ones as {"status": "terminated"} (which alone does not count as a change).
bool compare_process_data(const LiveProcessMap& fresh, LiveProcessMap& previous, QJsonObject& changes);
// New services whole, changed ones with their changed keys; vanished ones
// are not reported.
bool compare_service_data(const LiveServiceMap& fresh, LiveServiceMap& previous, QJsonObject& changes);
bool compare_cpu_data(const LiveCpuData& fresh, LiveCpuData& previous, QJsonObject& changes);
bool compare_memory_data(const LiveMemoryData& fresh, LiveMemoryData& previous, QJsonObject& changes);
bool compare_diskdrive_data(const LiveDiskMap& fresh, LiveDiskMap& previous, QJsonObject& changes);
bool compare_network_data(const LiveNetworkMap& fresh, LiveNetworkMap& previous, QJsonObject& changes);
