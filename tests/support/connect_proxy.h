#pragma once
// Loopback stand-ins for proxy tests, all on 127.0.0.1 with ports the kernel
// picks:
//
//   ConnectProxy proxy;                    // an HTTP CONNECT proxy
//   LoopbackListener server;               // a server that accepts connections
//   const quint16 down = closedLoopbackPort();  // a port nobody listens on
//
// The proxy answers "CONNECT host:port" by connecting to the target and
// relaying bytes both ways ("200 Connection established"), "502" when the
// target refuses, "403" for any target that is not loopback, and "407" when
// credentials are required and missing or wrong. In stall mode it reads the
// request and never answers, until it is destroyed.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Corvanta::Test {

class ConnectProxy {
public:
    enum class Mode { Tunnel, Stall };

    explicit ConnectProxy(Mode mode = Mode::Tunnel);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Basic credentials the proxy insists on (before the first connection).
    void requireCredentials(const std::string& user, const std::string& password);
    // While set, every CONNECT is answered "502" (the proxy cannot reach
    // anything).
    void setRefusing(bool refusing) { refusing_.store(refusing); }

    // Targets of the CONNECT requests received, in order ("host:port").
    std::vector<std::string> targets() const;
    // The decoded "user:password" of the last Basic Proxy-Authorization seen.
    std::string lastCredentials() const;

private:
    void acceptLoop();
    void serve(int client);

    Mode mode_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::string expectedCredentials_;
    std::atomic<bool> refusing_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::string lastCredentials_;
    std::vector<std::thread> connections_;
    std::thread acceptThread_;
};

// Listens on loopback; the kernel completes connections without accept().
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port that refuses connections (bound once, then released).
std::uint16_t closedLoopbackPort();

} // namespace Corvanta::Test
