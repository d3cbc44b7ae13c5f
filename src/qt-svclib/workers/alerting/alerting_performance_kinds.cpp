// Condition kinds of the evaluation pass measured from the monitoring
// worker's performance data: CPU, memory, process CPU and memory, network
// adapter throughput and disk volume free space or usage.

#include "qt-svclib/workers/alerting/alerting_evaluation.h"

#include "agent-common/commonutils_text.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "logging/vr_log.h"

#include <QDebug>
#include <QJsonDocument>

#include <map>

using Corvanta::Alerting::checkCondition;
using Corvanta::Alerting::fieldText;
using Corvanta::Alerting::firstRow;
using Corvanta::Alerting::rowsOf;

namespace {

const QString TriggerInfo = QStringLiteral("triggerInfo");

void logTriggerUpdate(const std::string& name) { VRLOG_INFO("Update triggerInfo for \"{}\"", name); }

// A row value as text, numbers included (top-process rows carry both).
QString anyText(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 15);
    return QString();
}

qint64 integerText(const QString& text)
{
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    return ok ? n : 0;
}

struct ProcessKind {
    const char* uid;
    const char* dataset;
    const char* label;
    bool memory;
    const char* name; // nullptr: entries without "name" and "loc_code"
    const char* locCode;
};

const ProcessKind ProcessKinds[] = {
    {"65ecba5d-ff7b-4ccc-b810-4e32391b7c7d", "linuxRunningProcess", "LINUX_PROCESS_CPU_CONDITION", false,
     "CPU Utilization for Process: '%1'", "agent_cond_proc_cpu_"},
    {"1c535cc5-1230-4858-9da4-42e34e3a6962", "linuxRunningProcess", "LINUX_PROCESS_MEMORY_CONDITION", true,
     "Memory Utilization for Process: '%1'", "agent_cond_proc_mem_"},
    {"76d7f827-9643-4a99-9e21-f5009c577e93", "macRunningProcess", "MAC_PROCESS_CPU_UTILIZATION_CONDITION", false,
     "CPU Utilization for Process: '%1'", "agent_cond_proc_cpu_"},
    {"30884d1c-78b7-44bd-a14c-8defd354247c", "macRunningProcess", "MAC_PROCESS_CPU_UTILIZATION_CONDITION", false,
     nullptr, nullptr},
    {"ea1676b4-2715-4c30-99fb-bbd1ce177b51", "macRunningProcess", "MAC_PROCESS_MEMORY_UTILIZATION_CONDITION", true,
     "Memory Utilization for Process: '%1'", "agent_cond_proc_mem_"},
    {"ca16b363-8ffa-46a5-b228-c5a5532aa7d7", "macRunningProcess", "MAC_PROCESS_MEMORY_UTILIZATION_CONDITION", true,
     nullptr, nullptr},
};

} // namespace

QString AlertingWorker::topProcessesText(EvaluationPass& pass, const QString& selector)
{
    const auto known = pass.topProcesses.find(selector);
    if (known != pass.topProcesses.end())
        return known->second;
    const QJsonArray items = pass.monitoring->collectTopProcesses(selector, 5).value(QStringLiteral("items")).toArray();
    const bool cpu = selector == QLatin1String("cpu");
    QStringList lines;
    for (const QJsonValue& value : items) {
        const QJsonObject row = value.toObject();
        lines << (cpu ? QStringLiteral("%1, PID %2 (%3%)") : QStringLiteral("%1, PID %2 (%3 bytes)"))
                     .arg(anyText(row.value(QStringLiteral("processName"))),
                          anyText(row.value(QStringLiteral("processId"))),
                          anyText(row.value(cpu ? QStringLiteral("percentProcessorTime")
                                                : QStringLiteral("workingSetSize"))));
    }
    const QString text = lines.join(QLatin1Char('\n'));
    pass.topProcesses.emplace(selector, text);
    return text;
}

bool AlertingWorker::evaluateCpuCondition(EvaluationEntry& e)
{
    EvaluationPass& pass = e.pass;
    e.dataset = QStringLiteral("processorCore");
    const QJsonObject row = firstRow(pass.rows(pass.performanceDocument, e.dataset, QString()));
    if (row.isEmpty()) {
        VRLOG_DEBUG("Empty Data: CPU_UTILIZATION_CONDITION");
        return false;
    }
    const QJsonObject parameters = e.parameters();
    const QString percent = fieldText(row, "utilizationPercentage");
    e.met = checkCondition(parameters, percent, QStringLiteral("0"), QString());
    QJsonArray triggers;
    if (e.met) {
        QJsonObject trigger{{QStringLiteral("percent"), percent},
                            {QStringLiteral("bytes"), QStringLiteral("0")},
                            {QStringLiteral("name"), QStringLiteral("Cpu Utilization")},
                            {QStringLiteral("loc_code"), QStringLiteral("agent_cond_cpu_")},
                            {QStringLiteral("top_processes"), topProcessesText(pass, QStringLiteral("cpu"))}};
        logTriggerUpdate(e.conditionName());
        triggers.append(trigger);
    }
    e.entry.insert(TriggerInfo, triggers);
    Corvanta::Alerting::updateClosedLoopState(e.entry, e.met, e.resetIfNotPresentSeconds(), m_tickTime);
    e.store();
    VRLOG_INFO("{} {} {} {} {} {}", "CPU_UTILIZATION_CONDITION", e.met,
               parameters.value(QStringLiteral("unit")).toString().toStdString(),
               parameters.value(QStringLiteral("threshold")).toDouble(),
               parameters.value(QStringLiteral("operator")).toString().toStdString(), percent.toStdString());
    return true;
}

bool AlertingWorker::evaluateMemoryCondition(EvaluationEntry& e)
{
    EvaluationPass& pass = e.pass;
    e.dataset = QStringLiteral("memory");
    const QJsonObject row = firstRow(pass.rows(pass.performanceDocument, e.dataset, pass.perfDataFilter(e.dataset)));
    if (row.isEmpty()) {
        VRLOG_DEBUG("Empty Data: MEMORY_UTILIZATION_CONDITION");
        return false;
    }
    const QJsonObject parameters = e.parameters();
    const QString percent = fieldText(row, "utilizationPercentage");
    const QString bytes = fieldText(row, "usedBytes");
    e.met = checkCondition(parameters, percent, bytes, QString());
    QJsonArray triggers;
    if (e.met) {
        QJsonObject trigger{{QStringLiteral("percent"), percent},
                            {QStringLiteral("bytes"), bytes},
                            {QStringLiteral("name"), QStringLiteral("Memory Utilization")},
                            {QStringLiteral("loc_code"), QStringLiteral("agent_cond_mem_")},
                            {QStringLiteral("top_processes"), topProcessesText(pass, QStringLiteral("mem"))}};
        logTriggerUpdate(e.conditionName());
        triggers.append(trigger);
    }
    e.entry.insert(TriggerInfo, triggers);
    VRLOG_INFO("{} {} {} {} {} {} {}", "MEMORY_UTILIZATION_CONDITION", e.met,
               parameters.value(QStringLiteral("unit")).toString().toStdString(),
               parameters.value(QStringLiteral("threshold")).toDouble(),
               parameters.value(QStringLiteral("operator")).toString().toStdString(), percent.toStdString(),
               bytes.toStdString());
    return true;
}

bool AlertingWorker::evaluateProcessCondition(EvaluationEntry& e)
{
    EvaluationPass& pass = e.pass;
    const QString uid = e.entry.value(QStringLiteral("conditionUid")).toString();
    const ProcessKind* kind = nullptr;
    for (const ProcessKind& k : ProcessKinds)
        if (uid == QLatin1String(k.uid))
            kind = &k;
    if (!kind)
        return true;
    e.dataset = QString::fromLatin1(kind->dataset);

    QJsonArray processes = pass.runningProcesses;
    if (processes.isEmpty()) {
        auto live = pass.liveProcesses.find(e.dataset);
        if (live == pass.liveProcesses.end())
            live = pass.liveProcesses
                       .emplace(e.dataset, pass.monitoring->collectDataspec(e.dataset, 0)
                                               .value(QStringLiteral("items"))
                                               .toArray())
                       .first;
        processes = live->second;
    }
    const QJsonObject memoryRow =
        firstRow(pass.rows(pass.performanceDocument, QStringLiteral("memory"), pass.perfDataFilter(e.dataset)));
    if (processes.isEmpty() || memoryRow.isEmpty()) {
        VRLOG_DEBUG("Empty Data for {} : Processes - {} Last Performance Mem Data - {}", kind->label, processes.size(),
                    memoryRow.size());
        return false;
    }

    const QJsonObject parameters = e.parameters();
    QStringList patterns;
    for (const QJsonValue& v : parameters.value(QStringLiteral("include")).toArray())
        patterns << v.toString().trimmed().toLower();
    const bool bytesMode = parameters.value(QStringLiteral("unit")).toString() == QLatin1String("BYTES");
    // A process's share of the machine's memory; an unknown capacity counts 1.
    QString capacityText = fieldText(memoryRow, "capacity").trimmed();
    if (capacityText.isEmpty() || capacityText == QLatin1String("0"))
        capacityText = QStringLiteral("1");
    const double capacity = capacityText.toDouble();

    struct Record {
        QString value;
        bool percentage;
    };
    std::map<QString, Record> records;
    for (const QJsonValue& value : processes) {
        const QJsonObject row = value.toObject();
        const QString processName = anyText(row.value(QStringLiteral("processName")));
        const QString key = processName + QLatin1Char('(') + anyText(row.value(QStringLiteral("processId"))) +
                            QLatin1Char(')');
        bool takesPart = false;
        for (const QString& pattern : patterns) {
            if (CommonUtils::wildcardMatchNoCaseW(processName.toStdWString(), pattern.toStdWString())) {
                takesPart = true;
                break;
            }
        }
        if (!takesPart)
            continue;
        const QString privateBytes = anyText(row.value(QStringLiteral("privateBytes"))).trimmed();
        QString compared;
        bool met = false;
        if (bytesMode) {
            compared = privateBytes;
            met = checkCondition(parameters, QStringLiteral("0"), privateBytes, QString());
        } else {
            compared = kind->memory
                           ? QString::number(privateBytes.toDouble() / (capacity ? capacity : 1.0) * 100.0, 'g', 6)
                           : anyText(row.value(QStringLiteral("percentProcessorTime"))).trimmed();
            met = checkCondition(parameters, compared, QStringLiteral("0"), QString());
        }
        if (met)
            records[key] = Record{compared, !bytesMode};
    }
    e.met = !records.empty();

    QJsonArray triggers = e.entry.value(TriggerInfo).toArray();
    for (const auto& [key, record] : records) {
        bool known = false;
        for (const QJsonValue& t : triggers)
            known = known || t.toObject().value(QStringLiteral("trigger_key")).toString().compare(key, Qt::CaseInsensitive) == 0;
        if (known) {
            VRLOG_DEBUG("Utilization Process {} Condition Previously Met", key.toStdString());
            continue;
        }
        QJsonObject trigger;
        trigger.insert(QStringLiteral("percent"), record.percentage ? record.value : QStringLiteral("0"));
        trigger.insert(QStringLiteral("bytes"), record.percentage ? QStringLiteral("0") : record.value);
        if (kind->name) {
            trigger.insert(QStringLiteral("name"), QString::fromLatin1(kind->name).arg(key));
            trigger.insert(QStringLiteral("loc_code"), QString::fromLatin1(kind->locCode));
        }
        trigger.insert(QStringLiteral("trigger_key"), key);
        trigger.insert(QStringLiteral("process_name"), key);
        logTriggerUpdate(e.conditionName());
        triggers.append(trigger);
        e.entry.insert(TriggerInfo, triggers);
        qDebug() << kind->label << e.met << parameters.value(QStringLiteral("unit")).toString()
                 << parameters.value(QStringLiteral("threshold")) << parameters.value(QStringLiteral("operator")).toString()
                 << key << record.percentage << record.value;
    }
    return true;
}

bool AlertingWorker::evaluateNetworkCondition(EvaluationEntry& e)
{
    EvaluationPass& pass = e.pass;
    e.dataset = QStringLiteral("networkInterface");
    const QJsonObject parameters = e.parameters();
    const QJsonArray perfRows = rowsOf(pass.rows(pass.performanceDocument, e.dataset, pass.perfDataFilter(e.dataset)));
    const QJsonArray infoRows = rowsOf(pass.rows(pass.lastDocument, e.dataset, pass.infoDataFilter(e.dataset)));

    if (perfRows.isEmpty()) {
        // No fresh rows: the interfaces that were over the threshold decide.
        bool met = false;
        for (const QJsonValue& t : e.entry.value(TriggerInfo).toArray()) {
            const QByteArray text = QJsonDocument(t.toObject()).toJson(QJsonDocument::Compact);
            if (text.contains("NetworkAdapter Utilization"))
                met = checkCondition(parameters, QStringLiteral("0"), fieldText(t.toObject(), "bytes"), QString()) ||
                      met;
        }
        e.met = met;
        return true;
    }

    // Every interface is compared; each one over the threshold is a trigger,
    // so a busy interface alerts whatever its place in the rows.
    const QString type = parameters.value(QStringLiteral("type")).toString().trimmed();
    QJsonArray triggers;
    bool anyMet = false;
    for (const QJsonValue& value : perfRows) {
        const QJsonObject row = value.toObject();
        if (row.isEmpty())
            continue;
        const QString index = fieldText(row, "interfaceIndex");
        const QString rx = fieldText(row, "receiveBps");
        const QString tx = fieldText(row, "sendBps");
        const QString total = QString::number(integerText(rx) + integerText(tx));
        bool met = false;
        QString compared;
        bool hasValue = true;
        QString direction;
        if (type == QLatin1String("IO_BYTES")) {
            compared = total;
            direction = QStringLiteral("(In & Out Bytes)");
        } else if (type == QLatin1String("IN_BYTES")) {
            compared = rx;
            direction = QStringLiteral("(In Bytes)");
        } else if (type == QLatin1String("OUT_BYTES")) {
            compared = tx;
            direction = QStringLiteral("(Out Bytes)");
        } else {
            hasValue = false;
            direction = QStringLiteral("UNDEFINED_BYTES_DIRECTION");
        }
        if (hasValue)
            met = checkCondition(parameters, QStringLiteral("0"), compared, QString());
        QString interfaceName = QStringLiteral("UNDEFINED_INTERFACE_NAME");
        for (const QJsonValue& infoValue : infoRows) {
            const QJsonObject info = infoValue.toObject();
            if (info.contains(QStringLiteral("interfaceName")) && info.contains(QStringLiteral("interfaceIndex")) &&
                info.value(QStringLiteral("interfaceIndex")) == QJsonValue(index))
                interfaceName = info.value(QStringLiteral("interfaceName")).toString();
        }
        QJsonObject trigger{{QStringLiteral("percent"), QStringLiteral("0")},
                            {QStringLiteral("name"),
                             QStringLiteral("NetworkAdapter Utilization %1 for Network Interface, Index: %2, Name: %3")
                                 .arg(direction, index, interfaceName)},
                            {QStringLiteral("loc_code"), QStringLiteral("agent_cond_net_")},
                            {QStringLiteral("bytes_direction"), direction},
                            {QStringLiteral("interface_name"), interfaceName},
                            {QStringLiteral("interface_index"), index}};
        if (hasValue)
            trigger.insert(QStringLiteral("bytes"), compared);
        if (met) {
            logTriggerUpdate(e.conditionName());
            triggers.append(trigger);
            anyMet = true;
        }
        qDebug() << "NETWORKADAPTER_UTILIZATION_CONDITION" << met << interfaceName << index
                 << parameters.value(QStringLiteral("unit")).toString() << parameters.value(QStringLiteral("threshold"))
                 << parameters.value(QStringLiteral("operator")).toString() << type << rx << tx;
    }
    e.met = anyMet;
    e.entry.insert(TriggerInfo, triggers);
    return true;
}

bool AlertingWorker::evaluateDiskCondition(EvaluationEntry& e)
{
    using Corvanta::AgentLib::sameTypeUid;
    EvaluationPass& pass = e.pass;
    const Corvanta::AgentLib::ConditionPtr built = Corvanta::Alerting::buildCondition(e.key, e.entry);
    if (!built)
        return true; // not buildable: not met
    const std::string& type = built->m_data.conditionUid;
    const int slot = Corvanta::AgentLib::Condition::slotOf(type);
    const std::shared_ptr<Corvanta::AgentLib::PerfStatsCondition> disk =
        slot >= 12 && slot < 24 ? built->m_PerfStatsConditions[static_cast<std::size_t>(slot - 12)] : nullptr;
    if (!disk)
        return true; // nothing evaluated: not met
    const bool usage = sameTypeUid(type, "ccb1d38c-3ae0-45f7-b98c-6baacb24225e");

    std::vector<std::wstring> include = disk->includeNames;
    std::vector<std::wstring> exclude = disk->excludeNames;
    for (auto* list : {&include, &exclude}) {
        for (std::wstring& name : *list) {
            if (name == L"BOOT_VOLUME") {
                name = L"/";
                break;
            }
        }
    }
    const std::string displayName = built->m_data.displayName;
    const QJsonObject parameters = e.parameters();
    const std::int64_t resetIfNotPresent = e.resetIfNotPresentSeconds();
    const QJsonArray rows =
        rowsOf(pass.rows(pass.performanceDocument, QStringLiteral("diskVolume"), pass.perfDataFilter(QStringLiteral("diskVolume"))));
    e.dataset = QStringLiteral("diskVolume");
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.isEmpty()) {
            VRLOG_DEBUG("Empty Data: {} {}", built->m_data.conditionName, displayName);
            continue;
        }
        const QString name = fieldText(row, "name");
        const std::wstring wideName = name.toStdWString();
        if (!exclude.empty() && Corvanta::Alerting::matchesAnyName(wideName, exclude))
            continue;
        if (!include.empty() && !Corvanta::Alerting::matchesAnyName(wideName, include))
            continue;
        const QString full = fieldText(row, "volumeFullPercentage");
        const QString free = QString::number(100.0 - full.toDouble(), 'g', 6);
        const QString freeSpace = fieldText(row, "freeSpace");
        const QString used = QString::number(integerText(fieldText(row, "capacity")) - integerText(freeSpace));
        const bool rowMet = usage ? checkCondition(parameters, full, used, QString())
                                  : checkCondition(parameters, free, freeSpace, QString());

        QJsonArray triggers = e.entry.value(TriggerInfo).toArray();
        int found = -1;
        for (int i = 0; i < triggers.size(); ++i)
            if (triggers[i].toObject().value(QStringLiteral("volume_name")).toString().compare(name, Qt::CaseInsensitive) == 0)
                found = i;
        QJsonObject trigger;
        if (found >= 0) {
            trigger = triggers[found].toObject();
            triggers.removeAt(found);
        } else {
            VRLOG_DEBUG("Adding new trigger info for {}", name.toStdString());
        }
        trigger.insert(QStringLiteral("percent"), usage ? full : free);
        trigger.insert(QStringLiteral("bytes"), usage ? used : freeSpace);
        trigger.insert(QStringLiteral("name"), (usage ? QStringLiteral("DiskVolume usage for %1")
                                                      : QStringLiteral("DiskVolume Free space for %1"))
                                                   .arg(name));
        trigger.insert(QStringLiteral("loc_code"),
                       usage ? QStringLiteral("agent_cond_disk_usage_") : QStringLiteral("agent_cond_disk_free_"));
        if (e.entry.contains(QStringLiteral("resetIfNotPresentSeconds")) && resetIfNotPresent >= 1) {
            e.entry.insert(QStringLiteral("subTriggerConditions"), true);
            Corvanta::Alerting::updateClosedLoopState(trigger, rowMet, resetIfNotPresent, m_tickTime);
        }
        trigger.insert(QStringLiteral("trigger_key"), name);
        trigger.insert(QStringLiteral("volume_name"), name);
        if (rowMet) {
            logTriggerUpdate(displayName);
            triggers.append(trigger);
        }
        e.met = e.met || rowMet;
        e.entry.insert(TriggerInfo, triggers);
        e.store();
        qDebug() << QString::fromStdString(displayName) << rowMet << name
                 << parameters.value(QStringLiteral("unit")).toString() << parameters.value(QStringLiteral("threshold"))
                 << parameters.value(QStringLiteral("operator")).toString() << full << free << freeSpace << used;
    }
    return true;
}
