#pragma once
// The status of a managed job as a state object: one shared instance per
// state, made on first request, and the rule that decides which state may
// follow which. State objects hold no data.
//
// Types: 0 START_REQUESTED, 1 STARTED, 2 IN_PROCESS, 3 CANCEL_REQUESTED,
// 4 CANCELLED, 5 COMPLETED, 6 TRIGGERED, 7 RESET, 8 INVALID. TRIGGERED and
// RESET have states of their own, so a job read with either status is
// written back with it; they are never the target of a move and refuse
// every move out of them.

#include <cstdint>
#include <memory>
#include <string>

namespace Corvanta::AgentLib::Core {

class ManagedJob;

using JobStateType = std::int32_t;

class JobState {
public:
    virtual ~JobState() = default;
    virtual void onEnter() const = 0;
    // Moves `job` to `target` when the rule allows it (true); a stay returns
    // true and changes nothing; a refusal logs an error and returns false.
    virtual bool transitionTo(ManagedJob& job, JobStateType target) const = 0;
    virtual void onExit() const = 0;
    virtual JobStateType type() const = 0;
};

using JobStatePtr = std::shared_ptr<const JobState>;

#define CORVANTA_JOB_STATE(Name)                                                                                       \
    class Name final : public JobState {                                                                               \
    public:                                                                                                            \
        void onEnter() const override;                                                                                 \
        bool transitionTo(ManagedJob& job, JobStateType target) const override;                                        \
        void onExit() const override;                                                                                  \
        JobStateType type() const override;                                                                            \
    }

CORVANTA_JOB_STATE(JobStateStartRequested);
CORVANTA_JOB_STATE(JobStateStarted);
CORVANTA_JOB_STATE(JobStateInProcess);
CORVANTA_JOB_STATE(JobStateCancelRequested);
CORVANTA_JOB_STATE(JobStateCancelled);
CORVANTA_JOB_STATE(JobStateCompleted);
CORVANTA_JOB_STATE(JobStateTriggered);
CORVANTA_JOB_STATE(JobStateReset);
CORVANTA_JOB_STATE(JobStateInvalid);

#undef CORVANTA_JOB_STATE

// The name of a type; "Invalid JostateEnum value passed in" outside 0..8.
std::string stateTypeName(JobStateType type);
std::string stateName(const JobState& state);
// The type named exactly so; 8 for any other text.
JobStateType stateTypeFromName(const std::string& name);
// The shared instance of a type; types outside 0..7 give the invalid state.
JobStatePtr stateInstance(JobStateType type);

} // namespace Corvanta::AgentLib::Core
