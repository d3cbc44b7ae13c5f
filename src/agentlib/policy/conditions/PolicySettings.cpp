#include "agentlib/policy/conditions/PolicySettings.h"

#include "agentlib/core/awptree.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "agentlib/serialize/serialize_Condition.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <stdexcept>

namespace Corvanta::AgentLib {

namespace {

constexpr const char* kSlotTypeUids[Condition::SlotCount] = {
    "b979707b-b370-40bc-b3bf-d498953ed8a2", // EventLogCondition
    "e8e937ed-1c11-454e-9ba8-e6a52174abd4", // WSCStatusCondition
    "69a87e2e-9115-4a83-bad2-3d10cbd03dee", // StateChangeCondition x 6
    "347443f1-c019-423c-8ab0-2f8ece3908d6",
    "9b62b476-38d0-45d5-8572-55a31091b392",
    "44ee32f7-403a-4583-a821-6ab0c9453cdd",
    "43149a01-8f9f-4ffe-a652-12328002ef15",
    "13025ce9-4fc4-4fb7-a1c3-bfd0aac19068",
    "0ffc1334-2ced-45f5-bec2-4ddba88a5ff6", // SMARTStatusCondition
    "e3745938-a9c2-472c-a5a5-afa229624120", // SoftwareInstalledCondition
    "d6341a13-d81f-4b15-8949-7b3a9b1379bb", // RaidStatusCondition
    "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d", // ScriptResultCondition
    "61147e9c-c5bd-4f3a-ac98-b5ecfc9ab579", // PerfStatsCondition x 12
    "223bbcc1-83d4-48a0-8ae5-546573b61fea",
    "62952506-1004-4edb-a358-8339e8efa672",
    "7f19f7b2-b2ff-42fb-8a8a-7e0c1fb67ff1",
    "451545dc-2c26-40f4-a666-3af6b43d3154",
    "30884d1c-78b7-44bd-a14c-8defd354247c",
    "ca16b363-8ffa-46a5-b228-c5a5532aa7d7",
    "80f60ef4-4918-4d1a-80ef-64a3b5bc263b",
    "ccb1d38c-3ae0-45f7-b98c-6baacb24225e",
    "c4bd0a28-7b1e-4260-8bfc-c22f231923a0",
    "1045af6c-c6b8-4049-bbf4-5a92e422ca6d",
    "273994ef-3f44-4be5-b21d-239d0f3cd889",
    "6a626396-d869-43d9-b813-e21422f6bbea", // BatteryStatusCondition
    "31cd4994-62b0-4b22-89ab-6ce126e9afe1", // BitLockerCondition
    "36bcfc38-519d-4efb-9995-35cf4848f268", // CustomFieldsCondition
    "a4f64d2f-6cb6-4ad0-b101-e7be7e496b59", // CvssCondition
    "2bf6e786-ac1b-441b-9bc1-867a0288107f", // PatchLastInstalledCondition
    "0ef5238c-0bb5-4bb9-9656-fbc467c70d47", // PendingRebootCondition
    "2633d2a1-49c5-4a82-bfce-30d626bf9bb3", // CompoundCondition
    "5b363fc9-e7db-4d75-b6fe-6fde53456691", // BackupJobStuckCondition
    "f72bb51f-c5b3-4046-81bf-bd1f37acacfd", // OperatingSystemCondition
    "196d0451-fb97-4e35-82c2-d6bbe57b4acf", // DeviceRoleCondition
    "2350e380-bd35-4bd5-932f-47d1d7c86251", // FileFolderCondition
};

// Nesting depth of the condition constructors on this thread: compound
// conditions from the server could otherwise exhaust the stack.
thread_local int t_depth = 0;

class DepthGuard {
public:
    DepthGuard()
    {
        if (t_depth > Condition::MaxCompoundDepth)
            throw std::runtime_error("compound condition nested deeper than 16 levels");
        ++t_depth;
    }
    ~DepthGuard() { --t_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

template <typename T>
void readParameters(const nlohmann::json& document, T& parameters)
{
    Common::Serialize::serialize_from<nlohmann::json, T>(document, parameters);
}

template <typename T>
void readParameters(const awptree& tree, T& parameters)
{
    Common::Serialize::serialize_from<awptree, T>(tree, parameters);
}

} // namespace

bool sameTypeUid(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

ScriptResultCondition::ConditionInfo::ResultCode::ResultCode(std::int32_t value, const std::string& text)
    : code(value), condition(text)
{
    if (!Common::Comparator<int>::is_known(text))
        throw std::runtime_error("ConditionInfo::ResultCode unknown Result Code conditon \"" + text + "\"");
    compare = Common::Comparator<int>::create_condition_operator(text);
}

ScriptResultCondition::ConditionInfo::ConditionInfo(std::string id, std::string name, std::string params,
                                                    std::string variables, std::string presetArgs,
                                                    std::string customArgs, std::int64_t every, std::int64_t limit,
                                                    std::int32_t code, const std::string& condition,
                                                    std::string pattern, Common::TextMatch::LocationQualifier location,
                                                    Common::TextMatch::IntegrityQualifier integrity)
    : scriptId(std::move(id)), scriptName(std::move(name)), parameters(std::move(params)),
      scriptVariables(std::move(variables)), preset(std::move(presetArgs)), custom(std::move(customArgs)),
      resultCode(code, condition), outputMatch(std::move(pattern), location, integrity), runEvery(every),
      timeout(limit)
{
}

const char* Condition::slotTypeUid(std::size_t slot) { return slot < SlotCount ? kSlotTypeUids[slot] : nullptr; }

int Condition::slotOf(const std::string& typeUid)
{
    for (std::size_t i = 0; i < SlotCount; ++i) {
        if (sameTypeUid(typeUid, kSlotTypeUids[i]))
            return static_cast<int>(i);
    }
    return -1;
}

int Condition::filledSlot() const
{
    const void* singles[] = {m_EventLogCondition.get(),        m_WSCStatusCondition.get(),
                             m_SMARTStatusCondition.get(),     m_SoftwareInstalledCondition.get(),
                             m_RaidStatusCondition.get(),      m_ScriptResultCondition.get(),
                             m_BatteryStatusCondition.get(),   m_BitLockerCondition.get(),
                             m_CustomFieldsCondition.get(),    m_CvssCondition.get(),
                             m_PatchLastInstalledCondition.get(), m_PendingRebootCondition.get(),
                             m_CompoundCondition.get(),        m_BackupJobStuckCondition.get(),
                             m_OperatingSystemCondition.get(), m_DeviceRoleCondition.get(),
                             m_FileFolderCondition.get()};
    constexpr int singleSlots[] = {0, 1, 8, 9, 10, 11, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};
    int found = -1;
    int filled = 0;
    for (std::size_t i = 0; i < std::size(singles); ++i) {
        if (singles[i]) {
            found = singleSlots[i];
            ++filled;
        }
    }
    for (std::size_t i = 0; i < m_StateChangeConditions.size(); ++i) {
        if (m_StateChangeConditions[i]) {
            found = 2 + static_cast<int>(i);
            ++filled;
        }
    }
    for (std::size_t i = 0; i < m_PerfStatsConditions.size(); ++i) {
        if (m_PerfStatsConditions[i]) {
            found = 12 + static_cast<int>(i);
            ++filled;
        }
    }
    return filled == 1 ? found : (filled == 0 ? -1 : -2);
}

template <typename Document>
void Condition::fillSlot(const Document& document)
{
    if (m_data.conditionUid.empty() || !m_data.enabled || m_data.conditionUid == ExcludedTypeUid)
        return;
    const int slot = slotOf(m_data.conditionUid);
    if (slot < 0) {
        VRLOG_ERROR("Unknown condition {}", m_data.conditionUid);
        return;
    }
    // The record is stored only once its reader has finished: a reader
    // that fails leaves no condition at all.
    const auto make = [&](auto& target) {
        using T = typename std::decay_t<decltype(target)>::element_type;
        auto record = std::make_shared<T>(m_data);
        readParameters(document, *record);
        target = std::move(record);
    };
    switch (slot) {
    case 0:
        make(m_EventLogCondition);
        break;
    case 1:
        make(m_WSCStatusCondition);
        break;
    case 8:
        make(m_SMARTStatusCondition);
        break;
    case 9:
        make(m_SoftwareInstalledCondition);
        break;
    case 10:
        make(m_RaidStatusCondition);
        break;
    case 11:
        make(m_ScriptResultCondition);
        break;
    case 24:
        make(m_BatteryStatusCondition);
        break;
    case 25:
        make(m_BitLockerCondition);
        break;
    case 26:
        make(m_CustomFieldsCondition);
        break;
    case 27:
        make(m_CvssCondition);
        break;
    case 28:
        make(m_PatchLastInstalledCondition);
        break;
    case 29:
        make(m_PendingRebootCondition);
        break;
    case 30:
        make(m_CompoundCondition); // reads nothing: its sub-conditions are the header's
        break;
    case 31:
        make(m_BackupJobStuckCondition);
        break;
    case 32:
        make(m_OperatingSystemCondition);
        break;
    case 33:
        make(m_DeviceRoleCondition);
        break;
    case 34:
        make(m_FileFolderCondition);
        break;
    default:
        if (slot >= 2 && slot < 8)
            make(m_StateChangeConditions[static_cast<std::size_t>(slot - 2)]);
        else
            make(m_PerfStatsConditions[static_cast<std::size_t>(slot - 12)]);
        break;
    }
}

Condition::Condition(const std::string& uid, const nlohmann::json& document)
{
    DepthGuard depth;
    m_data.uid = uid;
    Common::Serialize::serialize_from<nlohmann::json, ConditionData>(document, m_data);
    Common::Serialize::serialize_reset_settings(document, m_resetSettings);
    fillSlot(document);
}

Condition::Condition(const std::string& uid, const awptree& tree)
{
    DepthGuard depth;
    m_data.uid = uid;
    Common::Serialize::serialize_from<awptree, ConditionData>(tree, m_data);
    Common::Serialize::serialize_reset_settings(tree, m_resetSettings);
    fillSlot(tree);
}

} // namespace Corvanta::AgentLib
