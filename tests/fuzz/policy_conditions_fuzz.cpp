// The policy's condition configuration as the alerting engine takes it from
// the server: the reply merged over the stored configuration (state keys
// carried over), the condition objects built by the policy reader and put in
// place of the old ones, and the checks the evaluation pass makes on each
// entry without the machine (schedule, threshold, name lists, the alert
// message, the closed-loop state).
//
// Input: the configuration document {"updateTime": "...", "config": {key:
// condition, ...}}. It is applied twice, the second time over the first, so
// that carry-over and replacement meet the same keys.

#include "fuzz_support.h"

#include "agent-common/json_document.h"

#include "agent-common/commonutils_text.h"
#include "agentlib/serialize/serialize_Condition.h"
#include "qt-svclib/workers/alerting/alerting_checks.h"
#include "qt-svclib/workers/alerting/alerting_evaluation.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <list>
#include <vector>

using namespace Corvanta;

namespace {

struct Engine {
    Alerting::StoredPolicy config;
    std::list<Conditions::ConditionPtr> conditions;
    Conditions::ConditionMetList met;
    Alerting::ConditionSchedules schedules;
};

std::vector<std::wstring> names(const QJsonValue& list)
{
    std::vector<std::wstring> out;
    for (const QJsonValue& v : list.toArray())
        out.push_back(v.toString().toStdWString());
    return out;
}

void apply(Engine& engine, const QByteArray& reply)
{
    auto merged = Alerting::mergeConditionConfig(engine.config.entries, reply);
    if (!merged)
        return; // kept: not a JSON object
    // The reader that takes the text an entry at a time gives what the
    // whole document's reader gives: the same conditions, or the same
    // failure.
    std::string wholeError;
    std::vector<AgentLib::ConditionPtr> whole;
    try {
        const nlohmann::json document = Corvanta::Common::parseJson(reply.toStdString());
        Common::Serialize::serialize_from(document, whole);
    } catch (const std::exception& e) {
        wholeError = e.what();
    }
    std::string streamedError;
    std::vector<AgentLib::ConditionPtr> fresh;
    try {
        fresh = Common::Serialize::readPolicyConditions(std::string_view(reply.constData(), reply.size()));
    } catch (const std::exception& e) {
        streamedError = e.what();
    }
    if (wholeError.empty() != streamedError.empty())
        __builtin_trap();
    // Past its bounds (more than 4096 entries, an entry of more than 65,536
    // values: neither fits in 16 KiB) the policy leaves out what the whole
    // document's reader keeps.
    const bool withinBounds = reply.size() < 16 * 1024;
    if (wholeError.empty()) {
        if (withinBounds && whole.size() != fresh.size())
            __builtin_trap();
        for (std::size_t i = 0; withinBounds && i < whole.size(); ++i)
            if (whole[i]->m_data.uid != fresh[i]->m_data.uid ||
                whole[i]->m_data.conditionUid != fresh[i]->m_data.conditionUid)
                __builtin_trap();
        Alerting::updateConditions(engine.conditions, engine.met, {fresh.begin(), fresh.end()});
    }
    // Otherwise "can't configure script result conditions": the objects stay.
    engine.config = std::move(*merged);
    (void)Alerting::configUpdateTime(engine.config.members);
    (void)Alerting::policyCopyText(engine.config);

    const QDateTime tick = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const QJsonObject entries = engine.config.entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        QJsonObject entry = it.value().toObject();
        if (engine.schedules.isDue(it.key(), entry, now))
            engine.schedules.scheduleNextRun(it.key(), entry, now);
        (void)engine.schedules.isDue(it.key(), entry, now + std::chrono::hours(1));

        const QJsonObject parameters = entry.value(QStringLiteral("parameters")).toObject();
        (void)Alerting::checkCondition(parameters, QStringLiteral("95.5"), QStringLiteral("1048576"),
                                       QStringLiteral("3"));
        (void)Alerting::matchesAnyName(L"sshd", names(parameters.value(QStringLiteral("include"))));
        (void)Alerting::matchesAnyName(L"cron", names(parameters.value(QStringLiteral("exclude"))));

        QJsonObject job;
        const QJsonObject trigger = entry.value(QStringLiteral("triggerInfo")).toObject();
        Alerting::composeConditionMessage(trigger, entry, job, tick);
        // The seconds as the alerting worker reads them from the entry.
        const std::int64_t reset = Alerting::wholeNumber(entry.value(QStringLiteral("resetIfNotPresentSeconds")));
        Alerting::updateClosedLoopState(entry, true, reset, tick);
        Alerting::updateClosedLoopState(entry, false, reset, tick.addSecs(3600));
        QJsonArray triggerUids = entry.value(QStringLiteral("triggerUids")).toArray();
        Alerting::removeResetTriggerUids({QStringLiteral("known")}, triggerUids);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const QByteArray reply(reinterpret_cast<const char*>(data), static_cast<int>(size));
    Engine engine;
    apply(engine, reply);
    apply(engine, reply);
    return 0;
}
