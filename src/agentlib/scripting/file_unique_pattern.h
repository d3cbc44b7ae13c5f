#pragma once
// The part of a script, output or installer file name that keeps concurrent
// runs apart. The scripting worker draws from one process-wide counter-based
// factory ("script"); each script-result condition has a factory of its own
// that always gives "_src_<condition uuid>".

#include <atomic>
#include <cstdint>
#include <string>

namespace Corvanta::AgentLib::Scripting {

// No virtual destructor: factories are destroyed through their own type.
class FileUniquePatternFactory {
public:
    virtual std::string uniquePattern() = 0;

protected:
    ~FileUniquePatternFactory() = default;
};

class AtomicCounterScriptFileUniquePatternFactory final : public FileUniquePatternFactory {
public:
    explicit AtomicCounterScriptFileUniquePatternFactory(std::string prefix) : prefix(std::move(prefix)) {}
    // "_<prefix>_<clock milliseconds + 1>_<counter>", the counter from 1.
    std::string uniquePattern() override;

private:
    std::atomic<std::int32_t> counter{1};
    const std::string prefix;
};

class ConditionUUID_ScriptFileUniquePatternFactory final : public FileUniquePatternFactory {
public:
    explicit ConditionUUID_ScriptFileUniquePatternFactory(const std::string& conditionUuid);
    std::string uniquePattern() override { return pattern; }

private:
    const std::string pattern;
};

} // namespace Corvanta::AgentLib::Scripting
