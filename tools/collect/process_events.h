#pragma once
// Counts the processes a program and its descendants start, seen from
// outside: the kernel's process events (the netlink process connector,
// root only). Threads are not processes and are not counted. A program's
// tree is followed from the moment it is watched; the descendants it has
// then are found in /proc. Used by the collection bench and the tests that
// check the agent starts no process.

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <sys/types.h>

namespace Corvanta::Tools {

class ProcessEvents {
public:
    ProcessEvents();
    ~ProcessEvents();
    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;

    // False when the kernel refused the subscription (not root, or no
    // process connector).
    bool available() const { return socket_ >= 0; }
    // Follows `pid`'s tree from now on.
    void watch(pid_t pid);
    // Processes started in the tree since the last reset.
    long started() const { return started_.load(); }
    void reset() { started_.store(0); }
    // The kernel dropped events: the count is too low.
    bool lost() const { return lost_.load(); }

private:
    bool subscribe(bool on);
    void read();

    int socket_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<long> started_{0};
    std::atomic<bool> lost_{false};
    std::mutex mutex_;
    std::set<pid_t> tree_;
};

} // namespace Corvanta::Tools
