#pragma once
// Shared words with which the job model, the policy serialization, the patch
// model and the patch and security-product workers label what they send and
// compare. Constant texts: usable from any thread, and from other units'
// start-up code (they need no initialisation of their own).

#include <string>

namespace Corvanta::Common {

// Job types.
inline constexpr char JobTypeAction[] = "ACTION";
inline constexpr char JobTypeActionSet[] = "ACTIONSET";
inline constexpr char JobTypeConditionActionSet[] = "CONDITION_ACTIONSET";
inline constexpr char JobTypeScheduledTask[] = "SCHEDULED_TASK";

// Job results (the job result table takes its texts from these).
inline constexpr char JobResultSuccess[] = "SUCCESS";
inline constexpr char JobResultFailure[] = "FAILURE";

// Patch data sets ("dataspecName") and the "action" of their datapoints.
inline constexpr char PatchHistoryDataspec[] = "patchMgmtHistory";
inline constexpr char PatchDataDataspec[] = "patchData";
inline constexpr char DatapointInsert[] = "insert";
inline constexpr char DatapointUpdate[] = "update";
inline constexpr char DatapointDelete[] = "delete";

// Security products: "productCode" of the product records, the product state
// (wide: the security-software record keeps it as a wide text) and the
// definition status (8-bit).
inline constexpr char ProductCodeWebroot[] = "WEBROOT";
inline constexpr char ProductCodeGravityZone[] = "GRAVITYZONE";
inline constexpr char ProductCodeSentinelOne[] = "SENTINEL_ONE";
inline constexpr char ProductCodeCrowdStrike[] = "CROWDSTRIKE";
inline constexpr wchar_t ProductStateOn[] = L"ON";
inline constexpr wchar_t ProductStateOff[] = L"OFF";
inline constexpr char DefinitionsUpToDate[] = "Up-to-Date";
inline constexpr char DefinitionsOutOfDate[] = "Out-of-Date";

// HTTP response header telling when a request may be repeated.
inline constexpr char RetryAfterHeader[] = "Retry-After";

// The one empty text that lookups return by reference for absent names.
extern const std::string EmptyText;

} // namespace Corvanta::Common
