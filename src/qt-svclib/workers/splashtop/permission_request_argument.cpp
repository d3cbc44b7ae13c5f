#include "qt-svclib/workers/splashtop/permission_request_argument.h"

namespace Corvanta::Common {

const char* permissionRequestArgument(std::int32_t mode)
{
    switch (mode) {
    case 0:
        return "req_perm=0";
    case 2:
        return "req_perm=2";
    default:
        // An unknown mode asks for confirmation: the safe choice, never empty.
        return "req_perm=1";
    }
}

} // namespace Corvanta::Common
