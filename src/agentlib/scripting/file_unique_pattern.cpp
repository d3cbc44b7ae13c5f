#include "agentlib/scripting/file_unique_pattern.h"

#include "base/clock.h"

#include <fmt/format.h>

namespace Corvanta::AgentLib::Scripting {

std::string AtomicCounterScriptFileUniquePatternFactory::uniquePattern()
{
    const long long time = Common::Clock::instance().nowMs() + 1;
    const std::int32_t n = counter.fetch_add(1);
    return fmt::format("_{}_{}_{}", prefix, time, n);
}

ConditionUUID_ScriptFileUniquePatternFactory::ConditionUUID_ScriptFileUniquePatternFactory(
    const std::string& conditionUuid)
    : pattern(fmt::format("_src_{}", conditionUuid))
{
}

} // namespace Corvanta::AgentLib::Scripting
