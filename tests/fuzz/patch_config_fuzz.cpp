// The patch configurations the server sends: the OS patch worker's answer
// (switch, policy with schedules, approvals, scripts around an update, reboot
// settings, per-patch overrides), the policy of the worker for software from
// other vendors, and the available-patches document. The workers read each
// answer into a fresh record and drop it whole when a reader throws; the
// next runs of the schedules are computed from what was read.
//
// Input: the first line names the document ("os-patching", "third-party",
// "available-patches"), the rest is its text.

#include "fuzz_support.h"

#include "agent-common/json_document.h"

#include "agentlib/policy/schedule.h"
#include "qt-svclib/patchmanagement/pm_available_patches.h"
#include "qt-svclib/patchmanagement/third_party_patch_policy.h"
#include "qt-svclib/workers/ospatch/os_patching_config.h"

#include <nlohmann/json.hpp>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::AgentLib::Policy::GetNextScheduleTime;

namespace {

constexpr std::int64_t kNow = 1711846800; // the night of a daylight-saving change

void osPatching(const std::string& text)
{
    if (Corvanta::Common::readJson(text, "OS patching config").is_discarded())
        return; // not JSON: the configuration in force stays
    OSPatchingConfig config;
    try {
        config.parse(text);
    } catch (const std::exception&) {
        return; // "Failed to read OS patching config": dropped
    }
    (void)GetNextScheduleTime(config.policy.scanSchedule, kNow, 0, false);
    (void)GetNextScheduleTime(config.policy.updateSchedule, kNow, 0, false);
    (void)GetNextScheduleTime(config.policy.rebootSettings.loggedOut.rebootSchedule, kNow, 60, false);
    for (const PatchOverrideEntry& entry : config.overrides)
        (void)entry;
}

void thirdParty(const std::string& text)
{
    ThirdPartyPatchPolicy policy;
    try {
        parsePatchManagementPolicy(policy, text);
    } catch (const std::exception&) {
        return; // a half-read policy is not put in force
    }
    (void)GetNextScheduleTime(policy.scanSchedule, kNow, 0, false);
    (void)GetNextScheduleTime(policy.updateSchedule, kNow, 0, false);
}

void availablePatches(const std::string& text)
{
    PMAvailablePatches patches;
    try {
        patches.parseAvailablePatches(text);
        for (const PatchingLibrary library : {PatchingLibrary::Rozara, PatchingLibrary::Catalog, PatchingLibrary::Winget})
            (void)patches.getHandledProducts(library);
    } catch (const std::exception&) {
        // documented: a value of the wrong type, a value without a name
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const Corvanta::Fuzz::Named input = Corvanta::Fuzz::splitName(Corvanta::Fuzz::bytesText(data, size));
    if (input.name == "os-patching")
        osPatching(input.body);
    else if (input.name == "third-party")
        thirdParty(input.body);
    else if (input.name == "available-patches")
        availablePatches(input.body);
    return 0;
}
