// The evaluation pass: which entries are evaluated this tick, which kind
// evaluates each, and the closing step that moves an entry through its
// closed-loop states (idle, START, END, RESET) by its time stamps.

#include "qt-svclib/workers/alerting/alerting_evaluation.h"

#include "agent-common/json_document.h"
#include "agent-common/worker_keys.h"
#include "agentlib/policy/conditions/create_condition.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/policy/conditions/compoundconditions/i_condition_evaluation_host.h"
#include "qt-svclib/services/i_custom_field_conditions.h"
#include "qt-svclib/services/i_monitoring_data.h"
#include "qt-svclib/services/i_os_patch_history.h"

#include <QJsonDocument>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using Corvanta::Alerting::EvaluationSources;
using Corvanta::Alerting::IMonitoringInputs;

namespace {

// The monitoring worker's service behind the pass's interface.
class MonitoringWorkerInputs final : public IMonitoringInputs {
public:
    explicit MonitoringWorkerInputs(std::shared_ptr<IMonitoringData> worker) : m_worker(std::move(worker)) {}
    QJsonObject lastDocument() override { return m_worker->getLastDocument(); }
    QJsonObject lastPerformanceDocument() override { return m_worker->getLastPerformanceDocument(); }
    QJsonObject dataSemanticMap() override { return m_worker->getDataSemanticMap(); }
    QJsonArray runningProcesses() override { return m_worker->getRunningProcesses(); }
    QJsonValue findDataspecRows(const QJsonObject& document, const QString& dataset, const QString& filter) override
    {
        return m_worker->findDataspecRows(document, dataset, filter);
    }
    QJsonObject collectDataspec(const QString& dataset, int value) override
    {
        return m_worker->collectDataspec(dataset, value);
    }
    QJsonObject collectTopProcesses(const QString& selector, int count) override
    {
        return m_worker->collectTopProcesses(selector, count);
    }
    std::optional<std::vector<std::string>> installedSoftwareNames() override
    {
        return m_worker->installedSoftwareNames();
    }

private:
    std::shared_ptr<IMonitoringData> m_worker;
};

// No monitoring worker: no data, so every kind that needs data finds none.
class NoMonitoringInputs final : public IMonitoringInputs {
public:
    QJsonObject lastDocument() override { return {}; }
    QJsonObject lastPerformanceDocument() override { return {}; }
    QJsonObject dataSemanticMap() override { return {}; }
    QJsonArray runningProcesses() override { return {}; }
    QJsonValue findDataspecRows(const QJsonObject&, const QString&, const QString&) override { return {}; }
    QJsonObject collectDataspec(const QString&, int) override { return {}; }
    QJsonObject collectTopProcesses(const QString&, int) override { return {}; }
};

// State-change conditions belong to the condition handlers.
const char* const StateChangeUids[] = {"347443f1-c019-423c-8ab0-2f8ece3908d6", "13025ce9-4fc4-4fb7-a1c3-bfd0aac19068",
                                       "43149a01-8f9f-4ffe-a652-12328002ef15", "69a87e2e-9115-4a83-bad2-3d10cbd03dee",
                                       "9b62b476-38d0-45d5-8572-55a31091b392", "44ee32f7-403a-4583-a821-6ab0c9453cdd"};
const char* const ProcessUids[] = {"65ecba5d-ff7b-4ccc-b810-4e32391b7c7d", "1c535cc5-1230-4858-9da4-42e34e3a6962",
                                   "76d7f827-9643-4a99-9e21-f5009c577e93", "30884d1c-78b7-44bd-a14c-8defd354247c",
                                   "ea1676b4-2715-4c30-99fb-bbd1ce177b51", "ca16b363-8ffa-46a5-b228-c5a5532aa7d7"};
const char* const DiskUids[] = {"c4bd0a28-7b1e-4260-8bfc-c22f231923a0", "1045af6c-c6b8-4049-bbf4-5a92e422ca6d",
                                "273994ef-3f44-4be5-b21d-239d0f3cd889", "ccb1d38c-3ae0-45f7-b98c-6baacb24225e"};

template <std::size_t N>
bool isOneOf(const QString& uid, const char* const (&uids)[N])
{
    for (const char* u : uids)
        if (uid == QLatin1String(u))
            return true;
    return false;
}

qint64 tickMs(const QDateTime& t) { return t.toMSecsSinceEpoch(); }

} // namespace

namespace Corvanta::Alerting {

std::int64_t wholeNumber(const QJsonValue& value, std::int64_t fallback, std::int64_t limit)
{
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d))
        return fallback;
    return AgentLib::ConditionFigures::clamp(d, limit);
}

QString fieldText(const QJsonObject& row, const char* field)
{
    const QJsonValue v = row.value(QLatin1String(field));
    return v.isString() ? v.toString() : QString();
}

QJsonObject firstRow(const QJsonValue& data)
{
    if (data.isArray())
        return data.toArray().isEmpty() ? QJsonObject() : data.toArray().first().toObject();
    return data.toObject();
}

QJsonArray rowsOf(const QJsonValue& data)
{
    if (data.isArray())
        return data.toArray();
    if (data.isObject() && !data.toObject().isEmpty())
        return QJsonArray{data};
    return {};
}

std::shared_ptr<AgentLib::Condition> buildCondition(const QString& key, const QJsonObject& entry)
{
    try {
        const nlohmann::json document =
            Corvanta::Common::parseJson(QJsonDocument(entry).toJson(QJsonDocument::Compact).toStdString());
        return AgentLib::PolicySettings::createCondition(key.toStdString(), document);
    } catch (const std::exception& error) {
        VRLOG_ERROR("Condition {} cannot be built: {}", key.toStdString(), error.what());
        return nullptr;
    }
}

} // namespace Corvanta::Alerting

// ---- the pass's working state ----------------------------------------------

QString AlertingWorker::EvaluationPass::perfDataFilter(const QString& dataset) const
{
    return semanticMap.value(QStringLiteral("datasets")).toObject().value(dataset).toObject()
        .value(QStringLiteral("perfDataFilter")).toString();
}

QString AlertingWorker::EvaluationPass::infoDataFilter(const QString& dataset) const
{
    return semanticMap.value(QStringLiteral("datasets")).toObject().value(dataset).toObject()
        .value(QStringLiteral("infoDataFilter")).toString();
}

QJsonValue AlertingWorker::EvaluationPass::rows(const QJsonObject& document, const QString& dataset,
                                                const QString& filter) const
{
    // Only the pass's own documents are remembered (their addresses stay for the pass).
    if (&document != &lastDocument && &document != &performanceDocument)
        return monitoring->findDataspecRows(document, dataset, filter);
    const auto key = std::make_tuple(&document, dataset, filter);
    const auto seen = m_rows.find(key);
    if (seen != m_rows.end())
        return seen->second;
    QJsonValue found = monitoring->findDataspecRows(document, dataset, filter);
    m_rows.emplace(key, found);
    return found;
}

std::int64_t AlertingWorker::EvaluationEntry::resetIfNotPresentSeconds() const
{
    return Corvanta::Alerting::wholeNumber(entry.value(QStringLiteral("resetIfNotPresentSeconds")));
}

// ---- sources ------------------------------------------------------------------

void AlertingWorker::setEvaluationSources(const EvaluationSources& sources)
{
    EvaluationSources merged = evaluationSources();
    if (sources.monitoring)
        merged.monitoring = sources.monitoring;
    if (sources.customFields)
        merged.customFields = sources.customFields;
    if (sources.osPatches)
        merged.osPatches = sources.osPatches;
    if (sources.rebootPending)
        merged.rebootPending = sources.rebootPending;
    if (sources.rebootFlag)
        merged.rebootFlag = sources.rebootFlag;
    if (sources.usersIdleTime)
        merged.usersIdleTime = sources.usersIdleTime;
    if (sources.compoundHost)
        merged.compoundHost = sources.compoundHost;
    m_evaluationSources = std::make_shared<EvaluationSources>(std::move(merged));
}

const EvaluationSources& AlertingWorker::evaluationSources()
{
    if (m_evaluationSources)
        return *m_evaluationSources;
    auto sources = std::make_shared<EvaluationSources>();
    const Needs needs = m_needs;
    sources->monitoring = [needs]() -> std::shared_ptr<IMonitoringInputs> {
        const auto worker = needs.monitoring.get();
        if (!worker)
            return nullptr;
        return std::make_shared<MonitoringWorkerInputs>(worker);
    };
    sources->customFields = [needs](const QJsonObject& parameters) -> std::optional<bool> {
        const auto worker = needs.customFields.get();
        if (!worker)
            return std::nullopt;
        return worker->matchConditionParameters(parameters);
    };
    sources->osPatches = [needs]() -> std::optional<std::vector<Corvanta::Alerting::PatchRecord>> {
        const auto worker = needs.osPatches.get();
        if (!worker || !worker->osPatchManagementEnabled())
            return std::nullopt;
        std::vector<Corvanta::Alerting::PatchRecord> records;
        for (const auto& r : worker->patchRecords())
            records.push_back({r.name, r.status, r.timeUtc});
        return records;
    };
    sources->rebootPending = [] { return Utils::isRebootPending(); };
    sources->rebootFlag = [](qint64& time) { return Utils::rebootRequiredFlagExists(time); };
    sources->usersIdleTime = [] {
        QMap<QString, int> users;
        Utils::getUsersIdleTime(users);
        return users;
    };
    sources->compoundHost = [this] { return dynamic_cast<IConditionEvaluationHost*>(this); };
    m_evaluationSources = std::move(sources);
    return *m_evaluationSources;
}

// ---- gates --------------------------------------------------------------------

bool AlertingWorker::isTriggerUptimeDelayed(const QJsonObject& entry)
{
    if (!entry.contains(QStringLiteral("triggerUptimeSeconds")))
        return false;
    const auto& sources = evaluationSources();
    const auto monitoring = sources.monitoring ? sources.monitoring() : nullptr;
    if (!monitoring)
        return true;
    const QJsonObject os =
        monitoring->findDataspecRows(monitoring->lastDocument(), QStringLiteral("os"), QString()).toObject();
    if (os.isEmpty())
        return true;
    const QDateTime lastBoot = Utils::dateTimeFromJson(os.value(QStringLiteral("lastBootTime")), true);
    const std::int64_t seconds = Corvanta::Alerting::wholeNumber(entry.value(QStringLiteral("triggerUptimeSeconds")));
    const std::string name = entry.value(QStringLiteral("conditionName")).toString().toStdString();
    const std::string uid = entry.value(QStringLiteral("conditionUid")).toString().toStdString();
    if (!lastBoot.isValid()) {
        // Without a boot time the delay cannot be known to have passed.
        VRLOG_INFO("Trigger uptime delay of {} minutes for condition {} {}, last boot time unknown, will evaluate "
                   "later",
                   seconds / 60, name, uid);
        return true;
    }
    const QDateTime evaluateAt = lastBoot.addSecs(seconds);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(m_options.clock->nowMs(), Qt::UTC);
    const std::string when = evaluateAt.toString(Qt::TextDate).toStdString();
    if (now < evaluateAt) {
        VRLOG_INFO("Trigger uptime delay of {} minutes for condition {} {}, will evaluate at {}", seconds / 60, name,
                   uid, when);
        return true;
    }
    VRLOG_INFO("Trigger uptime delay of {} minutes for condition {} {}, has passed at {}", seconds / 60, name, uid,
               when);
    return false;
}

bool AlertingWorker::isAgentUptimeDelayed(const QJsonObject& entry)
{
    const QJsonValue parametersValue = entry.value(QStringLiteral("parameters"));
    if (!parametersValue.isObject() || !parametersValue.toObject().contains(QStringLiteral("alertingDelay")))
        return false;
    const qint64 uptime = m_startTime.msecsTo(QDateTime::fromMSecsSinceEpoch(m_options.clock->nowMs(), Qt::UTC)) / 60000;
    const std::int64_t delay = Corvanta::Alerting::wholeNumber(
        parametersValue.toObject().value(QStringLiteral("alertingDelay")), 0,
        Corvanta::AgentLib::ConditionFigures::MaxMinutes);
    if (delay != 0 && uptime < delay) {
        VRLOG_INFO("Agent uptime delay of {} minutes for condition {} {}, minutes remaining {}", delay,
                   entry.value(QStringLiteral("conditionName")).toString().toStdString(),
                   entry.value(QStringLiteral("conditionUid")).toString().toStdString(), delay - uptime);
        return true;
    }
    return false;
}

bool AlertingWorker::isScheduleDue(const QString& key, const QJsonObject& entry)
{
    return m_conditionSchedules.isDue(key, entry, m_options.clock->now());
}

void AlertingWorker::scheduleNextRun(const QString& key, const QJsonObject& entry)
{
    m_conditionSchedules.scheduleNextRun(key, entry, m_options.clock->now());
}

// ---- the pass -----------------------------------------------------------------

void AlertingWorker::runEvaluationPassNow()
{
    m_tickTime = QDateTime::fromMSecsSinceEpoch(m_options.clock->nowMs(), Qt::UTC);
    m_tickTimePoint = m_options.clock->now();
    checkConditionsConfigForJobs();
}

void AlertingWorker::checkConditionsConfigForJobs()
{
    EvaluationPass pass;
    pass.config = m_policy.entries;
    const auto& sources = evaluationSources();
    pass.monitoring = sources.monitoring ? sources.monitoring() : nullptr;
    if (!pass.monitoring)
        pass.monitoring = std::make_shared<NoMonitoringInputs>();
    pass.lastDocument = pass.monitoring->lastDocument();
    pass.performanceDocument = pass.monitoring->lastPerformanceDocument();
    pass.semanticMap = pass.monitoring->dataSemanticMap();
    pass.runningProcesses = pass.monitoring->runningProcesses();

    const QStringList keys = pass.config.keys(); // ascending
    for (const QString& key : keys) {
        const QJsonObject stored = pass.config.value(key).toObject();
        if (!stored.value(QStringLiteral("enabled")).toBool() || isRejectedCondition(key))
            continue;
        // One condition's failure must not cost the others their evaluation:
        // the failing entry stays as it was stored.
        try {
            if (isTriggerUptimeDelayed(stored) || isAgentUptimeDelayed(stored))
                continue;
            if (!isScheduleDue(key, stored))
                continue;
            EvaluationEntry e{pass, key, stored};
            if (evaluateConditionKind(e))
                closeEvaluatedEntry(e);
        } catch (const std::exception& error) {
            VRLOG_ERROR("Condition {} could not be evaluated, left as stored: {}", key.toStdString(), error.what());
            pass.config.insert(key, stored);
        } catch (...) {
            VRLOG_ERROR("Condition {} could not be evaluated, left as stored: unknown error", key.toStdString());
            pass.config.insert(key, stored);
        }
    }
    storePolicyEntries(pass.config);
}

bool AlertingWorker::evaluateConditionKind(EvaluationEntry& e)
{
    const QString uid = e.entry.value(QStringLiteral("conditionUid")).toString();
    if (isOneOf(uid, StateChangeUids))
        return false; // the condition handlers' business: no closing, no schedule step
    if (uid == QLatin1String("61147e9c-c5bd-4f3a-ac98-b5ecfc9ab579"))
        return evaluateCpuCondition(e);
    if (uid == QLatin1String("223bbcc1-83d4-48a0-8ae5-546573b61fea"))
        return evaluateMemoryCondition(e);
    if (isOneOf(uid, ProcessUids))
        return evaluateProcessCondition(e);
    if (uid == QLatin1String("80f60ef4-4918-4d1a-80ef-64a3b5bc263b"))
        return evaluateNetworkCondition(e);
    if (isOneOf(uid, DiskUids))
        return evaluateDiskCondition(e);
    if (uid == QLatin1String("2633d2a1-49c5-4a82-bfce-30d626bf9bb3"))
        return evaluateCompoundCondition(e);
    if (uid == QLatin1String("7f19f7b2-b2ff-42fb-8a8a-7e0c1fb67ff1"))
        return evaluateUptimeCondition(e);
    if (uid == QLatin1String("e1994b02-886b-466f-9f42-180809c66b63"))
        return evaluateFileVaultCondition(e);
    if (uid == QLatin1String("36bcfc38-519d-4efb-9995-35cf4848f268"))
        return evaluateCustomFieldsCondition(e);
    if (uid == QLatin1String("2bf6e786-ac1b-441b-9bc1-867a0288107f"))
        return evaluateLastPatchCondition(e);
    if (uid == QLatin1String("6a626396-d869-43d9-b813-e21422f6bbea"))
        return evaluateBatteryCondition(e);
    if (uid == QLatin1String("0ef5238c-0bb5-4bb9-9656-fbc467c70d47"))
        return evaluatePendingRebootCondition(e);
    // Not evaluated here: closes as not met.
    return true;
}

void AlertingWorker::closeEvaluatedEntry(EvaluationEntry& e)
{
    static const QString Start = QStringLiteral("start_ts");
    static const QString End = QStringLiteral("end_ts");
    static const QString Reset = QStringLiteral("reset_ts");
    QJsonObject& entry = e.entry;
    scheduleNextRun(e.key, entry);
    const QJsonValue now = Utils::dateTimeToJson(m_tickTime, false, true);

    if (e.met) {
        if (entry.contains(Start) && !entry.contains(End)) {
            e.store();
            return;
        }
        VRLOG_DEBUG("Closed Loop Condition reset to START state for: {}, NOT contains start_ts = {}, contains end_ts = "
                    "{}",
                    e.conditionName(), !entry.contains(Start), entry.contains(End));
        entry.insert(Start, now);
        entry.remove(End);
        e.store();
        return;
    }

    if (!entry.contains(Start) && !entry.contains(Reset))
        return;
    const bool present = entry.contains(QStringLiteral("resetIfNotPresentSeconds"));
    const std::int64_t r = e.resetIfNotPresentSeconds();
    const bool resetAllowed = present && r != 0;
    if (r >= 1) {
        QDateTime end = entry.contains(End) ? Utils::dateTimeFromJson(entry.value(End), true) : QDateTime();
        if (!end.isValid()) {
            // Absent, or unreadable: the wait starts now.
            entry.insert(End, now);
            e.store();
            end = m_tickTime;
        }
        VRLOG_DEBUG("Closed Loop Condition in END state for: {}", e.conditionName());
        const std::int64_t elapsed = tickMs(m_tickTime) - end.toMSecsSinceEpoch();
        const std::int64_t limit =
            r > std::numeric_limits<std::int64_t>::max() / 1000 ? std::numeric_limits<std::int64_t>::max() : r * 1000;
        VRLOG_DEBUG("resetIfNotPresentSeconds: checking not present ({} ms) and threshold ({} ms)", elapsed, limit);
        if (elapsed < limit && limit != 1000) {
            VRLOG_DEBUG("Closed Loop Condition in postpone RESET : {}", e.conditionName());
            return;
        }
        entry.remove(End);
        e.store();
    }
    if (!resetAllowed)
        return;
    VRLOG_DEBUG("Closed Loop Condition in RESET state for: {}", e.conditionName());
    entry.insert(Reset, now);
    entry.remove(Start);
    entry.remove(QStringLiteral("triggerInfo"));
    e.store();
}
