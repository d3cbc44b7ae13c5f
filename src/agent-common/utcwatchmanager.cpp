#include "agent-common/utcwatchmanager.h"

#include "agent-common/commonutils_time.h"
#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace Corvanta::Common {
namespace {

std::atomic<std::uint64_t> g_watchCounter{0};

// After a failed request the server is not asked again for this long.
constexpr std::chrono::seconds kRetryAfterFailure(60);

// ISO 8601 UTC text of whole seconds since 1970: "2024-01-15T12:00:00Z".
std::string isoUtcText(std::int64_t seconds) { return CommonUtils::isoUtcTime(seconds); }

} // namespace

// ---------------------------------------------------------------- UtcWatch

UtcWatch::UtcWatch(const char* name, int offset, std::shared_ptr<Clock> clock)
    : id_(++g_watchCounter), name_(fmt::format("{}:{}", name ? name : "", id_)), offset_(offset),
      stopWatch_(std::move(clock))
{
    stopWatch_.restart();
}

void UtcWatch::setOffset(int offset)
{
    std::lock_guard<std::mutex> lock(mutex_);
    offset_ = offset;
}

void UtcWatch::restart()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopWatch_.restart();
}

std::int64_t UtcWatch::utcTime()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopWatch_.systemStart(true) + offset_;
}

std::string UtcWatch::name() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

int UtcWatch::offset() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return offset_;
}

// --------------------------------------------------------- UtcWatchManager

UtcWatchManager& UtcWatchManager::instance()
{
    // Deliberately leaked: watches and subscribers may be used until exit.
    static UtcWatchManager* manager = new UtcWatchManager();
    return *manager;
}

UtcWatchManager::UtcWatchManager(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::shared()), changeWatch_(clock_)
{
}

UtcWatchManager::~UtcWatchManager() = default;

std::int64_t UtcWatchManager::wallSeconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

void UtcWatchManager::subscribe(const char* key, const std::function<void()>& callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_[key ? key : ""] = callback;
}

void UtcWatchManager::setClockSource(std::shared_ptr<Interfaces::IInternetAccess> source)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clockSource_ = std::move(source);
        failedBefore_ = false; // a new source deserves an immediate try
    }
    refresh();
}

bool UtcWatchManager::parseClockBody(const std::string& body, std::int64_t& serverSeconds)
{
    std::int64_t value = 0;
    const auto json = Corvanta::Common::readJson(body, "server clock");
    if (json.is_object()) {
        const auto it = json.find("utc");
        if (it != json.end()) {
            if (it->is_number())
                value = Common::jsonInteger<std::int64_t>(*it);
            else
                VRLOG_ERROR("**CLOCK** Unable to get clock from json, try plain text");
        }
    } else {
        VRLOG_ERROR("**CLOCK** Unable to get clock from json, try plain text");
    }

    if (value == 0) {
        try {
            value = std::stoll(body);
        } catch (const std::exception& e) {
            VRLOG_ERROR("**CLOCK** Failed to parse retrieve result. Cannot grab proper UTC value. Error: {}", e.what());
            return false;
        }
        if (value == 0)
            return false;
    }
    serverSeconds = (value + 500) / 1000;
    return true;
}

void UtcWatchManager::refresh()
{
    std::shared_ptr<Interfaces::IInternetAccess> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (utcValid_) {
            bool changed = false;
            changeWatch_.checkTimeChange(true, changed);
            if (changed)
                changePending_ = true;
        }
        if (utcValid_ && !changePending_)
            return;
        if (!clockSource_ || requestInFlight_)
            return;
        if (failedBefore_ && clock_->steadyNow() - lastFailure_ < kRetryAfterFailure)
            return;
        VRLOG_DEBUG("**CLOCK** Attempting to recompute time offset due to: utcWasValid[{}] timeChangeDetected[{}]",
                    utcValid_, changePending_);
        source = clockSource_;
        requestInFlight_ = true;
    }

    // Clears the in-flight mark however this call ends.
    struct InFlight {
        UtcWatchManager& self;
        ~InFlight()
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.requestInFlight_ = false;
        }
    } inFlight{*this};

    std::string body;
    const bool answered = source->Get("UtcWatchManager", "clock", body) && !body.empty();
    if (!answered)
        VRLOG_ERROR("**CLOCK** Unable to get clock from plain text");

    std::int64_t serverSeconds = 0;
    const bool parsed = answered && parseClockBody(body, serverSeconds);

    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!parsed) {
            failedBefore_ = true;
            lastFailure_ = clock_->steadyNow();
            return;
        }
        const std::int64_t now = wallSeconds();
        utcValid_ = true;
        changePending_ = false;
        failedBefore_ = false;
        // Kept to 32 bits, wrapping like the stored offset does.
        offset_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(serverSeconds) - static_cast<std::uint32_t>(now));
        VRLOG_INFO("**CLOCK** Server UTC time: {} Local Time: {} Offset: {}", serverSeconds, now, offset_);
        for (const auto& watch : watches_)
            watch->setOffset(offset_);
        changeWatch_.restart();
        for (const auto& entry : subscribers_)
            if (entry.second)
                callbacks.push_back(entry.second);
    }
    // Outside the lock: a subscriber may ask the manager for the time. Still
    // serialised, as no other refresh starts while this one is in flight.
    for (const auto& callback : callbacks)
        callback();
}

UtcWatchHandle UtcWatchManager::createWatch(const char* name)
{
    refresh();
    std::lock_guard<std::mutex> lock(mutex_);
    auto watch = std::make_shared<UtcWatch>(name, offset_, clock_);
    watches_.insert(watch);
    return watch;
}

void UtcWatchManager::removeWatch(const UtcWatchHandle& handle)
{
    if (!handle)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    watches_.erase(handle);
}

bool UtcWatchManager::setUtcTime(const UtcWatchHandle& handle)
{
    if (!handle) {
        VRLOG_ERROR("**CLOCK** Invalid watch handle! Cannot set UTC time!");
        return false;
    }
    refresh();
    std::lock_guard<std::mutex> lock(mutex_);
    if (watches_.count(handle) == 0)
        handle->setOffset(offset_);
    handle->restart();
    return utcValid_;
}

bool UtcWatchManager::getUtcTime(const UtcWatchHandle& handle, std::int64_t& seconds)
{
    if (!handle) {
        VRLOG_ERROR("**CLOCK** Invalid watch handle! Returning current local time.");
        seconds = wallSeconds();
        return false;
    }
    refresh();
    std::lock_guard<std::mutex> lock(mutex_);
    if (watches_.count(handle) == 0)
        handle->setOffset(offset_);
    seconds = handle->utcTime();
    if (!utcValid_)
        VRLOG_ERROR("**CLOCK** Failed to retrieve UTC time (at least once). Invalid UTC time returned! -> {} @ offset: "
                    "{} for {}",
                    seconds, offset_, handle->name());
    return utcValid_;
}

bool UtcWatchManager::getUtcTimeString(const UtcWatchHandle& handle, std::string& text)
{
    if (!handle) {
        VRLOG_ERROR("**CLOCK** Invalid watch handle! Returning current local time.");
        text = isoUtcText(wallSeconds());
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    text = isoUtcText(handle->utcTime());
    return utcValid_;
}

bool UtcWatchManager::currentUtcString(const char* name, std::string& text)
{
    refresh();
    std::lock_guard<std::mutex> lock(mutex_);
    UtcWatch watch(name, offset_, clock_);
    text = isoUtcText(watch.utcTime());
    return utcValid_;
}

int UtcWatchManager::offset() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return offset_;
}

bool UtcWatchManager::utcValid() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return utcValid_;
}

} // namespace Corvanta::Common
