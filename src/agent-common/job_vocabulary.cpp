#include "agent-common/job_vocabulary.h"

namespace Corvanta::Common {

const std::string EmptyText;

} // namespace Corvanta::Common
