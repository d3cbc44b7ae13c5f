#pragma once
// The switch that turns crash reporting on, for callers that need nothing
// else of the distress monitor (the login handling, the service core).

namespace Corvanta::Common {

// Switches crash reporting of the process-wide distress monitor on for good;
// the next capture, breadcrumb or identity update sets it up.
void enableCrashReporting();

} // namespace Corvanta::Common
