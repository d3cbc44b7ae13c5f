// Condition kinds of the evaluation pass that are not plain performance
// thresholds: system uptime, FileVault, custom fields, last patch, battery,
// pending reboot and compound conditions.

#include "qt-svclib/workers/alerting/alerting_evaluation.h"

#include "agent-common/translations/localized_message.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/policy/conditions/condition_figures.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/policy/conditions/compoundconditions/compoundconditionevaluator.h"

#include <QDebug>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <limits>

using Corvanta::Alerting::checkCondition;
using Corvanta::Alerting::fieldText;
using Corvanta::Alerting::rowsOf;

namespace {

const QString TriggerInfo = QStringLiteral("triggerInfo");

void logTriggerUpdate(const std::string& name) { VRLOG_INFO("Update triggerInfo for \"{}\"", name); }

namespace F = Corvanta::AgentLib::ConditionFigures;

// A JSON number (truncated) or decimal text as an integer, held within the
// 64-bit range; 0 otherwise.
qint64 integerValue(const QJsonValue& v)
{
    // Beyond the 64-bit range a number saturates: a threshold too large to
    // count is the largest one, never 0 (met at once).
    constexpr qint64 limit = std::numeric_limits<qint64>::max();
    if (v.isDouble())
        return F::clamp(v.toDouble(), limit);
    if (v.isString()) {
        const QString text = v.toString().trimmed();
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        if (ok)
            return n;
        const double d = text.toDouble(&ok);
        return ok ? F::clamp(d, limit) : 0;
    }
    return 0;
}

// The display name of an entry, else its name, else `fallback`.
QString shownName(const QJsonObject& entry, const char* fallback)
{
    const QString display = entry.value(QStringLiteral("displayName")).toString();
    if (!display.isEmpty())
        return display;
    const QString name = entry.value(QStringLiteral("conditionName")).toString();
    return name.isEmpty() ? QString::fromLatin1(fallback) : name;
}

// {"duration": n, "durationType": "Days" | "Hours" | "Minutes"} in
// microseconds, held within the figures' range of minutes.
qint64 durationMicros(const QJsonValue& value)
{
    const QJsonObject o = value.toObject();
    const qint64 n = F::clamp(integerValue(o.value(QStringLiteral("duration"))), F::MaxMinutes);
    const QString type = o.value(QStringLiteral("durationType")).toString();
    qint64 minutes = 0;
    if (type == QLatin1String("Days"))
        minutes = n * 24 * 60;
    else if (type == QLatin1String("Hours"))
        minutes = n * 60;
    else if (type == QLatin1String("Minutes"))
        minutes = n;
    return F::clamp(minutes, F::MaxMinutes) * 60 * 1000000LL;
}

const char* yesNo(bool b) { return b ? "true" : "false"; }

} // namespace

bool AlertingWorker::evaluateUptimeCondition(EvaluationEntry& e)
{
    e.dataset = QStringLiteral("os");
    const QJsonObject os = e.pass.rows(e.pass.lastDocument, e.dataset, QString()).toObject();
    if (os.isEmpty())
        return false;
    const QDateTime lastBoot = Utils::dateTimeFromJson(os.value(QStringLiteral("lastBootTime")), true);
    if (!lastBoot.isValid()) {
        // Comparing an unknown boot time could report a machine that just
        // rebooted as up for ages.
        VRLOG_ERROR("Unreadable lastBootTime, uptime condition {} skipped this time", e.key.toStdString());
        return false;
    }
    QJsonObject parameters = e.parameters();
    parameters.insert(QStringLiteral("unit"), QStringLiteral("UPTIME_DAYS"));
    parameters.insert(QStringLiteral("operator"), QStringLiteral("GT"));
    e.entry.insert(QStringLiteral("parameters"), parameters);

    const qint64 days = Corvanta::AgentLib::ConditionFigures::clamp(
        integerValue(parameters.value(QStringLiteral("threshold"))), Corvanta::AgentLib::ConditionFigures::MaxDays);
    e.met = lastBoot.addDays(days) < m_tickTime;
    const QString iso = lastBoot.toString(Qt::ISODate);
    QJsonObject trigger{
        {QStringLiteral("custom"), true},
        {QStringLiteral("lastBootTime"), Utils::dateTimeToJson(lastBoot, false, true)},
        {QStringLiteral("name"),
         QStringLiteral("System has not rebooted for more than %1 days. Last reboot time: '%2'").arg(days).arg(iso)},
        {QStringLiteral("loc_code"), QStringLiteral("agent_cond_sys_uptime")},
        {QStringLiteral("reboot_days"), QString::number(days)},
        {QStringLiteral("reboot_date"), iso}};
    const std::int64_t r = e.resetIfNotPresentSeconds();
    if (e.entry.contains(QStringLiteral("resetIfNotPresentSeconds")) && r >= 1) {
        e.entry.insert(QStringLiteral("subTriggerConditions"), true);
        Corvanta::Alerting::updateClosedLoopState(trigger, e.met, r, m_tickTime);
    }
    QJsonArray triggers;
    if (e.met) {
        logTriggerUpdate(e.conditionName());
        triggers.append(trigger);
    }
    e.entry.insert(TriggerInfo, triggers);
    qDebug() << "SYSTEM_UPTIME_CONDITION" << e.met << parameters.value(QStringLiteral("unit")).toString()
             << parameters.value(QStringLiteral("threshold")) << parameters.value(QStringLiteral("operator")).toString()
             << iso;
    return true;
}

bool AlertingWorker::evaluateFileVaultCondition(EvaluationEntry& e)
{
    e.dataset = QStringLiteral("computerSystem");
    const QJsonObject system = e.pass.rows(e.pass.lastDocument, e.dataset, QString()).toObject();
    if (system.isEmpty())
        return false;
    const QJsonValue onValue = system.value(QStringLiteral("fileVaultIsOn"));
    QJsonArray triggers;
    // A machine that reports no FileVault state is neither "enabled" nor
    // "disabled": no verdict either way.
    if (onValue.isBool()) {
        const bool on = onValue.toBool();
        const bool target = e.parameters().value(QStringLiteral("targetStatus")).toBool();
        e.met = on == target;
        const QString status = on ? QStringLiteral("enabled") : QStringLiteral("disabled");
        if (e.met) {
            logTriggerUpdate(e.conditionName());
            triggers.append(QJsonObject{
                {QStringLiteral("custom"), true},
                {QStringLiteral("fileVaultIsOn"), on},
                {QStringLiteral("name"), QStringLiteral("FileVault encryption is %1").arg(status)},
                {QStringLiteral("loc_code"),
                 on ? QStringLiteral("agent_cond_filevault_enabled") : QStringLiteral("agent_cond_filevault_disabled")},
                {QStringLiteral("status"), status}});
        }
    }
    e.entry.insert(TriggerInfo, triggers);
    qDebug() << "FILEVAULT_STATUS_CONDITION" << e.met;
    return true;
}

bool AlertingWorker::evaluateCustomFieldsCondition(EvaluationEntry& e)
{
    const auto& sources = evaluationSources();
    const std::optional<bool> answer = sources.customFields ? sources.customFields(e.parameters()) : std::nullopt;
    if (!answer) {
        // Once per condition and configuration, not on every tick.
        const QString version = m_policy.members.value(QStringLiteral("updateTime")).toVariant().toString();
        if (version != m_customFieldsLoggedVersion) {
            m_customFieldsLoggedVersion = version;
            m_customFieldsLoggedKeys.clear();
        }
        if (m_customFieldsLoggedKeys.insert(e.key).second)
            VRLOG_INFO("No custom fields worker: custom fields condition {} is not met", e.key.toStdString());
    }
    e.met = answer.value_or(false);
    QJsonArray triggers;
    if (e.met) {
        logTriggerUpdate(e.conditionName());
        triggers.append(QJsonObject{
            {QStringLiteral("custom"), true},
            {QStringLiteral("name"), QStringLiteral("Custom Fields condition was matched: %1")
                                         .arg(e.entry.value(QStringLiteral("conditionName")).toString())},
            {QStringLiteral("loc_code"), QStringLiteral("agent_customfields_matched")},
            {QStringLiteral("conditionName"), shownName(e.entry, "Custom Fields")}});
    }
    e.entry.insert(TriggerInfo, triggers);
    qDebug() << "CUSTOMFIELDS_CONDITION" << e.met;
    return true;
}

bool AlertingWorker::evaluateLastPatchCondition(EvaluationEntry& e)
{
    const QJsonObject parameters = e.parameters();
    const bool os = parameters.value(QStringLiteral("patchType")).toString().compare(QLatin1String("OS"),
                                                                                     Qt::CaseInsensitive) == 0;
    const QJsonValue thresholdValue = parameters.value(QStringLiteral("threshold"));
    const qint64 given = integerValue(thresholdValue);
    const qint64 days = std::clamp<qint64>(given, -1000000, 1000000);
    e.met = Corvanta::Alerting::checkLastPatchInstalled(static_cast<int>(days), os, evaluationSources().osPatches,
                                                        m_tickTime.toSecsSinceEpoch());
    if (!e.met)
        return true;
    logTriggerUpdate(e.conditionName());
    // The server may send the day count as a number or as text; the text
    // names the count that was compared.
    const QString dayText =
        thresholdValue.isString() && given == days ? thresholdValue.toString() : QString::number(days);
    const QString message = (os ? QStringLiteral("Last patch: No OS patch installed in last %1 day(s)")
                                : QStringLiteral("Last patch: No Software patch installed in last %1 day(s)"))
                                .arg(dayText);
    const QString locCode = os ? QStringLiteral("agent_cond_os_last_patch") : QStringLiteral("agent_cond_3pp_last_patch");
    QJsonArray triggers = e.entry.value(TriggerInfo).toArray();
    for (const QJsonValue& v : triggers) {
        const QJsonObject t = v.toObject();
        if (t.value(QStringLiteral("loc_code")) == locCode && t.value(QStringLiteral("name")) == QLatin1String("Last patch") &&
            t.value(QStringLiteral("threshold")) == thresholdValue)
            return true;
    }
    triggers.append(QJsonObject{{QStringLiteral("threshold"), thresholdValue},
                                {QStringLiteral("name"), QStringLiteral("Last patch")},
                                {QStringLiteral("loc_code"), locCode},
                                {QStringLiteral("custom"), true},
                                {QStringLiteral("custom_params"), QJsonArray{"name", "patchType", "threshold"}},
                                {QStringLiteral("custom_message"), message}});
    e.entry.insert(TriggerInfo, triggers);
    return true;
}

bool AlertingWorker::evaluateBatteryCondition(EvaluationEntry& e)
{
    EvaluationPass& pass = e.pass;
    e.dataset = QStringLiteral("battery");
    const QJsonArray infoRows = rowsOf(pass.rows(pass.lastDocument, e.dataset, QString()));
    if (infoRows.isEmpty()) {
        VRLOG_DEBUG("Empty batteryInfo Data");
        return false;
    }
    const QJsonObject parameters = e.parameters();
    const QString kind = parameters.value(QStringLiteral("appliedCondition")).toString();
    const QJsonArray perfRows = rowsOf(pass.rows(pass.performanceDocument, e.dataset, pass.perfDataFilter(e.dataset)));
    if (perfRows.isEmpty() && kind == QLatin1String("BATTERY_CHARGE")) {
        VRLOG_DEBUG("Empty batteryPerfStats Data");
        return false;
    }

    QJsonObject trigger;
    QString metBattery;
    for (const QJsonValue& value : infoRows) {
        const QJsonObject row = value.toObject();
        const QString name = fieldText(row, "name");
        VRLOG_DEBUG("Battery name is {}, present = {}", name.toStdString(), fieldText(row, "isPresent").toStdString());
        if (fieldText(row, "isPresent") != QLatin1String("true")) {
            VRLOG_DEBUG("Ignoring battery, {} not present", name.toStdString());
            continue;
        }
        if (kind == QLatin1String("BATTERY_CHARGE")) {
            QString charge;
            for (const QJsonValue& p : perfRows)
                if (fieldText(p.toObject(), "name") == name)
                    charge = fieldText(p.toObject(), "currentCapacity");
            if (charge.isEmpty()) {
                VRLOG_DEBUG("No currentCapacity available in perfdata for: {}", name.toStdString());
                continue;
            }
            trigger.insert(QStringLiteral("name"), QStringLiteral("Battery charge"));
            VRLOG_DEBUG("Battery charge is {}", charge.toStdString());
            e.met = checkCondition(parameters, charge, QStringLiteral("0"), QString());
            trigger.insert(QStringLiteral("loc_code"), QStringLiteral("agent_cond_battery_charge_"));
            trigger.insert(QStringLiteral("percent"), charge);
            trigger.insert(QStringLiteral("unit_value"), charge);
        } else if (kind == QLatin1String("BATTERY_CYCLES")) {
            trigger.insert(QStringLiteral("name"), QStringLiteral("Battery cycle"));
            const QString cycles = fieldText(row, "cycleCount");
            VRLOG_DEBUG("Battery cycles is {}", cycles.toStdString());
            e.met = checkCondition(parameters, QString(), QStringLiteral("0"), cycles);
            trigger.insert(QStringLiteral("loc_code"), QStringLiteral("agent_cond_battery_cycles_"));
            trigger.insert(QStringLiteral("cycles"), cycles);
            trigger.insert(QStringLiteral("unit_value"), cycles);
        } else if (kind == QLatin1String("BATTERY_CAPACITY")) {
            trigger.insert(QStringLiteral("name"), QStringLiteral("Battery capacity"));
            const qint64 design = integerValue(row.value(QStringLiteral("designCapacity")));
            const qint64 max = integerValue(row.value(QStringLiteral("maxCapacity")));
            const float ratio = static_cast<float>(max) / static_cast<float>(design) * 100.0f;
            if (design == 0 || !std::isfinite(ratio) || ratio < 0 || ratio > 2e9f) {
                VRLOG_ERROR("Invalid battery capacity: {}", ratio);
                continue;
            }
            const qint64 capacity = static_cast<qint64>(ratio);
            VRLOG_DEBUG("Battery capacity is {}", capacity);
            e.met = checkCondition(parameters, QString::number(capacity), QStringLiteral("0"), QString());
            trigger.insert(QStringLiteral("loc_code"), QStringLiteral("agent_cond_battery_capacity_"));
            trigger.insert(QStringLiteral("percent"), QString::number(capacity));
            trigger.insert(QStringLiteral("unit_value"), QString::number(capacity));
            trigger.insert(QStringLiteral("max_capacity"), QString::number(max));
            trigger.insert(QStringLiteral("design_capacity"), QString::number(design));
        } else {
            VRLOG_ERROR("Unknown battery condition type: {}", kind.toStdString());
        }
        if (e.met) {
            metBattery = name;
            break;
        }
    }

    QJsonArray triggers = e.entry.value(TriggerInfo).toArray();
    if (e.met) {
        // One entry per battery, the latest reading: the stored entry must
        // not grow with every tick the battery stays met.
        logTriggerUpdate(e.conditionName());
        trigger.insert(QStringLiteral("battery_name"), metBattery);
        for (int i = triggers.size() - 1; i >= 0; --i)
            if (triggers[i].toObject().value(QStringLiteral("battery_name")).toString() == metBattery)
                triggers.removeAt(i);
        triggers.append(trigger);
    }
    e.entry.insert(TriggerInfo, triggers);
    return true;
}

bool AlertingWorker::evaluatePendingRebootCondition(EvaluationEntry& e)
{
    const auto& sources = evaluationSources();
    QJsonObject& entry = e.entry;
    const bool pending = sources.rebootPending && sources.rebootPending();
    VRLOG_DEBUG("has_pending_reboot: {}", yesNo(pending));
    const QJsonObject parameters = e.parameters();
    const bool hasPending = parameters.contains(QStringLiteral("pendingRebootDuration"));
    const bool hasIdle = parameters.contains(QStringLiteral("userIdleDuration"));
    const std::int64_t r = e.resetIfNotPresentSeconds();
    const auto idleUsers = [&] { return sources.usersIdleTime ? sources.usersIdleTime() : QMap<QString, int>(); };
    const auto lowestIdle = [](const QMap<QString, int>& users) {
        int lowest = std::numeric_limits<int>::max();
        for (const int seconds : users)
            lowest = std::min(lowest, seconds);
        return lowest;
    };

    const bool raised = entry.contains(QStringLiteral("start_ts")) || entry.contains(QStringLiteral("end_ts")) ||
                        entry.contains(QStringLiteral("reset_ts"));
    if (raised) {
        if (!pending) {
            entry.insert(QStringLiteral("reset_ts"), Utils::dateTimeToJson(m_tickTime, false, true));
            entry.remove(QStringLiteral("start_ts"));
            entry.remove(TriggerInfo);
            e.store();
            VRLOG_DEBUG("System reboot no longer required.");
            e.met = false;
        } else {
            e.met = true;
            if (hasIdle && entry.contains(QStringLiteral("resetIfNotPresentSeconds")) && r == 1) {
                const qint64 idleSeconds = durationMicros(parameters.value(QStringLiteral("userIdleDuration"))) / 1000000;
                const QMap<QString, int> users = idleUsers();
                if (!users.isEmpty() && idleSeconds < lowestIdle(users)) {
                    e.met = true;
                } else {
                    if (!users.isEmpty())
                        VRLOG_DEBUG("Pending reboot user idle no longer met.");
                    VRLOG_DEBUG("Pending reboot has been reset.");
                    e.met = false;
                }
            }
            if (e.met)
                VRLOG_DEBUG("Pending reboot has been previously met.");
        }
        VRLOG_DEBUG("PENDING_REBOOT_CONDITION Result: {}.", yesNo(e.met));
        return true;
    }

    if (!pending) {
        VRLOG_DEBUG("PENDING_REBOOT_CONDITION Result: {}.", yesNo(false));
        return true;
    }

    qint64 pendingMicros = 0;
    bool pendingMet = false;
    if (hasPending) {
        pendingMicros = durationMicros(parameters.value(QStringLiteral("pendingRebootDuration")));
        VRLOG_DEBUG("pending_reboot_duration: {}", pendingMicros / 1000000);
        qint64 flagTime = 0;
        if (sources.rebootFlag && sources.rebootFlag(flagTime)) {
            const qint64 now = m_tickTime.toSecsSinceEpoch();
            VRLOG_DEBUG("pending_reboot_time: {}", flagTime);
            VRLOG_DEBUG("Pending Reboot Time: {}",
                        QDateTime::fromSecsSinceEpoch(flagTime, Qt::UTC).toString(Qt::ISODate).toStdString());
            VRLOG_DEBUG("current_time: {}", now);
            const qint64 elapsed = now - flagTime;
            VRLOG_DEBUG("elapsed_time: {}", elapsed);
            pendingMet = flagTime != 0 && elapsed >= pendingMicros / 1000000;
        }
    }

    bool idleMet = false;
    qint64 idleMicros = 0;
    QMap<QString, int> users;
    if (hasIdle && (!hasPending || pendingMet)) {
        idleMicros = durationMicros(parameters.value(QStringLiteral("userIdleDuration")));
        VRLOG_DEBUG("user_idle_duration: {}", idleMicros / 1000000);
        users = idleUsers();
        if (users.isEmpty()) {
            VRLOG_DEBUG("There are no logged in users.");
            idleMet = true;
        } else {
            const int lowest = lowestIdle(users);
            VRLOG_DEBUG("lowest_idle_time: {}", lowest);
            idleMet = idleMicros / 1000000 < lowest;
        }
    }

    const bool noUsers = users.isEmpty();
    QString locCode;
    if (!hasPending && !hasIdle) {
        VRLOG_DEBUG("Pending reboot condition met without pending reboot duration and user idle duration.");
        locCode = QStringLiteral("agent_cond_pending_reboot_detected");
    } else if (!hasPending && hasIdle && idleMet) {
        VRLOG_DEBUG("Pending reboot condition met with user idle duration.");
        locCode = noUsers ? QStringLiteral("agent_cond_pending_reboot_with_idle_duration_no_users")
                          : QStringLiteral("agent_cond_pending_reboot_with_idle_duration");
    } else if (hasPending && pendingMet && !hasIdle) {
        VRLOG_DEBUG("Pending reboot condition met with pending reboot duration.");
        locCode = QStringLiteral("agent_cond_pending_reboot_with_pending_duration");
    } else if (hasPending && pendingMet && hasIdle && idleMet) {
        VRLOG_DEBUG("Pending reboot condition met with pending reboot duration and user idle duration.");
        locCode = noUsers ? QStringLiteral("agent_cond_pending_reboot_all_no_users")
                          : QStringLiteral("agent_cond_pending_reboot_all");
    } else {
        VRLOG_DEBUG("PENDING_REBOOT_CONDITION Result: {}.", yesNo(false));
        return true;
    }

    VRLOG_DEBUG("Pending reboot condition met.");
    QJsonArray triggers = entry.value(TriggerInfo).toArray();
    QJsonObject trigger{{QStringLiteral("custom"), true}, {QStringLiteral("loc_code"), locCode}};
    LocalizedMessage message;
    message.key = locCode.toStdString();
    trigger.insert(QStringLiteral("conditionName"), shownName(entry, "Pending Reboot"));
    QString text = QStringLiteral("A pending reboot has been detected.");
    if (hasPending) {
        const QString minutes = QString::number(pendingMicros / 60000000);
        trigger.insert(QStringLiteral("num_of_minutes"), minutes);
        text += QStringLiteral(" The reboot has been pending for %1 minutes.").arg(minutes);
        message.addParam("num_of_minutes", minutes.toStdString());
    }
    if (hasIdle) {
        if (!noUsers) {
            const QString idleMinutes = QString::number(idleMicros / 60000000);
            trigger.insert(QStringLiteral("idle_minutes"), idleMinutes);
            text += QStringLiteral(" All logged in users have been idle for longer than %1 minutes.").arg(idleMinutes);
            QStringList pairs;
            for (auto it = users.begin(); it != users.end(); ++it) // QMap: user-name order
                pairs << it.key() + QStringLiteral(" : ") + QString::number(it.value() / 60);
            const QString list = pairs.join(QStringLiteral(", "));
            trigger.insert(QStringLiteral("user_list"), list);
            text += QStringLiteral(" Current logged in user(s) with idle time in minutes: %1.").arg(list);
            message.addParam("user_list", list.toStdString());
        } else {
            text += QStringLiteral(" There are no logged in users.");
        }
    }
    trigger.insert(QStringLiteral("name"), text);
    VRLOG_DEBUG("info[name] {}", text.toStdString());
    QJsonObject data;
    writeLocalizedMessage(message, data);
    trigger.insert(QStringLiteral("data"), data);
    VRLOG_DEBUG("info[data] {}", QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString());
    Corvanta::Alerting::updateClosedLoopState(trigger, true, r, m_tickTime);
    triggers.append(trigger);
    entry.insert(TriggerInfo, triggers);
    e.met = true;
    VRLOG_DEBUG("PENDING_REBOOT_CONDITION Result: {}.", yesNo(true));
    return true;
}

bool AlertingWorker::evaluateCompoundCondition(EvaluationEntry& e)
{
    const Corvanta::AgentLib::ConditionPtr built = Corvanta::Alerting::buildCondition(e.key, e.entry);
    if (!built || !built->m_CompoundCondition)
        return true; // not met
    built->m_CompoundCondition->evaluationTime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_tickTimePoint.time_since_epoch()).count();

    const auto& sources = evaluationSources();
    Corvanta::Conditions::CompoundEvaluationContext context;
    context.host = sources.compoundHost ? sources.compoundHost() : nullptr;
    const QJsonObject os = e.pass.rows(e.pass.lastDocument, QStringLiteral("os"), QString()).toObject();
    context.monitoring.operatingSystem = [os]() -> std::optional<QJsonObject> {
        if (os.isEmpty())
            return std::nullopt;
        return os;
    };
    // The inventory copy of this evaluation: one consistent list for every
    // software sub-condition of the compound.
    if (!e.pass.softwareNames)
        e.pass.softwareNames = std::make_shared<const std::optional<std::vector<std::string>>>(
            e.pass.monitoring->installedSoftwareNames());
    const std::shared_ptr<const std::optional<std::vector<std::string>>> software = *e.pass.softwareNames;
    context.monitoring.softwareNames = [software] { return *software; };
    context.customFields = sources.customFields;
    const Corvanta::Conditions::ConditionEvaluationResult result =
        Corvanta::Conditions::CompoundConditionEvaluator::evaluate(*built->m_CompoundCondition, context);
    e.met = result.matched;
    if (!e.met)
        return true;
    QJsonObject trigger{{QStringLiteral("custom"), true},
                        {QStringLiteral("name"), QString::fromStdString(result.message)},
                        {QStringLiteral("loc_code"), QString::fromStdString(result.localizedMessage.key)}};
    for (const auto& [name, value] : result.localizedMessage.params)
        trigger.insert(QString::fromStdString(name), QString::fromStdString(value));
    if (!result.scriptOutputs.empty()) {
        QJsonArray outputs;
        for (const auto& output : result.scriptOutputs) {
            if (!output)
                continue;
            outputs.append(QJsonObject{{QStringLiteral("conditionConfigUid"), QString::fromStdString(output->conditionConfigUid)},
                                       {QStringLiteral("conditionUid"), QString::fromStdString(output->conditionUid)},
                                       {QStringLiteral("scriptName"), QString::fromStdString(output->scriptName)},
                                       {QStringLiteral("outputMessage"), QString::fromStdString(output->outputMessage)}});
        }
        trigger.insert(QStringLiteral("script_result_condition_outputs"), outputs);
    }
    logTriggerUpdate(e.conditionName());
    e.entry.insert(TriggerInfo, QJsonArray{trigger});
    return true;
}
