#include "security/error_codes.h"

#include "logging/vr_log.h"

namespace Corvanta::Common::Security {

std::int32_t reportSecurityStatus(int position)
{
    constexpr int rows = static_cast<int>(sizeof SecurityStatusRegistry / sizeof SecurityStatusRegistry[0]);
    const SecurityStatusRow& row =
        SecurityStatusRegistry[position >= 0 && position < rows ? position : SecurityStatusUnregistered];
    VRLOG(row.code != 0 ? VR_SEV_ERROR : VR_SEV_INFO, "VemraSecurity::{}[{}:{}]: {}", row.name, position, row.code,
          row.text);
    return row.code;
}

} // namespace Corvanta::Common::Security
