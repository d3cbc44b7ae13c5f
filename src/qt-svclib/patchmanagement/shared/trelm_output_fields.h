#pragma once
// Fields the patch engine's output documents must hold (by command), and the
// result of a scan whose engine run failed.

#include <cstdint>

namespace Corvanta::Common::PatchManagement {

inline constexpr char TrelmProductsField[] = "products";                          // list
inline constexpr char TrelmPatchScanReportField[] = "patch_scan_report";          // scan, apply
inline constexpr char TrelmPatchApplyReportField[] = "patch_apply_report";        // apply
inline constexpr char TrelmPatchUpgradeReportField[] = "patch_upgrade_report";    // upgrade
inline constexpr char TrelmPatchDownloadReportField[] = "patch_download_report";  // download, scan
inline constexpr char TrelmOsPatchScanReportField[] = "os_patch_scan_report";     // os-scan, os-apply
inline constexpr char TrelmOsPatchApplyReportField[] = "os_patch_apply_report";   // os-apply

struct TrelmResultCode {
    std::int32_t code;
    const char* message;
};
inline constexpr TrelmResultCode TrelmRunFailure{1, "Failed to run Trelm"};

} // namespace Corvanta::Common::PatchManagement
