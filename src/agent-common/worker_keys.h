#pragma once
// Keys of the agent's workers. A worker is registered with the worker manager
// under its WORKER_ key; an optional worker is created only when its
// FEATURE_WRK_ key is allowed (the agent mode may restrict them).

namespace Corvanta::Common {

// Feature keys, one per optional worker (RAID and TVR are allowed by the
// agent-mode table but have no worker in this agent).
inline constexpr char FEATURE_WRK_IPC[] = "FEATURE_WRK_IPC";
inline constexpr char FEATURE_WRK_CLI[] = "FEATURE_WRK_CLI";
inline constexpr char FEATURE_WRK_MON[] = "FEATURE_WRK_MON";
inline constexpr char FEATURE_WRK_SRC[] = "FEATURE_WRK_SRC";
inline constexpr char FEATURE_WRK_ALRT[] = "FEATURE_WRK_ALRT";
inline constexpr char FEATURE_WRK_SPL[] = "FEATURE_WRK_SPL";
inline constexpr char FEATURE_WRK_WBRT[] = "FEATURE_WRK_WBRT";
inline constexpr char FEATURE_WRK_RFB[] = "FEATURE_WRK_RFB";
inline constexpr char FEATURE_WRK_LTM[] = "FEATURE_WRK_LTM";
inline constexpr char FEATURE_WRK_MAINT[] = "FEATURE_WRK_MAINT";
inline constexpr char FEATURE_WRK_SCRCNT[] = "FEATURE_WRK_SCRCNT";
inline constexpr char FEATURE_WRK_VEMCTRL[] = "FEATURE_WRK_VEMCTRL";
inline constexpr char FEATURE_WRK_CF[] = "FEATURE_WRK_CF";
inline constexpr char FEATURE_WRK_GRAVZN[] = "FEATURE_WRK_GRAVZN";
inline constexpr char FEATURE_WRK_S1[] = "FEATURE_WRK_S1";
inline constexpr char FEATURE_WRK_CS[] = "FEATURE_WRK_CS";
inline constexpr char FEATURE_WRK_OSP[] = "FEATURE_WRK_OSP";
inline constexpr char FEATURE_WRK_RAID[] = "FEATURE_WRK_RAID";
inline constexpr char FEATURE_WRK_TVR[] = "FEATURE_WRK_TVR";

// Worker manager keys, in the order the daemon creates the workers.
inline constexpr char WORKER_WAMPNG[] = "WORKER_WAMPNG";
inline constexpr char WORKER_NETNG[] = "WORKER_NETNG";
inline constexpr char WORKER_IPC[] = "WORKER_IPC";
inline constexpr char WORKER_CLING[] = "WORKER_CLING";
inline constexpr char WORKER_MON[] = "WORKER_MON";
inline constexpr char WORKER_SCR[] = "WORKER_SCR";
inline constexpr char WORKER_ALR[] = "WORKER_ALR";
inline constexpr char WORKER_SPL[] = "WORKER_SPL";
inline constexpr char WORKER_WBR[] = "WORKER_WBR";
inline constexpr char WORKER_RFB[] = "WORKER_RFB";
inline constexpr char WORKER_LTM[] = "WORKER_LTM";
inline constexpr char WORKER_MAINT[] = "WORKER_MAINT";
inline constexpr char WORKER_SCRCONN[] = "WORKER_SCRCONN";
inline constexpr char WORKER_ZUZURIZARUVU[] = "WORKER_ZUZURIZARUVU";
inline constexpr char WORKER_CUSTOMFIELDS[] = "WORKER_CUSTOMFIELDS";
inline constexpr char WORKER_GRAVITYZONE[] = "WORKER_GRAVITYZONE";
inline constexpr char WORKER_SENTINELONE[] = "WORKER_SENTINELONE";
inline constexpr char WORKER_CROWDSTRIKE[] = "WORKER_CROWDSTRIKE";
inline constexpr char WORKER_OSPATCHING[] = "WORKER_OSPATCHING";

} // namespace Corvanta::Common
