#include "qt-svclib/workers/vlpeer/server_time_offset_provider.h"

namespace Corvanta::Common {

std::function<std::int32_t()> serverTimeOffsetProvider;

} // namespace Corvanta::Common
