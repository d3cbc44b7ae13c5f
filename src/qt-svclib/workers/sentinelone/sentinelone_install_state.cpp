#include "qt-svclib/workers/sentinelone/sentinelone_install_state.h"

namespace Corvanta::Common {

ProductInstallState SentinelOneInstallState;

} // namespace Corvanta::Common
