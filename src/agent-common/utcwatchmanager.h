#pragma once
// Server-corrected time. The machine's clock may be wrong; where the agent
// needs a time that agrees with the management server it asks the server for
// its clock once, keeps the difference as an offset in whole seconds, and
// applies it to watches. A watch holds one moment (its stop watch's start) and
// reports it in server time.
//
// The server is asked again when no offset was obtained yet, and when the
// machine's wall clock was moved by more than 59 seconds. After a failed
// request it is asked at most once a minute. The request runs without the
// manager's lock, so callers never wait behind another caller's round trip:
// while one request is out, the others answer from the offset they have.

#include "agent-common/interfaces/i_time_change_notifier.h"
#include "agent-common/stopwatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Corvanta::Common {

namespace Interfaces {
class IInternetAccess;
}

class UtcWatch {
public:
    // Holds the moment of its construction; the name becomes "<name>:<id>".
    UtcWatch(const char* name, int offset, std::shared_ptr<Clock> clock = Clock::shared());
    void setOffset(int offset);
    // The watch now holds the present moment.
    void restart();
    // The held moment in server time (seconds since 1970), corrected for wall
    // clock changes since it was taken.
    std::int64_t utcTime();
    std::string name() const;
    int offset() const;
    std::uint64_t id() const { return id_; }

private:
    const std::uint64_t id_;
    mutable std::mutex mutex_;
    std::string name_;
    std::int32_t offset_;
    StopWatch stopWatch_;
};

using UtcWatchHandle = std::shared_ptr<UtcWatch>;

class UtcWatchManager : public Interfaces::ITimeChangeNotifier {
public:
    // The process-wide manager, created on first use and never destroyed.
    static UtcWatchManager& instance();

    // Programs use instance(); tests make their own on a manual clock.
    explicit UtcWatchManager(std::shared_ptr<Clock> clock = Clock::shared());
    void subscribe(const char* key, const std::function<void()>& callback) override;
    ~UtcWatchManager() override;
    UtcWatchManager(const UtcWatchManager&) = delete;
    UtcWatchManager& operator=(const UtcWatchManager&) = delete;

    // Installs the server clock source and asks it for the time.
    void setClockSource(std::shared_ptr<Interfaces::IInternetAccess> source);

    // A watch registered with the manager: it gets every new offset.
    UtcWatchHandle createWatch(const char* name);
    void removeWatch(const UtcWatchHandle& handle);
    // Moves the watch to the present moment; true when a server offset is known.
    bool setUtcTime(const UtcWatchHandle& handle);
    // The watch's moment in server time; true when a server offset is known
    // (otherwise the machine's own time is given).
    bool getUtcTime(const UtcWatchHandle& handle, std::int64_t& seconds);
    // ISO UTC text of the watch's moment, without asking the server.
    bool getUtcTimeString(const UtcWatchHandle& handle, std::string& text);
    // ISO UTC text of the present moment in server time.
    bool currentUtcString(const char* name, std::string& text);

    // Server time minus machine time, in seconds.
    int offset() const;
    bool utcValid() const;

    // Server answer ("clock"): a JSON object with "utc" in milliseconds, or
    // the number alone. Gives whole server seconds (halves rounded up).
    static bool parseClockBody(const std::string& body, std::int64_t& serverSeconds);

private:
    void refresh();
    std::int64_t wallSeconds() const;

    const std::shared_ptr<Clock> clock_;
    std::shared_ptr<Interfaces::IInternetAccess> clockSource_;
    mutable std::mutex mutex_;
    std::int32_t offset_ = 0;
    bool utcValid_ = false;
    std::set<UtcWatchHandle, std::owner_less<UtcWatchHandle>> watches_;
    std::map<std::string, std::function<void()>> subscribers_;
    StopWatch changeWatch_;
    // A clock change that still waits for a successful request.
    bool changePending_ = false;
    bool requestInFlight_ = false;
    bool failedBefore_ = false;
    Clock::SteadyTime lastFailure_{};
};

} // namespace Corvanta::Common
