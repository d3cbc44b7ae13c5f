#include "logging/tracer.h"

#include "logging/vr_logger.h"

#include <atomic>
#include <fmt/format.h>

namespace Corvanta::Common::Monitoring {
namespace {
std::atomic<unsigned long long> g_counter{0};
}

Tracer::Tracer(std::string file, int line, const std::string& location, std::string tag)
    : file_(std::move(file)), line_(line), tag_(std::move(tag)), number_(++g_counter)
{
    marker_ = tag_.empty() ? fmt::format("[{}:{}]", location, number_) : fmt::format("[{}:{}:{}]", tag_, location, number_);
    // Each byte widened to one wide character, as the marker is plain ASCII
    // in practice.
    for (unsigned char c : marker_)
        wideMarker_.push_back(static_cast<wchar_t>(c));
}

} // namespace Corvanta::Common::Monitoring

Corvanta::Common::Monitoring::Tracer makeTracer(const std::string& file, int line, const std::string& tag)
{
    return Corvanta::Common::Monitoring::Tracer(file, line, formatFileLine(file, static_cast<unsigned>(line)), tag);
}
