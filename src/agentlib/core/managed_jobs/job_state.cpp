#include "agentlib/core/managed_jobs/job_state.h"

#include "agent-common/job_states.h"
#include "agentlib/core/managed_jobs/managed_job.h"
#include "logging/vr_log.h"

namespace Corvanta::AgentLib::Core {

namespace {

enum : JobStateType {
    StartRequested = 0,
    Started = 1,
    InProcess = 2,
    CancelRequested = 3,
    Cancelled = 4,
    Completed = 5,
    Triggered = 6,
    Reset = 7,
    Invalid = 8,
};

// What each state does with a target: S stay, M move, R refuse.
// Targets 0..8; any other target is refused.
constexpr const char* kRules[9] = {
    "SMRMMMRRR", // START_REQUESTED
    "RSMMMMRRR", // STARTED
    "RRSMMMRRR", // IN_PROCESS
    "RRRSMRRRR", // CANCEL_REQUESTED
    "RRRRSRRRR", // CANCELLED
    "RRRRRSRRR", // COMPLETED
    "RRRRRRRRR", // TRIGGERED
    "RRRRRRRRR", // RESET
    "MMMMMMRRR", // INVALID
};

// The refusal lines (the name in them is the one the log has always used).
constexpr const char* kRefusals[9] = {
    "Invalid Transition Job ID {} from START_REQUSTED To {} ",
    "Invalid Transition Job ID {} from STARTED To {} ",
    "Invalid Transition Job ID {} from INPROCESS To {} ",
    "Invalid Transition Job ID {} from CANCEL_REQUESTED To {} ",
    "Invalid Transition Job ID {} from CANCELLED To {} ",
    "Invalid Transition Job ID {} from COMPLETED To {}",
    "Invalid Transition Job ID {} from TRIGGERED To {} ",
    "Invalid Transition Job ID {} from RESET To {} ",
    "Invalid Transition Job ID {} from INVALID To {} ",
};

constexpr const char* kLogNames[9] = {"START_REQUESTED", "STARTED", "INPROCESS", "CANCEL_REQUESTED", "CANCELLED",
                                      "COMPLETED",       "TRIGGERED", "RESET",   "INVALID"};

// Info for the states a job passes rarely; debug (verbose only) for the rest.
constexpr bool kInfoLines[9] = {true, true, false, false, false, false, true, true, true};

bool apply(JobStateType from, ManagedJob& job, JobStateType target)
{
    const char rule = target >= 0 && target <= 8 ? kRules[from][target] : 'R';
    if (rule == 'S')
        return true;
    if (rule == 'M') {
        job.setState(stateInstance(target));
        return true;
    }
    VRLOG_ERROR(kRefusals[from], job.getUid(), stateTypeName(target));
    return false;
}

void line(JobStateType state, const char* verb)
{
    if (kInfoLines[state])
        VRLOG_INFO("{} job {}", verb, kLogNames[state]);
    else
        VRLOG_DEBUG("{} job {}", verb, kLogNames[state]);
}

template <typename T>
JobStatePtr shared()
{
    static const JobStatePtr instance = std::make_shared<const T>();
    return instance;
}

} // namespace

#define CORVANTA_JOB_STATE_IMPL(Name, Type)                                                                            \
    void Name::onEnter() const { line(Type, "Entering"); }                                                             \
    bool Name::transitionTo(ManagedJob& job, JobStateType target) const { return apply(Type, job, target); }           \
    void Name::onExit() const { line(Type, "Exiting"); }                                                               \
    JobStateType Name::type() const { return Type; }

CORVANTA_JOB_STATE_IMPL(JobStateStartRequested, StartRequested)
CORVANTA_JOB_STATE_IMPL(JobStateStarted, Started)
CORVANTA_JOB_STATE_IMPL(JobStateInProcess, InProcess)
CORVANTA_JOB_STATE_IMPL(JobStateCancelRequested, CancelRequested)
CORVANTA_JOB_STATE_IMPL(JobStateCancelled, Cancelled)
CORVANTA_JOB_STATE_IMPL(JobStateCompleted, Completed)
CORVANTA_JOB_STATE_IMPL(JobStateTriggered, Triggered)
CORVANTA_JOB_STATE_IMPL(JobStateReset, Reset)
CORVANTA_JOB_STATE_IMPL(JobStateInvalid, Invalid)

#undef CORVANTA_JOB_STATE_IMPL

std::string stateTypeName(JobStateType type) { return Common::jobStateName(type); }

std::string stateName(const JobState& state) { return stateTypeName(state.type()); }

JobStateType stateTypeFromName(const std::string& name) { return Common::jobStateFromName(name); }

JobStatePtr stateInstance(JobStateType type)
{
    switch (type) {
    case StartRequested:
        return shared<JobStateStartRequested>();
    case Started:
        return shared<JobStateStarted>();
    case InProcess:
        return shared<JobStateInProcess>();
    case CancelRequested:
        return shared<JobStateCancelRequested>();
    case Cancelled:
        return shared<JobStateCancelled>();
    case Completed:
        return shared<JobStateCompleted>();
    case Triggered:
        return shared<JobStateTriggered>();
    case Reset:
        return shared<JobStateReset>();
    default:
        return shared<JobStateInvalid>();
    }
}

} // namespace Corvanta::AgentLib::Core
