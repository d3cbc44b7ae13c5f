#pragma once
// An installation in a temporary root for the updater's in-process tests
// (settings store included), and a small loopback HTTP server that answers
// every request with the next queued status and body.

#include "base/root_paths.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace PatcherTest {

class Installation {
public:
    Installation()
    {
        Corvanta::Test::makeDirs(programs);
        Corvanta::Test::makeDirs(data);
    }
    std::string program(const std::string& name) const { return programs + "/" + name; }

    Corvanta::Test::ScopedSettings settings;
    const std::string root = Corvanta::Common::installDir();
    const std::string programs = Corvanta::Common::programFilesDir();
    const std::string data = Corvanta::Common::programDataDir();
};

inline int modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

class LoopbackHttp {
public:
    LoopbackHttp();
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    // Queued answers are used in order; the last one then repeats.
    void answer(int status, const std::string& body);
    std::string url(const std::string& path) const;
    // Request heads received, in order.
    std::vector<std::string> requests() const;

private:
    struct Answer {
        int status;
        std::string body;
    };
    void serve();
    Answer next();

    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
    std::size_t nextAnswer_ = 0;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace PatcherTest
