#pragma once
// Distress sink double: records every capture; install it with ScopedDistress.

#include "agent-common/monitoring/distress_capture.h"

#include <mutex>
#include <string>
#include <vector>

namespace Corvanta::Test {

struct CapturedDistress {
    int level;
    std::string file;
    unsigned line;
    std::string code;
    std::string message;
};

class RecordingDistress : public Common::IDistressSink {
public:
    void captureDistress(int level, const std::string& file, unsigned line, const std::string& code,
                         const std::string& message, bool, bool) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        captures_.push_back({level, file, line, code, message});
    }
    std::vector<CapturedDistress> captures() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return captures_;
    }
    std::vector<std::string> codes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& c : captures_)
            out.push_back(c.code);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedDistress> captures_;
};

class ScopedDistress {
public:
    ScopedDistress() : sink_(std::make_shared<RecordingDistress>()) { Common::setDistressSink(sink_); }
    ~ScopedDistress() { Common::setDistressSink(nullptr); }
    RecordingDistress& operator*() { return *sink_; }
    RecordingDistress* operator->() { return sink_.get(); }

private:
    std::shared_ptr<RecordingDistress> sink_;
};

} // namespace Corvanta::Test
