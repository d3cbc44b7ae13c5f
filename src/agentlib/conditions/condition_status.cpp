#include "agentlib/conditions/condition_status.h"

#include "agent-common/commonutils_text.h"
#include "agentlib/core/action_output.h"
#include "agentlib/core/job.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/scripting/action.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "logging/vr_log.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Corvanta::AgentLib::AsyncConditionScripts {

const char* state_name(std::int64_t state)
{
    switch (state) {
    case EVALUATION_FAILURE:
        return "EVALUATION_FAILURE";
    case TRIGGERED:
        return "TRIGGERED";
    case NOT_TRIGGERED:
        return "NOT_TRIGGERED";
    case TERMINATED:
        return "TERMINATED";
    default:
        return "UNKNOWN";
    }
}

namespace {

bool waitsForRemediation(const Condition& condition)
{
    const auto& set = condition.m_data.actionSet;
    return set && !set->actions.empty();
}

bool isClosedLoop(const Condition& condition) { return condition.m_resetSettings.resetIfNotPresentSeconds != 0; }

} // namespace

std::shared_ptr<condition_status> condition_status::create(std::shared_ptr<Condition> condition,
                                                           executor_ptr executor)
{
    auto status = std::make_shared<condition_status>(passkey{}, std::move(condition), std::move(executor));
    status->configure_handlers();
    return status;
}

condition_status::condition_status(passkey, std::shared_ptr<Condition> cond, executor_ptr exec)
    : condition(std::move(cond)), executor(std::move(exec))
{
    for (auto& counter : results)
        counter = 0;
    if (!condition || !sameTypeUid(condition->m_data.conditionUid, SCRIPT_STATUS_CONDITION_UID))
        throw std::runtime_error(
            "AsyncConditionScripts::condition_status needs condition of type SCRIPT_STATUS_CONDITION");
    if (!condition->m_ScriptResultCondition || !condition->m_ScriptResultCondition->info)
        throw std::runtime_error("AsyncConditionScripts::condition_status needs parameters of SCRIPT_STATUS_CONDITION");
    if (!executor)
        throw std::runtime_error("AsyncConditionScripts::condition_status needs script_executor");
    action = ScriptResultCondition::buildAction(*condition);
}

std::string condition_status::features() const
{
    std::string text = " becomes dormant at fatal error (script not found or can't run);";
    text += waitsForRemediation(*condition)
                ? " once triggered suspends evaluation until remediation completed (ACTIONSET is not empty);"
                : " does not wait for remediation action (ACTIONSET is empty);";
    if (isClosedLoop(*condition)) {
        text += " is closed-loop condition(";
        text += " does not wait for reset, evaluation continuies;";
        text += " at reset, enforce NOT_TRIGGERED;";
    } else {
        text += " is not-closed-loop condition(";
        text += " once triggered suspends evaluation until reset;";
        text += " at reset, when MATCH, becomes TRIGGERED and starts remediation action;";
    }
    text += ");";
    return text;
}

void condition_status::configure_handlers()
{
    const bool closedLoop = isClosedLoop(*condition);
    const bool remediation = waitsForRemediation(*condition);
    const std::weak_ptr<condition_status> weak = weak_from_this();
    const std::string configUid = condition->m_data.configUid();

    const auto suspendUntilRemediation = [weak](const std::string& label) {
        if (const auto self = weak.lock()) {
            self->m_wait_remediation = true;
            VRLOG_DEBUG("suspend evaluation script until remediation actionset is complete {}", label);
        }
    };
    const auto suspendUntilReset = [weak](const std::string& label) {
        if (const auto self = weak.lock()) {
            self->m_wait_reset = true;
            VRLOG_DEBUG("suspend evaluation script until reset {}", label);
        }
    };

    if (closedLoop && !remediation)
        on_triggered = [](const std::string&) {};
    else if (closedLoop)
        on_triggered = suspendUntilRemediation;
    else if (!remediation)
        on_triggered = suspendUntilReset;
    else
        on_triggered = [suspendUntilReset, suspendUntilRemediation](const std::string& label) {
            suspendUntilReset(label);
            suspendUntilRemediation(label);
        };

    if (remediation) {
        remediation_handler = std::make_shared<std::function<void(const Core::Job&)>>([weak](const Core::Job& job) {
            const auto self = weak.lock();
            if (!self)
                return;
            VRLOG_DEBUG("resume evaluation script after remediation completed Job {}, status {}, result {}, "
                        "ACTIONSET sourceUid {}, condition {}",
                        job.getUid(), job.getStatus(), job.getResult(), job.sourceUid,
                        self->condition->m_data.configUid());
            self->m_wait_remediation = false;
        });
    } else {
        remediation_handler.reset();
    }

    if (closedLoop) {
        reset_handler = std::make_shared<std::function<void(const Core::Job&)>>([weak](const Core::Job& job) {
            const auto self = weak.lock();
            if (!self)
                return;
            VRLOG_DEBUG("resume evaluation script after reset Job {}, status {}, sourceUid {}, condition {}",
                        job.getUid(), job.getStatus(), job.sourceUid, self->condition->m_data.configUid());
            self->state = NOT_TRIGGERED;
            self->m_force_not_triggered = true;
        });
    } else {
        reset_handler =
            std::make_shared<std::function<void(const Core::Job&)>>([weak, configUid](const Core::Job& job) {
                const auto self = weak.lock();
                if (!self)
                    return;
                VRLOG_DEBUG("resume evaluation script after reset Job {}, status {}, sourceUid {}, condition {}",
                            job.getUid(), job.getStatus(), job.sourceUid, configUid);
                self->m_wait_reset = false;
                self->state = NOT_TRIGGERED;
                self->m_force_not_triggered = true;
            });
    }
    VRLOG_DEBUG("condition features: {} {}", features(), configUid);
}

const char* condition_status::on_result(condition_state newState, const OutputPtr& output)
{
    const char* text = "";
    switch (newState) {
    case TRIGGERED:
        output->message.key = "agent_cond_script_result";
        output->message.addParam("condition_status", "triggered");
        text = "not_matched->matched, triggered";
        break;
    case NOT_TRIGGERED:
        output->message.key = "agent_cond_script_result";
        output->message.addParam("condition_status", "released (no longer triggered)");
        text = "matched->not_matched, reset";
        break;
    case EVALUATION_FAILURE:
        output->message.key = "agent_cond_script_error2";
        text = "error notification matched";
        break;
    default:
        return "";
    }
    ++results[newState];
    auto& queue = m_actionOutput[newState];
    if (queue.size() < MAX_QUEUED_OUTPUTS)
        queue.push_back(output);
    VRLOG_DEBUG("m_actionOutput[{}]={}", static_cast<int>(newState), queue.size());
    return text;
}

std::string condition_status::key(const Scripting::Action* action, const Condition& condition)
{
    std::string scriptText;
    if (action && !action->script.scriptId.empty() && !action->script.scriptUid.empty())
        scriptText = action->script.code;
    const auto& info = condition.m_ScriptResultCondition && condition.m_ScriptResultCondition->info
                           ? condition.m_ScriptResultCondition->info
                           : nullptr;
    const std::string op = info ? info->notificationErrorCode.condition : std::string("NONE");
    const std::int32_t code = info ? info->notificationErrorCode.code : 0;
    std::string text = fmt::format(
        "{}@{}@{}@{}@{}", condition.m_data.conditionUid, condition.m_data.configUid(),
        CommonUtils::toBase64(reinterpret_cast<const unsigned char*>(scriptText.data()),
                              static_cast<unsigned>(scriptText.size())),
        op, code);
    for (char& c : text) {
        if (c == ' ')
            c = '_';
    }
    return text;
}

void condition_status::record(condition_state newState, const OutputPtr& output, const std::string& label,
                              const std::string& fragment, const char*& text)
{
    if (newState == TRIGGERED)
        on_triggered(label);
    const auto& data = condition->m_data;
    const auto& info = *condition->m_ScriptResultCondition->info;
    output->outputMsg = fmt::format("result code {} is {} {} and pattern match to \"{}\"", output->exitCode,
                                    info.resultCode.condition, info.resultCode.code, fragment);
    output->message.addParam("conditionConfigUid", data.configUid());
    output->message.addParam("condition_name", data.displayName.empty() ? data.conditionName : data.displayName);
    std::string scriptName = "?" "?(no action)";
    if (action)
        scriptName = !action->script.scriptId.empty() && !action->script.scriptUid.empty() ? action->script.name
                                                                                           : "?" "?(no script)";
    output->message.addParam("script_name", scriptName);
    output->message.addParam("action_name", output->actionName);
    output->message.addParam("rc", fmt::format("{}", output->exitCode));
    output->message.addParam("output_message", fragment);
    output->remediationHandler = remediation_handler;
    output->resetHandler = reset_handler;
    std::lock_guard<std::mutex> lock(mutex);
    text = on_result(newState, output);
}

const char* condition_status::evaluate(const OutputPtr& output, int& lastResult, const std::string& label,
                                       std::string& fragment)
{
    const std::int64_t before = state.load();
    std::int64_t after = before;
    // A failure is recorded at every failing evaluation; a state that merely
    // stays EVALUATION_FAILURE on a good run is not a new failure.
    bool failing = false;
    bool expected = true;
    if (m_force_evaluation_failure.compare_exchange_strong(expected, false)) {
        VRLOG_DEBUG("force EVALUATION_FAILURE {}", label);
        after = EVALUATION_FAILURE;
        failing = true;
    } else {
        const int r = ScriptResultCondition::matches(*condition->m_ScriptResultCondition->info, *output, fragment);
        if (r == MATCH_ERROR_NOTIFICATION) {
            after = EVALUATION_FAILURE;
            failing = true;
        } else if (r == MATCHED) {
            ++m_matched;
            if (lastResult == NOT_MATCHED)
                after = TRIGGERED;
            lastResult = MATCHED;
        } else {
            if (lastResult == MATCHED)
                after = NOT_TRIGGERED;
            lastResult = NOT_MATCHED;
        }
    }
    if (after == before && !failing)
        return nullptr;
    state = after;
    switch (after) {
    case TRIGGERED:
        VRLOG_DEBUG("matched, status TRIGGERED {}", label);
        break;
    case NOT_TRIGGERED:
        VRLOG_DEBUG("not matched, status NOT_TRIGGERED {}", label);
        break;
    default:
        VRLOG_DEBUG("matched to script error notification, status EVALUATION_FAILURE {}", label);
        break;
    }
    const char* text = nullptr;
    record(static_cast<condition_state>(after), output, label, fragment, text);
    return text;
}

const char* const condition_status::MissingScriptText =
    "Error retrieving script from server. Will attempt to run the script at the next expected interval.";

void condition_status::record_missing_script(const OutputPtr& output, const std::string& label)
{
    const auto& data = condition->m_data;
    const std::string scriptName = action && !action->script.name.empty() ? action->script.name
                                                                          : std::string("unknown script name");
    VRLOG_ERROR("the server has no script {} for condition {}: evaluation failure {}",
                action ? action->script.scriptId : std::string(), data.configUid(), label);
    state = EVALUATION_FAILURE;
    output->outputMsg = MissingScriptText;
    output->message.addParam("conditionConfigUid", data.configUid());
    output->message.addParam("condition_name", data.displayName.empty() ? data.conditionName : data.displayName);
    output->message.addParam("script_name", scriptName);
    output->message.addParam("output_message", MissingScriptText);
    std::lock_guard<std::mutex> lock(mutex);
    on_result(EVALUATION_FAILURE, output);
    // The key of a script that could not be retrieved, not of an error the
    // script itself reported.
    output->message.key = "agent_cond_script_error";
}

std::array<std::vector<condition_status::OutputPtr>, 4> condition_status::take_outputs()
{
    std::array<std::vector<OutputPtr>, 4> taken;
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < taken.size(); ++i)
        taken[i].swap(m_actionOutput[i]);
    return taken;
}

} // namespace Corvanta::AgentLib::AsyncConditionScripts
