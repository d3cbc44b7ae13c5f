// Maintenance windows as the server sends them: the answer read (the older
// form converted first) into a window, the window added to the process-wide
// store (replacing, cancelling or disabling others), the settings and the
// state report in force at several moments, and the store written to its
// file form and read back as the worker does at its next start.
//
// Input: the configuration answer.

#include "fuzz_support.h"

#include "agent-common/json_document.h"

#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/maintenance_mode/mm_json_utils.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace Corvanta::Common::MaintenanceMode;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const json document = Corvanta::Common::readJson(Corvanta::Fuzz::bytesText(data, size), "maintenance configuration");
    if (!document.is_object())
        return 0;

    MaintenanceConfigManager::DestroyInstance();
    MaintenanceConfigManager* store = MaintenanceConfigManager::instance();
    // A window the server sent earlier, which the new one may replace.
    MaintenanceConfigSettings earlier;
    earlier.fromJson(json{{"type", "SCHEDULED"}, {"uid", "srv-1"}, {"action", "SCHEDULED"},
                          {"startTime", 1699990000}, {"endTime", 1700090000}, {"disabledOptions", {"ALERTS"}}});
    std::string reason;
    store->AddConfig(earlier, reason);

    json config = Corvanta::Common::readJson(document.dump(-1, ' ', false, json::error_handler_t::replace),
                                            "maintenance configuration");
    convertDeprecatedConfig(config);
    MaintenanceConfigSettings window;
    if (window.fromJson(config)) {
        (void)window.toJson(true);
        store->AddConfig(window, reason);
    }
    for (const std::int64_t t : {std::int64_t{0}, std::int64_t{1700000000}, std::int64_t{4102444800}}) {
        (void)store->GetActiveSettings(t);
        (void)store->UpdateState(t);
    }
    (void)store->GetUnsynchronizedConfigs();
    store->MarkSynchronized(1700000000);
    store->DisableCompletedConfigs(1700050000);

    // The saved form reads back into the same windows.
    const std::string saved = store->toJson();
    MaintenanceConfigManager::DestroyInstance();
    store = MaintenanceConfigManager::instance();
    if (!saved.empty()) {
        store->fromJsonString(saved);
        if (store->toJson() != saved)
            std::abort(); // the agent would start with other windows than it saved
    }
    MaintenanceConfigManager::DestroyInstance();
    return 0;
}
