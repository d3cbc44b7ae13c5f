#include "qt-svclib/maintenance_mode/mm_config_manager.h"

#include "agent-common/json_document.h"
#include "logging/vr_log.h"
#include "qt-svclib/network/server_time.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace Corvanta::Common::MaintenanceMode {

using nlohmann::json;

std::atomic<MaintenanceConfigManager*> MaintenanceConfigManager::instance_{nullptr};
std::mutex MaintenanceConfigManager::creationLock_;

namespace {

bool isEmptyJson(const json& value)
{
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

json parseLeniently(const std::string& text)
{
    try {
        return Corvanta::Common::parseJson(text);
    } catch (const json::exception& e) {
        VRLOG_ERROR("[MMC] Bad json parse: {}", e.what());
        return nullptr;
    }
}

std::string compact(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

MaintenanceConfigManager::MaintenanceConfigManager() = default;

MaintenanceConfigManager* MaintenanceConfigManager::instance()
{
    MaintenanceConfigManager* store = instance_.load(std::memory_order_acquire);
    if (store)
        return store;
    std::lock_guard<std::mutex> creation(creationLock_);
    store = instance_.load(std::memory_order_relaxed);
    if (!store) {
        store = new MaintenanceConfigManager();
        instance_.store(store, std::memory_order_release);
    }
    return store;
}

void MaintenanceConfigManager::DestroyInstance()
{
    std::lock_guard<std::mutex> creation(creationLock_);
    delete instance_.exchange(nullptr);
}

bool MaintenanceConfigManager::AddConfig(const MaintenanceConfigSettings& config, std::string& error)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!config.validate()) {
        error = "Trying to add an invalid config";
        VRLOG_ERROR("[MMC] {}", error);
        return false;
    }
    if (config.type == MaintenanceModeType::SCHEDULED) {
        if (config.action == MaintenanceModeAction::DISABLED)
            return DisableOlderConfigs(config.creationTime);
        const auto scheduled = std::find_if(live_.begin(), live_.end(), [](const MaintenanceConfigSettings& c) {
            return c.type == MaintenanceModeType::SCHEDULED;
        });
        if (scheduled != live_.end()) {
            scheduled->type = config.type;
            scheduled->disabledOptions = config.disabledOptions;
            scheduled->creationTime = config.creationTime;
            scheduled->startTime = config.startTime;
            scheduled->endTime = config.endTime;
            scheduled->uid = config.uid;
            scheduled->action = config.action;
            scheduled->enabled = true;
            scheduled->synchronized = false;
            VRLOG_INFO("[MMC] Replaced scheduled config");
            return true;
        }
    }
    if (config.enabled) {
        live_.push_back(config);
        return true;
    }
    VRLOG_WARN("[MMC] Trying to add a disabled config");
    disabled_.push_back(config);
    return true;
}

bool MaintenanceConfigManager::AddConfigFromJson(const json& value, std::string& error)
{
    MaintenanceConfigSettings config;
    if (!config.fromJson(value)) {
        error = "Error parsing JSON";
        return false;
    }
    return AddConfig(config, error);
}

bool MaintenanceConfigManager::AddConfigFromJsonString(const std::string& text, std::string& error)
{
    return AddConfigFromJson(parseLeniently(text), error);
}

bool MaintenanceConfigManager::DisableConfigs(const std::function<bool(const MaintenanceConfigSettings&)>& predicate)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    bool moved = false;
    std::vector<MaintenanceConfigSettings> kept;
    kept.reserve(live_.size());
    for (auto& config : live_) {
        if (predicate(config)) {
            config.enabled = false;
            config.synchronized = false;
            disabled_.push_back(std::move(config));
            moved = true;
        } else {
            kept.push_back(std::move(config));
        }
    }
    live_ = std::move(kept);
    return moved;
}

bool MaintenanceConfigManager::DisableConfigsByType(MaintenanceModeType type)
{
    return DisableConfigs([type](const MaintenanceConfigSettings& c) { return c.type == type; });
}

bool MaintenanceConfigManager::DisableConfigsByUID(const std::string& uid)
{
    return DisableConfigs([&uid](const MaintenanceConfigSettings& c) { return c.uid == uid; });
}

bool MaintenanceConfigManager::DisableCompletedConfigs(std::int64_t t)
{
    return DisableConfigs([t](const MaintenanceConfigSettings& c) { return c.endTime <= t; });
}

bool MaintenanceConfigManager::DisableOlderConfigs(std::int64_t t)
{
    return DisableConfigs([t](const MaintenanceConfigSettings& c) { return c.creationTime <= t; });
}

bool MaintenanceConfigManager::DisableScheduledConfig()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    bool first = true;
    return DisableConfigs([&first](const MaintenanceConfigSettings& c) {
        if (!first || c.type != MaintenanceModeType::SCHEDULED)
            return false;
        first = false;
        return true;
    });
}

std::vector<MaintenanceConfigSettings> MaintenanceConfigManager::GetActiveConfigs(std::int64_t t) const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<MaintenanceConfigSettings> active;
    for (const auto& config : live_) {
        if (config.isActiveAt(t))
            active.push_back(config);
    }
    return active;
}

MaintenanceConfigSettings MaintenanceConfigManager::GetActiveSettings(std::int64_t t) const
{
    MaintenanceConfigSettings merged;
    const std::vector<MaintenanceConfigSettings> active = GetActiveConfigs(t);
    if (active.empty())
        return merged;
    merged.creationTime = currentServerTime(0);
    merged.startTime = MaintenanceNoEnd;
    merged.endTime = 0;
    MaintenanceFlags types = 0;
    for (const auto& config : active) {
        types = static_cast<MaintenanceFlags>(types | flag(config.type));
        merged.disabledOptions = static_cast<MaintenanceFlags>(merged.disabledOptions | config.disabledOptions);
        merged.startTime = std::min(merged.startTime, config.startTime);
        merged.endTime = std::max(merged.endTime, config.endTime);
    }
    merged.type = static_cast<MaintenanceModeType>(types);
    return merged;
}

bool MaintenanceConfigManager::BuildUpdate(MaintenanceConfigUpdate& update, std::int64_t t)
{
    update = MaintenanceConfigUpdate();
    const std::vector<MaintenanceConfigSettings> active = GetActiveConfigs(t);
    if (active.empty()) {
        update.state = MaintenanceModeState::NOT_IN_MAINTENANCE;
    } else {
        update.state = MaintenanceModeState::IN_MAINTENANCE;
        update.startTime = MaintenanceNoEnd;
        update.endTime = 0;
        for (const auto& config : active) {
            if (config.type == MaintenanceModeType::SCHEDULED)
                update.scheduleSourceUid = config.uid;
            update.sources = static_cast<MaintenanceFlags>(update.sources | flag(config.type));
            update.disabledOptions = static_cast<MaintenanceFlags>(update.disabledOptions | config.disabledOptions);
            update.startTime = std::min(update.startTime, config.startTime);
            update.endTime = std::max(update.endTime, config.endTime);
        }
    }
    // Compared and replaced under the lock, so that two reports computed at
    // once cannot both count as the change or interleave their writes.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    update.creationTime = currentUpdate_.creationTime;
    if (update == currentUpdate_)
        return false;
    update.creationTime = currentServerTime(0);
    currentUpdate_ = update;
    return true;
}

std::pair<MaintenanceConfigUpdate, bool> MaintenanceConfigManager::UpdateState(std::int64_t t)
{
    MaintenanceConfigUpdate update;
    const bool changed = BuildUpdate(update, t);
    return {update, changed};
}

MaintenanceConfigUpdate MaintenanceConfigManager::currentUpdate() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return currentUpdate_;
}

std::vector<MaintenanceConfigSettings> MaintenanceConfigManager::GetUnsynchronizedConfigs() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<MaintenanceConfigSettings> out;
    for (const auto* list : {&live_, &disabled_}) {
        for (const auto& config : *list) {
            if (!config.synchronized)
                out.push_back(config);
        }
    }
    return out;
}

void MaintenanceConfigManager::MarkSynchronized(std::int64_t t)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (auto* list : {&live_, &disabled_}) {
        for (auto& config : *list) {
            if (config.creationTime <= t)
                config.synchronized = true;
        }
    }
}

void MaintenanceConfigManager::RemoveSynchronizedDisabledConfigs()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const auto known = [](const MaintenanceConfigSettings& c) { return c.synchronized && !c.enabled; };
    live_.erase(std::remove_if(live_.begin(), live_.end(),
                               [&known](const MaintenanceConfigSettings& c) {
                                   if (!known(c))
                                       return false;
                                   VRLOG_ERROR("[MMC] Disabled and synchronized config in live array: {}", c.uid);
                                   return true;
                               }),
                live_.end());
    disabled_.erase(std::remove_if(disabled_.begin(), disabled_.end(),
                                   [&known](const MaintenanceConfigSettings& c) {
                                       if (!known(c))
                                           return false;
                                       VRLOG_INFO("[MMC] Removing config {}", c.uid);
                                       return true;
                                   }),
                    disabled_.end());
}

bool MaintenanceConfigManager::fromJson(const json& value)
{
    if (isEmptyJson(value)) {
        VRLOG_ERROR("[MMC] Empty json provided");
        return false;
    }
    if (!value.is_object())
        return false;
    const auto configurations = value.find("configurations");
    if (configurations == value.end() || !configurations->is_array())
        return false;

    std::lock_guard<std::recursive_mutex> guard(lock_);
    live_.clear();
    for (const json& element : *configurations) {
        MaintenanceConfigSettings config;
        if (!config.fromJson(element)) {
            VRLOG_WARN("[MMC] Invalid config for JSON '{}'", compact(element));
            continue;
        }
        std::string error;
        if (!AddConfig(config, error))
            VRLOG_WARN("[MMC] Invalid config: {} for JSON '{}'", error, compact(element));
    }
    const auto disabled = value.find("disabled");
    if (disabled != value.end() && disabled->is_array()) {
        for (const json& element : *disabled) {
            MaintenanceConfigSettings config;
            if (!config.fromJson(element)) {
                VRLOG_WARN("[MMC] Invalid disabled config for JSON '{}'", compact(element));
                continue;
            }
            disabled_.push_back(std::move(config));
        }
    }
    return true;
}

bool MaintenanceConfigManager::fromJsonString(const std::string& text)
{
    return fromJson(parseLeniently(text));
}

std::string MaintenanceConfigManager::toJson() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Written while either list holds windows: ended windows the server has
    // not been told of must survive a restart.
    if (live_.empty() && disabled_.empty())
        return {};
    json document = {{"configurations", json::array()}, {"disabled", json::array()}};
    for (const auto& config : live_)
        document["configurations"].push_back(config.toJsonValue(false));
    for (const auto& config : disabled_)
        document["disabled"].push_back(config.toJsonValue(false));
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

std::vector<MaintenanceConfigSettings> MaintenanceConfigManager::liveConfigs() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return live_;
}

std::vector<MaintenanceConfigSettings> MaintenanceConfigManager::disabledConfigs() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return disabled_;
}

bool maintenanceHoldsBack(MaintenanceModeOption option)
{
    return (MaintenanceConfigManager::instance()->GetActiveSettings(currentServerTime(0)).disabledOptions &
            flag(option)) != 0;
}

} // namespace Corvanta::Common::MaintenanceMode
