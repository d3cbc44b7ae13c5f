#pragma once
// What the evaluation pass of the alerting worker reads outside the worker:
// the monitoring worker's snapshots and live queries, the custom-fields test,
// the OS patch list, the machine's pending-reboot state and the logged-on
// users' idle times. Each is a replaceable function so that tests drive the
// pass with fixtures; the defaults ask the worker's needs and the machine.
//
// Also the working state of one pass, shared by the translation units that
// hold the condition kinds (alerting_evaluation.cpp,
// alerting_performance_kinds.cpp, alerting_other_kinds.cpp).

#include "qt-svclib/workers/alerting/alerting_checks.h"
#include "qt-svclib/workers/alerting/alerting_worker.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class IConditionEvaluationHost;
namespace Corvanta::AgentLib {
class Condition;
}

namespace Corvanta::Alerting {

// The monitoring worker as the pass sees it (copies taken under its lock).
class IMonitoringInputs {
public:
    virtual ~IMonitoringInputs() = default;
    virtual QJsonObject lastDocument() = 0;
    virtual QJsonObject lastPerformanceDocument() = 0;
    virtual QJsonObject dataSemanticMap() = 0;
    virtual QJsonArray runningProcesses() = 0;
    // The data of one data set of a snapshot: rows, one object, or null.
    virtual QJsonValue findDataspecRows(const QJsonObject& document, const QString& dataset,
                                        const QString& filter) = 0;
    // Live collections, run in the caller's thread.
    virtual QJsonObject collectDataspec(const QString& dataset, int value) = 0;
    virtual QJsonObject collectTopProcesses(const QString& selector, int count) = 0;
    // The package names of the latest inventory scan; nothing before one.
    virtual std::optional<std::vector<std::string>> installedSoftwareNames() { return std::nullopt; }
};

struct EvaluationSources {
    // The monitoring worker; null when none runs. Default: its need.
    std::function<std::shared_ptr<IMonitoringInputs>()> monitoring;
    // The custom-fields worker's test of a condition's parameters; nothing
    // when no custom-fields worker runs. Default: "WORKER_CUSTOMFIELDS".
    std::function<std::optional<bool>(const QJsonObject& parameters)> customFields;
    // The OS patch worker's records; nothing when it does not run or OS patch
    // management is off. Default: "WORKER_OSPATCHING".
    PatchListSource osPatches;
    // Utils::isRebootPending.
    std::function<bool()> rebootPending;
    // Utils::rebootRequiredFlagExists: the flag's status-change time in
    // seconds since the epoch when the flag file exists.
    std::function<bool(qint64& statusChangeTime)> rebootFlag;
    // Utils::getUsersIdleTime: user name -> idle seconds of each logged-on user.
    std::function<QMap<QString, int>()> usersIdleTime;
    // What script and state sub-conditions of compound conditions reach;
    // by default the alerting worker itself when it serves them.
    std::function<IConditionEvaluationHost*()> compoundHost;
};

} // namespace Corvanta::Alerting

// One pass's copies of the configuration and the monitoring inputs.
struct AlertingWorker::EvaluationPass {
    QJsonObject config; // the "config" member, written back at the end
    std::shared_ptr<Corvanta::Alerting::IMonitoringInputs> monitoring; // never null during the pass
    QJsonObject lastDocument;
    QJsonObject performanceDocument;
    QJsonObject semanticMap;
    QJsonArray runningProcesses;

    // Looked up once per pass and shared by every condition that needs them
    // (thousands of conditions must not mean thousands of process listings):
    // the top-process text per selector ("cpu", "mem"), the live process
    // rows per data set, the inventory's package names.
    std::map<QString, QString> topProcesses;
    std::map<QString, QJsonArray> liveProcesses;
    std::optional<std::shared_ptr<const std::optional<std::vector<std::string>>>> softwareNames;

    // The data-set filter texts of the data semantic map.
    QString perfDataFilter(const QString& dataset) const;
    QString infoDataFilter(const QString& dataset) const;
    // The data of one data set of lastDocument or performanceDocument (by
    // the monitoring worker's lookup, once per pass for each data set and
    // filter).
    QJsonValue rows(const QJsonObject& document, const QString& dataset, const QString& filter) const;

private:
    mutable std::map<std::tuple<const QJsonObject*, QString, QString>, QJsonValue> m_rows;
};

// One entry under evaluation: its working copy and the pass's verdict.
struct AlertingWorker::EvaluationEntry {
    EvaluationPass& pass;
    QString key;
    QJsonObject entry;
    bool met = false;
    QString dataset;

    // The working copy replaces the entry in the pass's configuration.
    void store() { pass.config.insert(key, entry); }
    QJsonObject parameters() const { return entry.value(QStringLiteral("parameters")).toObject(); }
    std::string conditionName() const
    {
        return entry.value(QStringLiteral("conditionName")).toString().toStdString();
    }
    // "resetIfNotPresentSeconds" as a whole number (0 when absent or not one).
    std::int64_t resetIfNotPresentSeconds() const;
};

namespace Corvanta::Alerting {

// A JSON number that is a whole number, as an integer held within +-limit
// (seconds unless said otherwise); `fallback` otherwise.
std::int64_t wholeNumber(const QJsonValue& value, std::int64_t fallback = 0,
                         std::int64_t limit = AgentLib::ConditionFigures::MaxSeconds);
// A row field as text: strings as they are, anything else empty.
QString fieldText(const QJsonObject& row, const char* field);
// The first row of a data set's data (an array's first element, or the one
// object); empty when there is none.
QJsonObject firstRow(const QJsonValue& data);
// The rows of a data set's data (one object counts as one row).
QJsonArray rowsOf(const QJsonValue& data);
// The policy condition of an entry; null (and an error line) when the
// factory cannot build it.
std::shared_ptr<AgentLib::Condition> buildCondition(const QString& key, const QJsonObject& entry);

} // namespace Corvanta::Alerting
