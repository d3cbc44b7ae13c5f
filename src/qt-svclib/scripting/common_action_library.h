#pragma once
// The two built-in maintenance actions of action sets: one opens an
// AUTOMATION maintenance window for the job, the other cancels every window
// that exists when the action starts. The scripting worker runs them in
// place of a script for their action identifiers.
//
// Both complete the action's output (success or failure with its message)
// and return true: the outcome travels in the output.

#include <memory>

class IMaintenanceWindows;

namespace Corvanta::AgentLib::Core {
struct ActionOutput;
}
namespace Corvanta::AgentLib::Scripting {
class Action;
}

namespace Corvanta::Scripting {

// "durationInSeconds" (empty or "null": open-ended; a leading decimal number
// of 32 bits: seconds from now; other text: open-ended, logged) and
// "options" (an object of "alerts", "notificationChannels", "notifications"
// booleans) give the window; its uid is the output's job uid. Fails when
// there is no maintenance worker, "options" is missing, the duration does not
// fit 32 bits or the store refuses the window.
bool startMaintenanceMode(const AgentLib::Scripting::Action& action, AgentLib::Core::ActionOutput& output,
                          const std::shared_ptr<IMaintenanceWindows>& worker);
// Cancels every window created up to the output's start; fails only without
// a maintenance worker.
bool disableMaintenanceMode(const AgentLib::Scripting::Action& action, AgentLib::Core::ActionOutput& output,
                            const std::shared_ptr<IMaintenanceWindows>& worker);

} // namespace Corvanta::Scripting
