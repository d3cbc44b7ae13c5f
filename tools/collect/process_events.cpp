#include "process_events.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Corvanta::Tools {

namespace {

// The parent of every process now running (from /proc/<pid>/stat).
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (command) state ppid ...": the command may hold anything.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent)
            out[static_cast<pid_t>(std::stol(name))] = parent;
    }
    return out;
}

} // namespace

ProcessEvents::ProcessEvents()
{
    socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (socket_ < 0)
        return;
    const int buffer = 8 * 1024 * 1024;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !subscribe(true)) {
        ::close(socket_);
        socket_ = -1;
        return;
    }
    reader_ = std::thread([this] { read(); });
}

ProcessEvents::~ProcessEvents()
{
    if (socket_ < 0)
        return;
    subscribe(false);
    stop_ = true; // seen within the reader's poll interval
    if (reader_.joinable())
        reader_.join();
    ::close(socket_);
}

void ProcessEvents::watch(pid_t pid)
{
    const std::map<pid_t, pid_t> all = parents();
    std::lock_guard<std::mutex> lock(mutex_);
    tree_.insert(pid);
    // The descendants it already has, down the generations.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [child, parent] : all)
            if (tree_.count(parent) != 0 && tree_.insert(child).second)
                grew = true;
    }
}

bool ProcessEvents::subscribe(bool on)
{
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(std::uint32_t))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(std::uint32_t));
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<std::uint32_t>(::getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(std::uint32_t);
    const std::uint32_t operation = on ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE;
    std::memcpy(message->data, &operation, sizeof operation);
    return ::send(socket_, request, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
}

void ProcessEvents::read()
{
    alignas(nlmsghdr) char buffer[16384];
    while (!stop_) {
        pollfd ready{socket_, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0)
            continue;
        const ssize_t received = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received <= 0) {
            if (received < 0 && errno == ENOBUFS)
                lost_ = true;
            if (received < 0 && errno != EINTR && errno != ENOBUFS && errno != EAGAIN)
                return;
            continue;
        }
        int remaining = static_cast<int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            const auto* event = reinterpret_cast<const proc_event*>(message->data);
            std::lock_guard<std::mutex> lock(mutex_);
            if (event->what == proc_event::PROC_EVENT_FORK) {
                const auto& fork = event->event_data.fork;
                // A thread shares its parent's group: no process.
                if (fork.child_pid == fork.child_tgid && tree_.count(fork.parent_tgid) != 0) {
                    tree_.insert(fork.child_tgid);
                    ++started_;
                }
            } else if (event->what == proc_event::PROC_EVENT_EXIT) {
                const auto& exit = event->event_data.exit;
                if (exit.process_pid == exit.process_tgid)
                    tree_.erase(exit.process_tgid);
            }
        }
    }
}

} // namespace Corvanta::Tools
