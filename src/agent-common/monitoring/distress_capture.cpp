#include "agent-common/monitoring/distress_capture.h"

#include "logging/vr_log.h"

#include <mutex>

namespace Corvanta::Common {

// The process-wide distress monitor as a sink (distressmonitor.cpp). Naming it
// here links the monitor into every program that captures, so a capture
// reaches it without any set-up.
std::shared_ptr<IDistressSink> distressMonitorSink();

namespace {
std::mutex g_mutex;
std::shared_ptr<IDistressSink> g_sink;
std::shared_ptr<IDistressSink> (*g_defaultFactory)() = &distressMonitorSink;
} // namespace

void setDistressSink(std::shared_ptr<IDistressSink> sink)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

void setDefaultDistressSink(std::shared_ptr<IDistressSink> (*factory)())
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_defaultFactory = factory;
}

std::shared_ptr<IDistressSink> distressSink()
{
    std::shared_ptr<IDistressSink> (*factory)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_sink)
            return g_sink;
        factory = g_defaultFactory;
    }
    return factory ? factory() : nullptr;
}

void captureDistressGuarded(int level, const char* file, unsigned line, const std::string& code,
                            const std::string& message, bool stackTrace) noexcept
{
    try {
        auto sink = distressSink();
        if (sink)
            sink->captureDistress(level, file ? file : "", line, code, message, stackTrace, false);
        else
            vrlog::log(VR_SEV_WARNING, file, line, "Distress [{}] not reported (no monitor): {}", code, message);
    } catch (...) {
        vrlog::log(VR_SEV_FATAL, __FILE__, __LINE__, "FIX ME! Failed to capture distress message!");
    }
}

} // namespace Corvanta::Common
