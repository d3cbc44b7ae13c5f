#pragma once
// A policy condition as the alerting engine evaluates it: the common header
// (type identifier, names, switches, timing, sub-conditions, action set),
// the reset settings and one type-specific parameter object chosen by the
// type identifier. Conditions are read once, by their constructors, and then
// shared read-only.

#include "agent-common/text_match.h"
#include "agentlib/core/awptree_fwd.h"
#include "agentlib/policy/comparator.h"

#include <QJsonObject>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Corvanta::AgentLib::Scripting {
class ActionSetSchedule;
}

namespace Corvanta::AgentLib {

class Condition;
using ConditionPtr = std::shared_ptr<Condition>;

struct ConditionData {
    std::string conditionUid; // the TYPE identifier
    std::string uid;          // the condition's own identifier (its key in the policy)
    bool enabled = false;
    std::string conditionName;
    std::string displayName;
    std::int64_t triggerUptimeSeconds = 0;
    std::int64_t runEverySeconds = 0; // 1..59 are read as 60
    bool match = false;               // "match" is "ALL": every sub-condition must match
    std::int32_t alertingDelay = 0;   // minutes of agent uptime before the condition may alert
    QJsonObject actionDescription;
    std::shared_ptr<Scripting::ActionSetSchedule> actionSet;
    std::vector<ConditionPtr> conditions;

    // The names the condition handlers use for the same members.
    const std::string& configUid() const { return uid; }
    bool matchAll() const { return match; }
};

struct ConditionResetSettings {
    std::int64_t resetThreshold = 0;
    std::int64_t resetIfNotPresentSeconds = 0;
};

// ---- Parameter objects ---------------------------------------------------
// Each holds a reference to its condition's header; it lives as long as the
// condition that holds it. Policy texts named "operator" are kept in
// `operatorName` (a C++ keyword cannot name a member).

using WideNames = std::vector<std::wstring>;

// Software installed (or not): the names are the software to look for when
// `include`, exclusions otherwise.
struct SoftwareInstalledCondition {
    explicit SoftwareInstalledCondition(ConditionData& owner) : data(owner) {}
    bool includeFlag() const { return include; }
    ConditionData& data;
    bool include = false;
    WideNames names;
};

// Files and folders: paths or path patterns as the server sends them.
struct FileFolderCondition {
    explicit FileFolderCondition(ConditionData& owner) : data(owner) {}
    bool includeFlag() const { return include; }
    ConditionData& data;
    bool include = false;
    WideNames names;
};

struct DeviceRoleCondition {
    explicit DeviceRoleCondition(ConditionData& owner) : data(owner) {}
    bool includeFlag() const { return include; }
    ConditionData& data;
    WideNames names;
    bool include = false;
};

struct OperatingSystemCondition {
    explicit OperatingSystemCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    WideNames values;
    std::string operatorName;
};

// The whole "parameters" object, for the custom-fields evaluation.
struct CustomFieldsCondition {
    explicit CustomFieldsCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    QJsonObject parameters;
};

// No parameters of its own: its sub-conditions are the header's.
struct CompoundCondition {
    explicit CompoundCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    std::int64_t evaluationTime = 0; // nanoseconds since the epoch, set by the alerting engine
};

// Twelve performance measurements share this record.
struct PerfStatsCondition {
    explicit PerfStatsCondition(ConditionData& owner) : data(owner) {}
    bool includeFlag() const { return include; }
    ConditionData& data;
    std::uint64_t threshold = 0;
    std::int32_t duration = 0;
    std::string unit;
    std::string operatorName;
    bool include = false;
    WideNames names;
    WideNames includeNames;
    WideNames excludeNames;
    std::string type;
    bool excludeErrors = false;
};

struct SMARTStatusCondition {
    explicit SMARTStatusCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    bool checkPredFail = false;
};

// States by the RAID state texts: 1 "true"/"DEGRADED", 2 "NOT_OK", 0 other.
struct RaidStatusCondition {
    explicit RaidStatusCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    std::int32_t controller = 0;
    std::int32_t virtualDrive = 0;
    std::int32_t physicalDrive = 0;
    std::int32_t batteryBackupUnit = 0;
    bool bbuMonitor = false;
    std::int32_t bbuThreshold = 0;
};

struct BatteryStatusCondition {
    explicit BatteryStatusCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    std::uint64_t threshold = 0;
    std::int32_t duration = 0;
    std::string operatorName;
    std::int32_t appliedCondition = 0; // 1 charge, 2 capacity, 3 charge cycles
};

// A process or service state: 1 STARTED, 2 STOPPED, 3 EXIST, 4 NOTEXIST,
// 5 DISABLED, 6 AUTOMATIC; 0 unset.
struct StateChangeCondition {
    explicit StateChangeCondition(ConditionData& owner) : data(owner) {}
    bool includeFlag() const { return include; }
    ConditionData& data;
    std::int32_t state = 0;
    bool include = false;
    bool ignoreIfServiceIsManual = false;
    bool ignoreIfServiceIsDisabled = false;
    bool triggerConditionAgainIfStillTrueAfterReset = false;
    bool ignoreProcessPreviousState = false;
    WideNames names;
    std::int32_t duration = 0;
    std::int64_t evaluationTime = 0; // nanoseconds since the epoch, set by the compound evaluator
};

struct EventLogCondition {
    explicit EventLogCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    std::vector<std::int32_t> eventIds;
    std::string source;
    std::wstring message;
    WideNames textValues;
    bool contain = false;
    bool includeAll = false;
    bool occurrenceSelected = false;
    std::int32_t occurrenceThreshold = 0;
    std::int32_t occurrenceDuration = 0;
};

struct WSCStatusCondition {
    explicit WSCStatusCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    std::wstring auxWideText;
    std::string unit;
    std::string auxText;
    bool avMissing = false;
    bool avDisabled = false;
    bool avOutdated = false;
    bool avMultiple = false;
    bool avIgnoreMsDefender = false;
    std::int32_t duration = 0;
};

struct BitLockerCondition {
    explicit BitLockerCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    std::string targetStatus = "UNDEFINED";
    std::int32_t duration = 0;
    bool excludeBootVolumes = false;
    bool excludeRecoveryVolumes = false;
    bool excludeRemovableVolumes = false;
    WideNames exclude;
};

struct CvssCondition {
    explicit CvssCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    double threshold = 0;
    std::int64_t duration = 0; // seconds (the policy gives days)
    bool includeRejected = false;
    std::string operatorName = "GT"; // "GT" or "GE"
};

struct PatchLastInstalledCondition {
    explicit PatchLastInstalledCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    std::string patchType;
    std::int32_t threshold = 30;
    bool vemraUpdateEngineOnly = false;
};

struct PendingRebootCondition {
    explicit PendingRebootCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    bool hasPendingRebootDuration = false;
    std::int32_t pendingRebootDuration = 0;
    std::string pendingRebootDurationType = "Minutes";
    bool hasUserIdleDuration = false;
    std::int32_t userIdleDuration = 0;
    std::string userIdleDurationType = "Minutes";
};

struct BackupJobStuckCondition {
    explicit BackupJobStuckCondition(ConditionData& owner) : data(owner) {}
    ConditionData& data;
    std::int64_t durationSeconds = 259200;
};

// A condition that runs a library script on its own schedule and triggers on
// the script's exit code or output.
class ScriptResultCondition {
public:
    struct ConditionInfo {
        // A threshold and one of the operators GE LE GT LT EQ NE ANY NONE.
        struct ResultCode {
            // Throws std::runtime_error for any other operator text.
            ResultCode(std::int32_t code, const std::string& condition);
            bool qualifies(int value) const { return compare(value, code); }

            std::int32_t code;
            std::string condition;
            Common::Comparator<int>::compare_t compare;
        };

        ConditionInfo(std::string scriptId, std::string scriptName, std::string parameters,
                      std::string scriptVariables, std::string preset, std::string custom, std::int64_t runEvery,
                      std::int64_t timeout, std::int32_t resultCode, const std::string& resultCondition,
                      std::string pattern, Common::TextMatch::LocationQualifier location,
                      Common::TextMatch::IntegrityQualifier integrity);

        std::string scriptId;
        std::string scriptName;
        std::string parameters;      // JSON text
        std::string scriptVariables; // JSON text {"scriptVariables": ...}
        std::string preset;
        std::string custom;
        ResultCode notificationErrorCode{0, "NONE"};
        ResultCode resultCode;
        Common::TextMatch outputMatch;
        std::int64_t runEvery = 60000; // milliseconds
        std::int64_t timeout = 60000;  // milliseconds
    };

    explicit ScriptResultCondition(ConditionData& owner) : data(owner) {}

    ConditionData& data;
    std::shared_ptr<ConditionInfo> info; // null without "parameters"
    bool includeScriptOutput = false;
};

// ---- The condition --------------------------------------------------------

class Condition {
public:
    // Number of parameter slots; slot i is filled only for the type
    // identifier of row i.
    static constexpr std::size_t SlotCount = 35;
    // A condition of this type gets no parameter object and no log line.
    static constexpr const char* ExcludedTypeUid = "25e58713-df15-4c52-b79d-2988986d5cd0";
    // Sub-conditions deeper than this are refused.
    static constexpr int MaxCompoundDepth = 16;

    // Reads the header, the reset settings and, for an enabled condition of a
    // known type, its parameters. Reader failures leave as exceptions; an
    // unknown type is logged ("Unknown condition {}") and kept without
    // parameters.
    Condition(const std::string& uid, const nlohmann::json& document);
    Condition(const std::string& uid, const awptree& tree);

    // The type identifier of a slot (0-based), and the slot of an identifier
    // (letter case ignored); -1 for none.
    static const char* slotTypeUid(std::size_t slot);
    static int slotOf(const std::string& typeUid);
    // The slot this condition filled; -1 when none.
    int filledSlot() const;

    // Evaluation state of the alerting engine; no reader sets it.
    bool m_evaluated = false;
    std::set<std::wstring> m_instances;
    std::int64_t m_lastEvaluation = 0;
    bool m_triggered = false;
    std::int64_t m_triggerTime = 0;

    ConditionData m_data;
    ConditionResetSettings m_resetSettings;

    std::shared_ptr<EventLogCondition> m_EventLogCondition;
    std::shared_ptr<WSCStatusCondition> m_WSCStatusCondition;
    std::array<std::shared_ptr<StateChangeCondition>, 6> m_StateChangeConditions;
    std::shared_ptr<SMARTStatusCondition> m_SMARTStatusCondition;
    std::shared_ptr<SoftwareInstalledCondition> m_SoftwareInstalledCondition;
    std::shared_ptr<RaidStatusCondition> m_RaidStatusCondition;
    std::shared_ptr<ScriptResultCondition> m_ScriptResultCondition;
    std::array<std::shared_ptr<PerfStatsCondition>, 12> m_PerfStatsConditions;
    std::shared_ptr<BatteryStatusCondition> m_BatteryStatusCondition;
    std::shared_ptr<BitLockerCondition> m_BitLockerCondition;
    std::shared_ptr<CustomFieldsCondition> m_CustomFieldsCondition;
    std::shared_ptr<CvssCondition> m_CvssCondition;
    std::shared_ptr<PatchLastInstalledCondition> m_PatchLastInstalledCondition;
    std::shared_ptr<PendingRebootCondition> m_PendingRebootCondition;
    std::shared_ptr<CompoundCondition> m_CompoundCondition;
    std::shared_ptr<BackupJobStuckCondition> m_BackupJobStuckCondition;
    std::shared_ptr<OperatingSystemCondition> m_OperatingSystemCondition;
    std::shared_ptr<DeviceRoleCondition> m_DeviceRoleCondition;
    std::shared_ptr<FileFolderCondition> m_FileFolderCondition;

    std::function<void()> m_ConditionReset_handler = [] {};

private:
    template <typename Document>
    void fillSlot(const Document& document);
};

// Equal texts of equal length after upper-casing (the type tests).
bool sameTypeUid(const std::string& a, const std::string& b);

} // namespace Corvanta::AgentLib
