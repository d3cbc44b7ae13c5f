#pragma once
#include "qt-svclib/workers/product_install_state.h"

namespace Corvanta::Common {

// Installation state of the CrowdStrike worker (read only by it).
extern ProductInstallState CrowdstrikeInstallState;

} // namespace Corvanta::Common
