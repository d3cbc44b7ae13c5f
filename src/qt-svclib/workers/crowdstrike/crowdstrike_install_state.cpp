#include "qt-svclib/workers/crowdstrike/crowdstrike_install_state.h"

namespace Corvanta::Common {

ProductInstallState CrowdstrikeInstallState;

} // namespace Corvanta::Common
