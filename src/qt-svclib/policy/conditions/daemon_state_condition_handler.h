#pragma once
// Conditions on system services: running, stopped, exists, does not exist,
// disabled. The handler runs no command: it reads the service list that the
// monitoring worker publishes as the data set "linuxDaemon".

#include "qt-svclib/policy/conditions/program_state_condition_handler.h"

#include <QJsonArray>

#include <functional>
#include <map>
#include <set>

namespace Corvanta::Conditions {

struct DaemonInfo {
    std::set<std::wstring> disabled;
    std::set<std::wstring> existing;
    std::set<std::wstring> running;
};

class DaemonStateConditionHandler : public ProgramStateConditionHandler {
public:
    // The rows of a monitoring data set; empty while none is known.
    using DatasetRows = std::function<QJsonArray(const QString& name)>;

    explicit DaemonStateConditionHandler(DatasetRows rows);

    void EvaluateMaintenanceMode() override {}
    void CheckAndGenerateMetOneIfNeeded(time_point now, const ConditionPtr& condition,
                                        ConditionMetList& conditionsMet) override;
    bool ShouldTriggerConditionMet(const ConditionMetPtr& met) override;
    QJsonObject GenerateJobContent(time_point now, const ConditionPtr& condition, const ConditionMetPtr& met) override;
    bool CheckStateExists(const ConditionPtr& condition) override;
    bool IsHandledConditionType(const std::string& conditionUid) const override;
    QString ProgramNameKey() const override { return QStringLiteral("daemon_name"); }

    static QString GetDaemonDataspecName(const AgentLib::Condition& condition);
    DaemonInfo GetDaemonInfo(const QString& dataspecName) const;
    void NotifyConditionEvaluationTickEnded(time_point tickTime) override;

    // A daemon absent from the data set this long is forgotten: an
    // uninstalled service does not stay "stopped" for ever.
    static constexpr std::int64_t SEEN_FORGET_NS = 86400LL * 1000000000LL;
    const std::map<std::wstring, time_point>& seen() const { return m_seenDaemons; }

private:
    // The service list of the tick at `now`: read (and the seen times
    // updated) once per tick for every condition of the kind, not once per
    // condition.
    const DaemonInfo& tickInfo(time_point now, const QString& dataspecName);

    DatasetRows rows_;
    std::map<QString, DaemonInfo> m_tickInfos;
    time_point m_tickInfoTime = 0;
    std::set<std::wstring> m_disabledDaemons;
    // Name -> when it was last listed.
    std::map<std::wstring, time_point> m_seenDaemons;
};

} // namespace Corvanta::Conditions
