#include "patcher_test_env.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PatcherTest {

LoopbackHttp::LoopbackHttp()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listenFd_, 16);
    socklen_t length = sizeof(address);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0)
        stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttp::~LoopbackHttp()
{
    if (stopPipe_[1] >= 0)
        (void)::write(stopPipe_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void LoopbackHttp::answer(int status, const std::string& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back({status, body});
}

std::string LoopbackHttp::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttp::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

LoopbackHttp::Answer LoopbackHttp::next()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (answers_.empty())
        return {500, "no answer queued"};
    const Answer a = answers_[std::min(nextAnswer_, answers_.size() - 1)];
    ++nextAnswer_;
    return a;
}

void LoopbackHttp::serve()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
            return;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(client, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(head);
        }
        const Answer a = next();
        const std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\nContent-Length: " +
                                  std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
        (void)::write(client, reply.data(), reply.size());
        ::close(client);
    }
}

} // namespace PatcherTest
