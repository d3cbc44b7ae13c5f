#pragma once
// Whether files or folders exist: literal paths are tested directly, entries
// with "*" start a search below their fixed directory part. The search never
// follows links, never enters /proc, /sys, /dev or /run, visits each folder
// once and gives up after a number of entries or a time limit.

#include "qt-svclib/policy/conditions/compoundconditions/condition_evaluation_result.h"

#include <cstdint>
#include <string>

namespace Corvanta::AgentLib {
struct FileFolderCondition;
}

namespace Corvanta::Conditions {

class FileFolderConditionEvaluator {
public:
    static constexpr std::uint64_t DEFAULT_ENTRY_LIMIT = 100000;
    static constexpr std::int64_t DEFAULT_TIME_LIMIT_MS = 30000;

    ConditionEvaluationResult evaluate(const AgentLib::FileFolderCondition& condition);
    bool patternExists(const std::wstring& entry);

    // Where entries without a folder part are searched ("/").
    std::string searchRoot = "/";
    std::uint64_t entryLimit = DEFAULT_ENTRY_LIMIT;
    std::int64_t timeLimitMs = DEFAULT_TIME_LIMIT_MS;
};

} // namespace Corvanta::Conditions
