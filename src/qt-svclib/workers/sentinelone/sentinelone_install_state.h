#pragma once
#include "qt-svclib/workers/product_install_state.h"

namespace Corvanta::Common {

// Installation state of the SentinelOne worker.
extern ProductInstallState SentinelOneInstallState;

} // namespace Corvanta::Common
