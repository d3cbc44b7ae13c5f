#include "qt-svclib/policy/conditions/process_state_condition_handler.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/stopwatch.h"
#include "agent-common/translations/localized_message.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <QDebug>

#include <regex>
#include <unistd.h>

namespace Corvanta::Conditions {

namespace {

enum State : int { STARTED = 1, STOPPED = 2, EXIST = 3, NOTEXIST = 4 };

bool matches(const std::string& name, const std::wstring& pattern)
{
    return CommonUtils::wildcardMatchW(CommonUtils::widen(name), pattern);
}

const Program* firstMatching(const ProcessList& processes, const std::wstring& pattern)
{
    for (const Program& p : processes) {
        if (matches(p.first, pattern))
            return &p;
    }
    return nullptr;
}

std::string trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos)
        return std::string();
    const auto end = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(begin, end - begin + 1);
}

} // namespace

ProcessStateConditionHandler::ProcessStateConditionHandler() : refreshWatch(std::make_unique<Common::StopWatch>())
{
    processLister = [this] {
        const bool expired = refreshWatch->hasElapsedSeconds(10);
        if (!expired && !currentProcesses.empty())
            return currentProcesses;
        ProcessList fresh;
        if (!GetRunningProcesses(fresh)) {
            // An unknown listing: keep what was known, so that nothing is
            // reported as started, stopped or missing because ps failed.
            return currentProcesses;
        }
        if (expired)
            previousProcesses = currentProcesses;
        else
            previousProcesses.clear();
        currentProcesses = std::move(fresh);
        if (previousProcesses.empty())
            previousProcesses = currentProcesses;
        refreshWatch->restart();
        return currentProcesses;
    };
}

ProcessStateConditionHandler::~ProcessStateConditionHandler() = default;

ProcessList ProcessStateConditionHandler::processes() { return processLister(); }

bool ProcessStateConditionHandler::IsHandledConditionType(const std::string& conditionUid) const
{
    return AgentLib::sameTypeUid(conditionUid, "69a87e2e-9115-4a83-bad2-3d10cbd03dee") ||
           AgentLib::sameTypeUid(conditionUid, "9b62b476-38d0-45d5-8572-55a31091b392") ||
           AgentLib::sameTypeUid(conditionUid, "44ee32f7-403a-4583-a821-6ab0c9453cdd");
}

ProcessList ProcessStateConditionHandler::ParseProcesses(const std::string& output, int agentPid, int psPid)
{
    static const std::regex line(R"(^\s*(\d+)\s+(\d+)\s+(.+)$)", std::regex::ECMAScript);
    ProcessList result;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string text = trim(output.substr(start, end - start));
        start = end + 1;
        std::smatch m;
        if (text.empty() || !std::regex_match(text, m, line))
            continue;
        int pid = 0;
        int ppid = 0;
        try {
            pid = std::stoi(m[1].str());
            ppid = std::stoi(m[2].str());
        } catch (const std::exception&) {
            continue;
        }
        if (ppid == agentPid || (psPid != 0 && pid == psPid))
            continue;
        std::string name = m[3].str();
        name = name.substr(0, name.find(' '));
        const auto slash = name.find_last_of("/\\");
        if (slash != std::string::npos)
            name = name.substr(slash + 1);
        result.emplace_back(name, pid);
    }
    result.sort([](const Program& a, const Program& b) { return a.second < b.second; });
    return result;
}

bool ProcessStateConditionHandler::GetRunningProcesses(ProcessList& processes)
{
    static const int agentPid = static_cast<int>(::getpid());
    qint64 psPid = 0;
    bool failed = false;
    const QByteArray output = Utils::runCommand("ps", {"-eo", "pid,ppid,command", "--no-header"}, 5000, &psPid,
                                                true, &failed);
    if (failed) {
        VRLOG_ERROR("process listing failed; process conditions keep the previous listing");
        return false;
    }
    ProcessList parsed = ParseProcesses(output.toStdString(), agentPid, static_cast<int>(psPid));
    if (parsed.empty()) {
        VRLOG_DEBUG("runningProcesses empty");
        return false;
    }
    VRLOG_DEBUG("runningProcesses size: {}", parsed.size());
    processes = std::move(parsed);
    return true;
}

ProcessList ProcessStateConditionHandler::GetStartedProcesses(const ProcessList& current) const
{
    ProcessList result;
    auto prev = previousProcesses.begin();
    for (const Program& p : current) {
        while (prev != previousProcesses.end() && prev->second < p.second)
            ++prev;
        if (prev == previousProcesses.end() || prev->second != p.second)
            result.push_back(p);
    }
    return result;
}

ProcessList ProcessStateConditionHandler::GetStoppedProcesses(const ProcessList& current) const
{
    ProcessList result;
    auto now = current.begin();
    for (const Program& p : previousProcesses) {
        while (now != current.end() && now->second < p.second)
            ++now;
        if (now == current.end() || now->second != p.second)
            result.push_back(p);
    }
    return result;
}

void ProcessStateConditionHandler::CheckAndAddExistingStartedStoppedCondition(ConditionMetList& conditionsMet,
                                                                              time_point now,
                                                                              const ConditionPtr& condition,
                                                                              bool& handled)
{
    handled = false;
    if (FindConditionMet(durationConditionsMet, condition, std::wstring()) == durationConditionsMet.end() ||
        FindConditionMet(conditionsMet, condition, std::wstring()) != conditionsMet.end())
        return;
    const AgentLib::StateChangeCondition* state = GetStateChangeCondition(*condition);
    if (!state) {
        VRLOG_ERROR("Condition could not be cast to non null DaemonStateChangeCondition");
        return;
    }
    if (state->duration == 0)
        return;
    const ProcessList list = processes();
    if (list.empty())
        return;
    for (const std::wstring& pattern : state->names) {
        if (FindConditionMet(durationConditionsMet, condition, pattern) == durationConditionsMet.end())
            continue;
        handled = true;
        const std::string utf8 = CommonUtils::toUtf8(pattern);
        const Program* found = firstMatching(list, pattern);
        if (found && state->state == STARTED) {
            qDebug() << "Started Duration Check Condition Met. Will now check duration. "
                     << QString::fromStdWString(pattern);
            CheckDurationAndAddConditionMet(conditionsMet, now, condition, *found);
        } else if (found) {
            RemoveDurationConditionMet(condition, utf8);
        } else if (state->state == STOPPED) {
            qDebug() << "Stopped Duration Check Condition Met. Will now check duration. "
                     << QString::fromStdWString(pattern);
            CheckDurationAndAddConditionMet(conditionsMet, now, condition, Program(utf8, 0));
        } else {
            RemoveDurationConditionMet(condition, utf8);
        }
    }
}

void ProcessStateConditionHandler::CheckAndGenerateMetOneIfNeeded(time_point now, const ConditionPtr& condition,
                                                                  ConditionMetList& conditionsMet)
{
    if (!condition || !IsHandledConditionType(condition->m_data.conditionUid))
        return;
    const ProcessList list = processes();
    if (list.empty())
        return; // no usable listing yet: nothing is known, nothing is met
    const AgentLib::StateChangeCondition* state = GetStateChangeCondition(*condition);
    if (!state) {
        VRLOG_ERROR("Condition could not be cast to non null DaemonStateChangeCondition");
        return;
    }
    if (state->state == EXIST || state->state == NOTEXIST) {
        for (const std::wstring& pattern : state->names) {
            const auto listed = FindConditionMet(conditionsMet, condition, pattern);
            if (listed != conditionsMet.end() && (*listed)->triggered)
                continue;
            const std::string utf8 = CommonUtils::toUtf8(pattern);
            const Program* found = firstMatching(list, pattern);
            if (found) {
                if (state->state == EXIST)
                    CheckDurationAndAddConditionMet(conditionsMet, now, condition, *found);
                else
                    RemoveDurationConditionMet(condition, utf8);
            } else if (state->state == NOTEXIST) {
                CheckDurationAndAddConditionMet(conditionsMet, now, condition, Program(utf8, 0));
            } else {
                RemoveDurationConditionMet(condition, utf8);
            }
        }
        return;
    }

    bool handled = false;
    CheckAndAddExistingStartedStoppedCondition(conditionsMet, now, condition, handled);
    if (handled)
        return;
    const auto listed = FindConditionMet(conditionsMet, condition, std::wstring());
    if (listed != conditionsMet.end() && (*listed)->triggered)
        return;
    const bool started = state->state == STARTED;
    const ProcessList changes = started ? GetStartedProcesses(list) : GetStoppedProcesses(list);

    for (auto r = reportedProcesses.begin(); r != reportedProcesses.end(); ++r) {
        bool found = false;
        for (const Program& c : changes) {
            if (CommonUtils::wildcardMatchW(CommonUtils::widen(r->first), CommonUtils::widen(c.first))) {
                found = true;
                break;
            }
        }
        if ((found && started) || (!found && state->state == STOPPED)) {
            VRLOG_DEBUG("Removing Process {} from aux list", r->first);
            const Program gone = *r;
            reportedProcesses.remove(gone);
            break;
        }
    }

    for (const Program& c : changes) {
        bool matched = false;
        for (const std::wstring& pattern : state->names) {
            if (matches(c.first, pattern)) {
                matched = true;
                break;
            }
        }
        if (matched) {
            reportedProcesses.push_back(c);
            qDebug() << "STATE_CHANGE_CONDITION MET" << QString::fromStdString(c.first);
            CheckDurationAndAddConditionMet(conditionsMet, now, condition, c);
            break;
        }
        RemoveDurationConditionMet(condition, c.first);
    }
}

bool ProcessStateConditionHandler::CheckStateExists(const ConditionPtr& condition)
{
    if (!condition || !IsHandledConditionType(condition->m_data.conditionUid))
        return false;
    const ProcessList list = processes();
    if (list.empty())
        return false; // no usable listing: the state is not known to hold
    const AgentLib::StateChangeCondition* state = GetStateChangeCondition(*condition);
    if (!state) {
        VRLOG_DEBUG("Invalid state_changed ptr");
        return false;
    }
    VRLOG_DEBUG("Checking state exists or not exist");
    std::size_t count = 0;
    for (const std::wstring& pattern : state->names) {
        const bool running = firstMatching(list, pattern) != nullptr;
        if (running && (state->state == STARTED || state->state == EXIST))
            ++count;
        if (!running && (state->state == STOPPED || state->state == NOTEXIST))
            ++count;
    }
    if (condition->m_data.matchAll())
        return count == state->names.size();
    return count > 0;
}

QJsonObject ProcessStateConditionHandler::GenerateJobContent(time_point now, const ConditionPtr& condition,
                                                             const ConditionMetPtr& met)
{
    QJsonObject job = CreateTriggeredJob(now, condition, met);
    const AgentLib::StateChangeCondition* state = GetStateChangeCondition(*condition);
    if (!state) {
        VRLOG_ERROR("Condition could not be cast to non null DaemonStateChangeCondition");
        return job;
    }
    const char* stateText = state->state == STARTED    ? "STARTED"
                            : state->state == STOPPED  ? "STOPPED"
                            : state->state == EXIST    ? "EXIST"
                            : state->state == NOTEXIST ? "NOTEXIST"
                                                       : "UNKNOWN";
    const std::string name = CommonUtils::toUtf8(met->programName);
    LocalizedMessage message;
    if (state->state == EXIST || state->state == NOTEXIST) {
        job["message"] = QStringLiteral("Process: '%1' %2").arg(QString::fromStdString(name), stateText);
        message.key = "agent_cond_proc_exists";
        message.addParam("process_name", name);
        message.addParam("process_state", state->state == EXIST ? "exists" : "does not exist");
    } else {
        job["message"] = QStringLiteral("Process: '%1' is %2").arg(QString::fromStdString(name), stateText);
        message.key = "agent_cond_proc_status";
        message.addParam("process_name", name);
        message.addParam("process_state", stateText);
    }
    job["content"] = "";
    job["resultContent"] = QJsonObject{{"errorMessage", ""}};
    QJsonObject data;
    writeLocalizedMessage(message, data);
    job["data"] = data;
    return job;
}

void ProcessStateConditionHandler::EvaluateMaintenanceMode()
{
    VRLOG_DEBUG("Entered: {}", "EvaluateMaintenanceMode");
    previousProcesses.clear();
    currentProcesses.clear();
}

} // namespace Corvanta::Conditions
