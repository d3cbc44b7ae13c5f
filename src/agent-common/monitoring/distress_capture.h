#pragma once
// The one way modules report a distress (a coded problem the server should
// learn about). The capture never disturbs the caller: whatever fails inside
// it is logged as "FIX ME! Failed to capture distress message!" and dropped.
//
// Captures go to the installed IDistressSink: the process-wide distress
// monitor in the programs, a recording double in tests.

#include <memory>
#include <string>

namespace Corvanta::Common {

class IDistressSink {
public:
    virtual ~IDistressSink() = default;
    virtual void captureDistress(int level, const std::string& file, unsigned line, const std::string& code,
                                 const std::string& message, bool stackTrace, bool quietRepeats) = 0;
};

// Replaces the sink (nullptr restores the default route, the distress monitor
// when the program has one, otherwise a warning log line).
void setDistressSink(std::shared_ptr<IDistressSink> sink);
std::shared_ptr<IDistressSink> distressSink();
// Installed once by the distress monitor so that captures reach it by default.
void setDefaultDistressSink(std::shared_ptr<IDistressSink> (*factory)());

// Guarded capture: never throws.
void captureDistressGuarded(int level, const char* file, unsigned line, const std::string& code,
                            const std::string& message, bool stackTrace = false) noexcept;

} // namespace Corvanta::Common

// Crash-report levels of a capture (the crash reporter's scale).
enum VrDistressLevel : int {
    VR_DISTRESS_DEBUG = -1,
    VR_DISTRESS_INFO = 0,
    VR_DISTRESS_WARNING = 1,
    VR_DISTRESS_ERROR = 2,
    VR_DISTRESS_FATAL = 3
};

#define VR_CAPTURE_DISTRESS(level, code, message)                                                                      \
    ::Corvanta::Common::captureDistressGuarded((level), __FILE__, __LINE__, (code), (message))
