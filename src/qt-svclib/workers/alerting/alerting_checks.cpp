#include "qt-svclib/workers/alerting/alerting_checks.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/commonutils_time.h"
#include "agent-common/json_document.h"
#include "agent-common/translations/localized_message.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/policy/conditions/condition_figures.h"
#include "agentlib/serialize/serialize_Condition.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>
#include <cwctype>

namespace Corvanta::Alerting {
namespace {

const char* const Operators[] = {"LT", "LE", "GT", "GE", "EQ", "NE"};
const char* const OperatorWords[] = {"less than", "less than or equals", "greater than", "greater than or equals",
                                     "equals", "not equals"};

int operatorIndex(const QString& code)
{
    for (int i = 0; i < 6; ++i)
        if (code == QLatin1String(Operators[i]))
            return i;
    return -1;
}

// -1, 0 or 1 with a relative tolerance of 1e-12 between two non-zero values.
int compareValues(double value, double threshold)
{
    if (value == threshold)
        return 0;
    if (std::isfinite(value) && std::isfinite(threshold) && value != 0 && threshold != 0 &&
        std::fabs(value - threshold) * 1e12 <= std::min(std::fabs(value), std::fabs(threshold)))
        return 0;
    return value < threshold ? -1 : 1;
}

QString textOf(const QJsonObject& object, const char* key)
{
    const QJsonValue v = object.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// A JSON value as message text: texts as they are, anything else empty.
std::string paramText(const QJsonValue& value)
{
    return value.isString() ? value.toString().toStdString() : std::string();
}

const char* const ExtraParams[] = {"process_name", "bytes_direction", "interface_index", "interface_name",
                                   "reboot_days",  "reboot_date",     "volume_name",     "daemon_name",
                                   "top_processes", "conditionName",  "num_of_minutes",  "idle_minutes",
                                   "user_list",    "max_capacity",    "design_capacity"};

std::wstring upper(const std::wstring& text)
{
    std::wstring out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return out;
}

// A whole number of seconds (0 for a fraction or no number), held within the
// figures' range.
std::int64_t readRunEvery(const QJsonObject& condition)
{
    const QJsonValue v = condition.value(QStringLiteral("runEverySeconds"));
    if (!v.isDouble() || v.toDouble() != std::floor(v.toDouble()))
        return 0;
    return timeFigure(v, AgentLib::ConditionFigures::MaxSeconds);
}

} // namespace

std::int64_t timeFigure(const QJsonValue& value, std::int64_t limit, std::int64_t fallback)
{
    if (!value.isDouble())
        return fallback;
    return AgentLib::ConditionFigures::clamp(value.toDouble(), limit);
}

std::int64_t resetThresholdSeconds(const QJsonObject& entry)
{
    return std::max<std::int64_t>(
        0, timeFigure(entry.value(QStringLiteral("resetThreshold")), AgentLib::ConditionFigures::MaxSeconds));
}

std::int64_t triggerDurationMinutes(const QJsonObject& entry)
{
    return std::max<std::int64_t>(
        0, timeFigure(entry.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("duration")),
                      AgentLib::ConditionFigures::MaxMinutes));
}

bool checkCondition(const QJsonObject& parameters, const QString& percentText, const QString& bytesText,
                    const QString& otherText)
{
    const QString op = parameters.value(QStringLiteral("operator")).toString().trimmed();
    const QString unit = parameters.value(QStringLiteral("unit")).toString().trimmed();
    const QJsonValue thresholdValue = parameters.value(QStringLiteral("threshold"));
    const double threshold = thresholdValue.isDouble() ? thresholdValue.toDouble() : 0.0;

    const int index = operatorIndex(op);
    if (index < 0) {
        qDebug() << "Wrong operator" << op << QStringList{"LT", "LE", "GT", "GE", "EQ", "NE"};
        return false;
    }
    const QString* selected = nullptr;
    if (unit == QLatin1String("PERCENT"))
        selected = &percentText;
    else if (unit == QLatin1String("BYTES"))
        selected = &bytesText;
    else if (unit == QLatin1String("CYCLES") || unit == QLatin1String("UPTIME_DAYS"))
        selected = &otherText;
    // No measurement to compare (unknown unit) or no number: nothing is met.
    if (!selected)
        return false;
    bool ok = false;
    double value = selected->toDouble(&ok);
    if (!ok)
        value = 0.0;
    if (std::isnan(value) || std::isnan(threshold))
        return false;

    const int c = compareValues(value, threshold);
    switch (index) {
    case 0: return c < 0;
    case 1: return c <= 0;
    case 2: return c > 0;
    case 3: return c >= 0;
    case 4: return c == 0;
    default: return c != 0;
    }
}

void composeConditionMessage(const QJsonObject& trigger, const QJsonObject& condition, QJsonObject& job,
                             const QDateTime& tickTime)
{
    const QJsonObject params = condition.value(QStringLiteral("parameters")).toObject();
    const QJsonValue startValue = condition.value(QStringLiteral("start_ts"));
    const QDateTime start = startValue.isUndefined() || startValue.isNull()
                                ? QDateTime()
                                : Utils::dateTimeFromJson(startValue, true);

    const QString name = textOf(trigger, "name");
    QString locCode = textOf(trigger, "loc_code");
    job.insert(QStringLiteral("sourceUid"), condition.value(QStringLiteral("conditionUid")).toString());

    QString unitValue = QStringLiteral("UNDEFINED_UNIT_VALUE");
    QString thresholdText = QStringLiteral("UNDEFINED_THRESHOLD");
    QString unitName = QStringLiteral("UNDEFINED_UNIT");
    const QString unit = params.value(QStringLiteral("unit")).toString();
    const double threshold = params.value(QStringLiteral("threshold")).toDouble();
    // The whole figure that was compared, however large (a double past the
    // 64-bit range is still a whole number and prints as one).
    auto wholeThreshold = [&] {
        if (!std::isfinite(threshold))
            return QString::number(threshold);
        if (std::fabs(threshold) < 9.2e18)
            return QString::number(static_cast<qint64>(threshold));
        return QString::number(std::trunc(threshold), 'f', 0);
    };
    if (unit == QLatin1String("PERCENT")) {
        unitValue = textOf(trigger, "percent");
        thresholdText = QString::number(threshold, 'g', 6);
        unitName = QStringLiteral("%");
    } else if (unit == QLatin1String("BYTES")) {
        unitValue = textOf(trigger, "bytes");
        thresholdText = wholeThreshold();
        unitName = QStringLiteral("bytes");
    } else if (unit == QLatin1String("CYCLES")) {
        unitValue = textOf(trigger, "cycles");
        thresholdText = wholeThreshold();
        unitName = QStringLiteral("cycles");
    } else {
        VRLOG_DEBUG("Unknown unit: {}", unit.toStdString());
    }

    QString operatorWord = QStringLiteral("UNDEFINED_OPERATOR");
    QString operatorCode;
    const int index = operatorIndex(params.value(QStringLiteral("operator")).toString());
    if (index >= 0 && thresholdText != QLatin1String("UNDEFINED_THRESHOLD")) {
        operatorWord = QLatin1String(OperatorWords[index]);
        operatorCode = QLatin1String(Operators[index]);
        locCode += operatorCode.toLower();
    }

    const QString startText = start.isValid() ? start.toString(Qt::ISODate) : QString();
    // The start is a UTC time and ends in "Z"; the tick time is given in the
    // UTC time zone and so ends in the numeric offset "+00:00".
    const QString endText = tickTime.toTimeZone(QTimeZone::utc()).toString(Qt::ISODate);
    const QString message = QStringLiteral("%1 (%2%5) is %3 threshold %4%5 from %6 to %7")
                                .arg(name)
                                .arg(unitValue)
                                .arg(operatorWord)
                                .arg(thresholdText)
                                .arg(unitName)
                                .arg(startText)
                                .arg(endText);
    job.insert(QStringLiteral("message"), message);

    LocalizedMessage localized;
    localized.key = locCode.toStdString();
    localized.addParam("unit_value", unitValue.toStdString());
    localized.addParam("unit", unitName.toStdString());
    localized.addParam("operator", operatorCode.toStdString());
    localized.addParam("threshold", thresholdText.toStdString());
    localized.addParam("start_date", startText.toStdString());
    localized.addParam("end_date", endText.toStdString());
    for (const char* key : ExtraParams) {
        const QJsonValue v = trigger.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isNull())
            localized.addParam(key, paramText(v));
    }

    if (trigger.value(QStringLiteral("custom")).toBool()) {
        const QJsonValue customParams = trigger.value(QStringLiteral("custom_params"));
        if (customParams.isArray()) {
            for (const QJsonValue& keyValue : customParams.toArray()) {
                const QString key = keyValue.toString();
                const QJsonValue v = trigger.value(key);
                if (!v.isUndefined() && !v.isNull())
                    localized.addParam(key.toStdString(), paramText(v));
                else
                    VRLOG_ERROR("Failed to find custom parameter '{}' on trigger info for condition of type '{}'",
                                key.toStdString(), condition.value(QStringLiteral("conditionUid")).toString().toStdString());
            }
        }
        if (trigger.contains(QStringLiteral("custom_message")))
            job.insert(QStringLiteral("message"), trigger.value(QStringLiteral("custom_message")));
        else
            job.insert(QStringLiteral("message"), name);
    }

    QJsonObject data;
    writeLocalizedMessage(localized, data);
    const QJsonArray outputs = trigger.value(QStringLiteral("script_result_condition_outputs")).toArray();
    if (!outputs.isEmpty()) {
        QJsonObject messageObject = data.value(QStringLiteral("message")).toObject();
        QJsonObject paramsObject = messageObject.value(QStringLiteral("params")).toObject();
        paramsObject.insert(QStringLiteral("conditions"), outputs);
        messageObject.insert(QStringLiteral("params"), paramsObject);
        data.insert(QStringLiteral("message"), messageObject);
    }
    job.insert(QStringLiteral("data"), data);
}

bool matchesAnyName(const std::wstring& name, const std::vector<std::wstring>& entries)
{
    static const std::wstring prefix = L"LABEL_MATCH:";
    const std::wstring upperName = upper(name);
    for (const std::wstring& entry : entries) {
        if (upper(entry) == upperName)
            return true;
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            const std::wstring pattern = entry.substr(prefix.size());
            VRLOG_DEBUG("Attempting to match: {} to name: {}", CommonUtils::toUtf8(pattern),
                        CommonUtils::toUtf8(name));
            if (CommonUtils::wildcardMatchW(name, pattern))
                return true;
        }
    }
    return false;
}

bool checkLastPatchInstalled(int days, bool osPatches, const PatchListSource& source, std::int64_t nowSeconds)
{
    if (!osPatches) {
        VRLOG_ERROR("Check Last patch disabled for non-os patches");
        return false;
    }
    const auto records = source ? source() : std::nullopt;
    if (!records)
        return false;
    const std::int64_t thresholdSeconds = static_cast<std::int64_t>(days) * 86400;
    for (const PatchRecord& record : *records) {
        if (record.status != "ALREADY_PATCHED" && record.status != "INSTALLED")
            continue;
        const auto [installed, ok] = CommonUtils::tryIsoUtcToEpoch(record.timeUtc);
        if (!ok) {
            VRLOG_DEBUG("Failed to parse time_utc for {} ", record.name);
            continue;
        }
        if (thresholdSeconds >= nowSeconds - installed) {
            VRLOG_DEBUG("Found installation after threshold {}", record.name);
            return false;
        }
    }
    return true;
}

void updateClosedLoopState(QJsonObject& entry, bool present, std::int64_t resetIfNotPresentSeconds,
                           const QDateTime& tickTime)
{
    static const QString Start = QStringLiteral("start_ts");
    static const QString End = QStringLiteral("end_ts");
    static const QString Reset = QStringLiteral("reset_ts");
    const std::string name = entry.value(QStringLiteral("name")).toString().toStdString();
    if (present) {
        if (entry.contains(Start) && !entry.contains(End))
            return;
        VRLOG_DEBUG("Closed Loop Condition in START state for: {}", name);
        entry.insert(Start, Utils::dateTimeToJson(tickTime, false, true));
        entry.remove(End);
        entry.remove(Reset);
        return;
    }
    if (entry.contains(Start)) {
        entry.remove(Start);
        if (!entry.contains(End)) {
            VRLOG_DEBUG("Closed Loop Condition in END state for: {}", name);
            entry.insert(End, Utils::dateTimeToJson(tickTime, false, true));
        }
    }
    if (resetIfNotPresentSeconds > 0 && entry.contains(End)) {
        const QDateTime end = Utils::dateTimeFromJson(entry.value(End), true);
        const std::int64_t absentMs = end.isValid() ? end.msecsTo(tickTime) : 0;
        // 64-bit: the limit of a long absence must not wrap.
        const std::int64_t limitMs = resetIfNotPresentSeconds > INT64_MAX / 1000 ? INT64_MAX
                                                                                 : resetIfNotPresentSeconds * 1000;
        VRLOG_DEBUG("resetIfNotPresentSeconds: checking not present ({} ms) and threshold ({} ms)", absentMs, limitMs);
        if (end.isValid() && absentMs >= limitMs) {
            VRLOG_DEBUG("Closed Loop Condition in RESET state for: {}", name);
            entry.insert(Reset, Utils::dateTimeToJson(tickTime, false, true));
            entry.remove(End);
        }
    }
}

bool ConditionSchedules::isDue(const QString& key, const QJsonObject& condition, time_point now) const
{
    if (readRunEvery(condition) <= 0)
        return true;
    const auto it = m_next.find(key);
    if (it == m_next.end())
        return true;
    if (now <= it->second) {
        const QDateTime next = QDateTime::fromSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::seconds>(it->second.time_since_epoch()).count(), Qt::UTC);
        VRLOG_INFO("Schedule delay for condition {} next scheduled time {}", key.toStdString(),
                   QLocale::c().toString(next, QStringLiteral("yyyy-MMM-dd HH:mm:ss")).toStdString());
        return false;
    }
    return true;
}

void ConditionSchedules::scheduleNextRun(const QString& key, const QJsonObject& condition, time_point now)
{
    const std::int64_t n = readRunEvery(condition);
    if (n >= 1)
        m_next[key] = now + std::chrono::seconds(n);
}

void removeResetTriggerUids(const QStringList& resetUids, QJsonArray& triggerUids)
{
    if (resetUids.isEmpty())
        return;
    QJsonArray kept;
    for (const QJsonValue& value : triggerUids) {
        const QJsonObject reference = value.toObject();
        const QString uid = reference.value(QStringLiteral("jobUid")).toString();
        const std::string messageName = reference.value(QStringLiteral("conditionMessageName")).toString().toStdString();
        const int hits = static_cast<int>(resetUids.count(uid));
        for (int i = 0; i < hits; ++i)
            VRLOG_DEBUG("Resetting trigger-> removing from to_update_trigger_uids: {} for: {}", uid.toStdString(),
                        messageName);
        if (hits == 0) {
            VRLOG_DEBUG("No reset found-> continuing to track: {}", messageName);
            kept.append(value);
        }
    }
    triggerUids = kept;
}

namespace {

// A walk over the members of one JSON object in a text, without parsing
// their values: their names (a name with an escape read by Qt's parser) and
// the bytes of each value. It gives up (false) on a text that ends before
// its structure does; the text's own correctness is judged by a parser,
// not here.
class MemberWalk {
public:
    explicit MemberWalk(const QByteArray& text) : p_(text.constData()), n_(text.size()) {}

    int blanks(int i) const
    {
        while (i < n_ && (p_[i] == ' ' || p_[i] == '\t' || p_[i] == '\n' || p_[i] == '\r'))
            ++i;
        return i;
    }
    // The members of the object whose "{" is at `at`, each handed to
    // `member(name, valueAt, valueEnd)`; `end` set past its "}".
    template <typename F>
    bool members(int at, int& end, F&& member) const
    {
        int i = blanks(at + 1);
        if (i < n_ && p_[i] == '}') {
            end = i + 1;
            return true;
        }
        while (i < n_) {
            i = blanks(i);
            if (i >= n_ || p_[i] != '"')
                return false;
            const int nameAt = i;
            bool escaped = false;
            if (!string(i, &escaped))
                return false;
            QByteArray name = QByteArray::fromRawData(p_ + nameAt + 1, i - 2 - nameAt);
            if (escaped) {
                const QJsonDocument read = Common::parseJsonDocument(
                    "[" + QByteArray::fromRawData(p_ + nameAt, i - nameAt) + "]");
                if (!read.isArray() || !read.array().first().isString())
                    return false;
                name = read.array().first().toString().toUtf8();
            }
            i = blanks(i);
            if (i >= n_ || p_[i] != ':')
                return false;
            i = blanks(i + 1);
            const int valueAt = i;
            if (!value(i))
                return false;
            member(name, valueAt, i);
            i = blanks(i);
            if (i < n_ && p_[i] == ',') {
                ++i;
                continue;
            }
            if (i < n_ && p_[i] == '}') {
                end = i + 1;
                return true;
            }
            return false;
        }
        return false;
    }

private:
public:
    // The values of the value at [at, end) (a text known to be JSON): the
    // value itself and every value nested in it, at any depth, as a parser
    // meets them (each member's value, each element of a list).
    std::size_t values(int at, int end) const
    {
        std::size_t count = 1;
        std::vector<bool> inList; // the open containers: true for a list
        for (int i = at; i < end;) {
            const char c = p_[i];
            if (c == '"') {
                if (!string(i, nullptr))
                    break;
                continue;
            }
            if (c == '{') {
                inList.push_back(false);
            } else if (c == '[') {
                inList.push_back(true);
                const int next = blanks(i + 1);
                if (next < end && p_[next] != ']')
                    ++count;
            } else if (c == '}' || c == ']') {
                if (!inList.empty())
                    inList.pop_back();
            } else if (c == ':' || (c == ',' && !inList.empty() && inList.back())) {
                ++count;
            }
            ++i;
        }
        return count;
    }

private:
    // Past the string whose opening quote is at i; `escaped` (when given)
    // told whether it holds an escape.
    bool string(int& i, bool* escaped) const
    {
        for (++i; i < n_; ++i) {
            if (p_[i] == '"') {
                ++i;
                return true;
            }
            if (p_[i] == '\\') {
                if (escaped)
                    *escaped = true;
                ++i;
            }
        }
        return false;
    }
    bool value(int& i) const
    {
        if (i < n_ && p_[i] == '"')
            return string(i, nullptr);
        if (i < n_ && (p_[i] == '{' || p_[i] == '[')) {
            int depth = 0;
            while (i < n_) {
                const char c = p_[i];
                if (c == '"') {
                    if (!string(i, nullptr))
                        return false;
                    continue;
                }
                if (c == '{' || c == '[')
                    ++depth;
                else if ((c == '}' || c == ']') && --depth == 0) {
                    ++i;
                    return true;
                }
                ++i;
            }
            return false;
        }
        const int from = i;
        while (i < n_ && p_[i] != ',' && p_[i] != '}' && p_[i] != ']' && p_[i] != ' ' && p_[i] != '\t' &&
               p_[i] != '\n' && p_[i] != '\r')
            ++i;
        return i > from;
    }

    const char* p_;
    int n_;
};

QByteArray bytesOf(const QByteArray& text, int from, int to)
{
    return QByteArray::fromRawData(text.constData() + from, to - from);
}

// The whole document read by Qt, then taken apart.
std::optional<StoredPolicy> readWholePolicy(const QByteArray& reply)
{
    StoredPolicy policy;
    QJsonDocument document = Common::parseJsonDocument(reply);
    if (!document.isObject())
        return std::nullopt;
    policy.members = document.object();
    document = QJsonDocument();
    policy.entries = policy.members.value(QStringLiteral("config")).toObject();
    policy.members.remove(QStringLiteral("config"));
    // Read whole, the document's order is gone: the policy holds the first
    // entries in key order.
    if (static_cast<std::size_t>(policy.entries.size()) > Common::Serialize::kMaximumPolicyConditions) {
        QJsonObject first;
        for (auto it = policy.entries.begin();
             static_cast<std::size_t>(first.size()) < Common::Serialize::kMaximumPolicyConditions; ++it)
            first.insert(it.key(), it.value());
        policy.entries = first;
    }
    return policy;
}

// A text known to be JSON, read a part at a time: the members but "config"
// from the text with an empty object in its place, then each entry of
// "config" from its own bytes. An entry that is no object reads as an empty
// object wherever the engine reads it; a list or a text is kept empty, so
// that what it held is never built. Nothing when the text cannot be walked
// so (the caller then reads it whole).
std::optional<StoredPolicy> readPolicyInParts(const QByteArray& reply)
{
    const MemberWalk walk(reply);
    const int rootAt = walk.blanks(0);
    if (rootAt >= reply.size() || reply.at(rootAt) != '{')
        return std::nullopt;
    std::optional<std::pair<int, int>> config;
    int rootEnd = 0;
    if (!walk.members(rootAt, rootEnd, [&](const QByteArray& name, int at, int end) {
            if (name == "config")
                config = std::make_pair(at, end); // the last one named so counts
        }))
        return std::nullopt;
    if (!config)
        return readWholePolicy(reply);

    StoredPolicy policy;
    QByteArray rest;
    rest.reserve(reply.size() - (config->second - config->first) + 2);
    rest.append(reply.constData(), config->first)
        .append("{}")
        .append(reply.constData() + config->second, reply.size() - config->second);
    QJsonDocument members = Common::parseJsonDocument(rest);
    rest = QByteArray();
    if (!members.isObject())
        return std::nullopt;
    policy.members = members.object();
    members = QJsonDocument();
    policy.members.remove(QStringLiteral("config"));
    if (reply.at(config->first) != '{')
        return policy; // "config" is no object: no entries

    // Inserted in key order: an object takes a key at its end cheaply, and
    // anywhere else at the cost of moving what follows it. An entry left out
    // by the bounds is kept as nothing: it removes an earlier entry of its key.
    std::vector<std::pair<QString, std::optional<QJsonValue>>> entries;
    QSet<QString> held; // the keys the policy holds so far, as the conditions' reader counts them
    bool read = true;
    int configEnd = 0;
    const bool walked = walk.members(config->first, configEnd, [&](const QByteArray& name, int at, int end) {
        if (!read)
            return;
        const QString key = QString::fromUtf8(name);
        const char first = reply.at(at);
        if (static_cast<std::size_t>(held.size()) >= Common::Serialize::kMaximumPolicyConditions && !held.contains(key))
            return;
        if (first == '{' && walk.values(at, end) > Common::Serialize::kMaximumConditionValues) {
            held.remove(key);
            entries.emplace_back(key, std::nullopt);
            return;
        }
        held.insert(key);
        if (first == '{') {
            const QJsonDocument entry = Common::parseJsonDocument(bytesOf(reply, at, end));
            read = entry.isObject();
            entries.emplace_back(key, entry.object());
        } else if (first == '[') {
            entries.emplace_back(key, QJsonArray());
        } else if (first == '"') {
            entries.emplace_back(key, QString());
        } else {
            const QJsonDocument scalar = Common::parseJsonDocument("[" + bytesOf(reply, at, end) + "]");
            read = scalar.isArray() && scalar.array().size() == 1;
            entries.emplace_back(key, read ? scalar.array().first() : QJsonValue());
        }
    });
    if (!walked || !read)
        return std::nullopt;
    // A key named twice keeps its last entry: the sort keeps their order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, value] : entries) {
        if (value)
            policy.entries.insert(key, *value);
        else
            policy.entries.remove(key);
    }
    return policy;
}

} // namespace

QJsonObject wholePolicy(const StoredPolicy& policy)
{
    QJsonObject whole = policy.members;
    whole.insert(QStringLiteral("config"), policy.entries);
    return whole;
}

QByteArray policyCopyText(const StoredPolicy& policy)
{
    // A document of up to a MiB is made whole and copied by the one rule; a
    // larger one is written compact, as the rule would, from its two parts:
    // the entries' text set in place of a stand-in among the other members.
    QByteArray copy = QJsonDocument(policy.entries).toJson(QJsonDocument::Compact);
    if (copy.size() <= Utils::IndentedCopyBytes) {
        copy = QByteArray();
        return Utils::jsonCopyText(QJsonDocument(wholePolicy(policy)));
    }
    const QString mark = QStringLiteral("\x01policy-entries-%1\x01").arg(QDateTime::currentMSecsSinceEpoch());
    QJsonObject around = policy.members;
    around.insert(QStringLiteral("config"), mark);
    const QByteArray text = QJsonDocument(around).toJson(QJsonDocument::Compact);
    // `"config":` and the stand-in as the writer writes them.
    const QByteArray stand =
        "\"config\":" +
        QJsonDocument(QJsonObject{{QStringLiteral("m"), mark}}).toJson(QJsonDocument::Compact).mid(5).chopped(1);
    const int at = text.indexOf(stand);
    if (at < 0 || text.indexOf(stand, at + 1) >= 0) {
        copy = QByteArray();
        return Utils::jsonCopyText(QJsonDocument(wholePolicy(policy)));
    }
    const int name = 9; // `"config":`
    copy.insert(0, text.constData(), at + name);
    copy.append(text.constData() + at + stand.size(), text.size() - at - stand.size());
    return copy;
}

std::optional<StoredPolicy> mergeConditionConfig(const QJsonObject& current, const QByteArray& reply, bool wellFormed)
{
    std::optional<StoredPolicy> fresh;
    const bool inParts = wellFormed && static_cast<std::size_t>(reply.size()) <= Common::kMaximumJsonBytes &&
                         !Common::jsonNestsTooDeep(std::string_view(reply.constData(), static_cast<std::size_t>(reply.size())));
    if (inParts)
        fresh = readPolicyInParts(reply);
    if (!fresh)
        fresh = readWholePolicy(reply);
    if (!fresh)
        return std::nullopt;
    static const char* const Carried[] = {"reset_ts", "start_ts", "triggerInfo", "triggerUids"};
    for (auto it = current.begin(); it != current.end(); ++it) {
        if (!fresh->entries.contains(it.key()))
            continue;
        const QJsonObject oldEntry = it.value().toObject();
        // Only an entry that carries state is written: each write of a
        // nested value adds to the document's bytes.
        if (std::none_of(std::begin(Carried), std::end(Carried),
                         [&](const char* key) { return oldEntry.contains(QLatin1String(key)); }))
            continue;
        QJsonObject entry = fresh->entries.value(it.key()).toObject();
        for (const char* key : Carried)
            if (oldEntry.contains(QLatin1String(key)))
                entry.insert(QLatin1String(key), oldEntry.value(QLatin1String(key)));
        fresh->entries.insert(it.key(), entry);
    }
    return fresh;
}

std::int64_t configUpdateTime(const QJsonObject& config)
{
    const QJsonValue v = config.value(QStringLiteral("updateTime"));
    if (!v.isString())
        return 0;
    bool ok = false;
    const qlonglong n = v.toString().toLongLong(&ok, 10);
    return ok ? n : 0;
}

void updateConditions(std::list<Conditions::ConditionPtr>& conditions, Conditions::ConditionMetList& met,
                      std::list<Conditions::ConditionPtr> fresh)
{
    auto sameKey = [](const Conditions::ConditionPtr& c, const std::string& key) { return c && c->m_data.uid == key; };
    for (auto it = conditions.begin(); it != conditions.end();) {
        const std::string key = (*it)->m_data.uid;
        const auto match = std::find_if(fresh.begin(), fresh.end(), [&](const auto& c) { return sameKey(c, key); });
        if (match != fresh.end()) {
            const auto record = std::find_if(met.begin(), met.end(),
                                             [&](const auto& m) { return m && sameKey(m->condition, key); });
            if (record != met.end())
                (*record)->condition = *match;
            *it = *match;
            fresh.erase(match);
            ++it;
        } else {
            met.remove_if([&](const auto& m) { return m && sameKey(m->condition, key); });
            it = conditions.erase(it);
        }
    }
    conditions.splice(conditions.end(), fresh);
}

QByteArray buildJobBatch(const QString& nodeId, const QJsonArray& jobs, bool indented)
{
    QJsonObject node;
    node.insert(QStringLiteral("nodeId"), nodeId);
    node.insert(QStringLiteral("jobs"), jobs);
    QJsonObject batch;
    batch.insert(QStringLiteral("nodes"), QJsonArray{node});
    return Utils::toOrderedJson(QJsonDocument(batch), false, indented ? QJsonDocument::Indented : QJsonDocument::Compact);
}

std::string truncateLogText(std::string text)
{
    constexpr std::size_t Limit = 512000;
    static const std::string Tail = "... [truncated]";
    if (text.size() > Limit) {
        text.resize(Limit - Tail.size());
        text += Tail;
    }
    return text;
}

RetryQueue::RetryQueue(std::chrono::milliseconds pause) : m_pause(std::max(pause, std::chrono::milliseconds(1)))
{
}

QStringList RetryQueue::keysOf(const QJsonArray& jobs)
{
    QStringList keys;
    QSet<QString> seen;
    const auto add = [&keys, &seen](const QString& key) {
        if (!seen.contains(key)) {
            seen.insert(key);
            keys.append(key);
        }
    };
    for (const QJsonValue& value : jobs) {
        const QJsonObject job = value.toObject();
        const QString condition = job.value(QStringLiteral("sourceConfigUid")).toString();
        const QString uid = job.value(QStringLiteral("jobUid")).toString();
        if (!condition.isEmpty())
            add(QStringLiteral("c:") + condition);
        if (!uid.isEmpty())
            add(QStringLiteral("j:") + uid);
    }
    return keys;
}

namespace {

bool intersects(const QSet<QString>& a, const QSet<QString>& b)
{
    const QSet<QString>& small = a.size() <= b.size() ? a : b;
    const QSet<QString>& large = a.size() <= b.size() ? b : a;
    for (const QString& key : small)
        if (large.contains(key))
            return true;
    return false;
}

} // namespace

bool RetryQueue::holdsAny(const QStringList& keys) const
{
    for (const Batch& batch : m_batches)
        for (const QString& key : keys)
            if (batch.keys.contains(key))
                return true;
    return false;
}

bool RetryQueue::heldBack(std::list<Batch>::const_iterator batch) const
{
    for (auto earlier = m_batches.begin(); earlier != batch; ++earlier)
        if (intersects(batch->keys, earlier->keys))
            return true;
    return false;
}

std::vector<bool> RetryQueue::heldBackFlags() const
{
    // One walk: a batch is held back when an earlier one names one of its
    // keys, so the keys seen so far are all it is compared with.
    std::vector<bool> flags;
    flags.reserve(m_batches.size());
    QSet<QString> earlier;
    for (const Batch& batch : m_batches) {
        flags.push_back(intersects(batch.keys, earlier));
        earlier.unite(batch.keys);
    }
    return flags;
}

void RetryQueue::rebuild(Batch& batch)
{
    const QStringList keys = keysOf(batch.jobs);
    batch.keys = QSet<QString>(keys.begin(), keys.end());
    batch.tags.clear();
    batch.tags.reserve(static_cast<std::size_t>(batch.jobs.size()));
    for (const QJsonValue& value : batch.jobs) {
        const QJsonObject job = value.toObject();
        const QString status = job.value(QStringLiteral("jobStatus")).toString();
        batch.tags.push_back(Batch::Tag{job.value(QStringLiteral("jobUid")).toString(),
                                        status == QLatin1String("TRIGGERED"), status == QLatin1String("RESET")});
    }
    batch.body = buildJobBatch(batch.nodeId, batch.jobs, false);
}

void RetryQueue::keepOnly(Batch& batch, const std::vector<bool>& keep)
{
    QJsonArray kept;
    for (int i = 0; i < batch.jobs.size(); ++i)
        if (keep[static_cast<std::size_t>(i)])
            kept.append(batch.jobs.at(i));
    batch.jobs = kept;
    rebuild(batch);
}

RetryQueue::Added RetryQueue::add(const QString& nodeId, const QJsonArray& jobs, time_point now)
{
    Batch batch;
    batch.id = m_nextId++;
    batch.nodeId = nodeId;
    batch.jobs = jobs;
    rebuild(batch);
    m_batches.push_back(std::move(batch));
    const auto added = std::prev(m_batches.end());
    Added result{added->id, std::nullopt};
    if (!heldBack(added)) {
        added->onItsWay = added->posted = true;
        added->sentAt = now;
        result.post = Post{added->id, added->body};
    }
    if (m_batches.size() > Capacity) {
        // Each step that applies takes something away, and the first two
        // apply a bounded number of times (all pairs at once; each batch's
        // replaced reports at once): making room ends after a number of
        // walks over the jobs that the batch count bounds.
        int pairs = 0;
        int replaced = 0;
        int merged = 0;
        while (m_batches.size() > Capacity) {
            if (const int dropped = dropRaisedAndReset())
                pairs += dropped;
            else if (const int gone = dropReplaced())
                replaced += gone;
            else if (mergeNeighbours())
                ++merged;
            else
                break; // only posts on their way: the next answer makes room
        }
        VRLOG_WARN("More than {} condition job batches wait for the server: {} alerts raised and reset meanwhile "
                   "dropped, {} reports replaced by later ones dropped, {} batches joined",
                   Capacity, pairs, replaced, merged);
    }
    return result;
}

bool RetryQueue::uidOnItsWay(const QString& uid) const
{
    const QString key = QStringLiteral("j:") + uid;
    for (const Batch& batch : m_batches)
        if (batch.onItsWay && batch.keys.contains(key))
            return true;
    return false;
}

int RetryQueue::dropRaisedAndReset()
{
    // Past the memory's bound every alert counts as heard of: no pair.
    if (m_heardForgotten)
        return 0;
    // One walk over the jobs, oldest first: each alert's first report, its
    // last RESET, by position, and whether a post on its way names it.
    struct Alert {
        bool raisedFirst = false;
        bool onItsWay = false;
        std::size_t lastReset = 0; // position + 1; 0: none
        std::vector<std::size_t> batches; // of its reports up to lastReset, by batch index
    };
    QHash<QString, Alert> alerts;
    QStringList order; // alerts by their first report, oldest first
    std::size_t position = 0;
    for (const Batch& batch : m_batches) {
        for (const Batch::Tag& tag : batch.tags) {
            ++position;
            if (tag.uid.isEmpty())
                continue;
            auto found = alerts.find(tag.uid);
            if (found == alerts.end()) {
                found = alerts.insert(tag.uid, Alert{tag.raised, false, 0, {}});
                order.append(tag.uid);
            }
            found->onItsWay = found->onItsWay || batch.onItsWay;
            if (tag.reset)
                found->lastReset = position;
        }
    }
    // The alerts that may go: raised first here, reset later, and never
    // heard of by the server (so no post on its way holds any of them).
    const auto goes = [this](const QString& uid, const Alert& alert) {
        return alert.raisedFirst && alert.lastReset > 0 && !alert.onItsWay && !m_heard.contains(uid);
    };
    // Where their reports up to that RESET are, in a second walk.
    std::vector<std::size_t> left; // jobs each batch keeps
    left.reserve(m_batches.size());
    position = 0;
    for (const Batch& batch : m_batches) {
        left.push_back(batch.tags.size());
        for (const Batch::Tag& tag : batch.tags) {
            ++position;
            const auto found = alerts.find(tag.uid);
            if (found != alerts.end() && position <= found->lastReset && goes(found.key(), *found))
                found->batches.push_back(left.size() - 1);
        }
    }
    // Oldest first, only as many as it takes to be within the bound: a pair
    // the bound does not force out still reaches the server after the
    // outage.
    QHash<QString, std::size_t> dropUpTo;
    std::size_t batches = m_batches.size();
    for (const QString& uid : order) {
        if (batches <= Capacity)
            break;
        const Alert& alert = alerts[uid];
        if (!goes(uid, alert))
            continue;
        dropUpTo.insert(uid, alert.lastReset);
        for (const std::size_t index : alert.batches)
            if (--left[index] == 0)
                --batches;
    }
    if (dropUpTo.isEmpty())
        return 0;
    if (dropUpTo.size() == 1)
        VRLOG_WARN("Alert {} was raised and reset while the server refused its reports: neither is sent",
                   dropUpTo.cbegin().key().toStdString());
    else
        VRLOG_WARN("{} alerts were raised and reset while the server refused their reports: none of their reports "
                   "is sent",
                   dropUpTo.size());
    position = 0;
    for (auto it = m_batches.begin(); it != m_batches.end();) {
        std::vector<bool> keep;
        keep.reserve(it->tags.size());
        bool changed = false;
        bool any = false;
        for (const Batch::Tag& tag : it->tags) {
            ++position;
            const auto drop = dropUpTo.constFind(tag.uid);
            keep.push_back(drop == dropUpTo.cend() || position > *drop);
            changed = changed || !keep.back();
            any = any || keep.back();
        }
        if (!any) {
            it = m_batches.erase(it);
            continue;
        }
        if (changed)
            keepOnly(*it, keep);
        ++it;
    }
    return dropUpTo.size();
}

int RetryQueue::dropReplaced()
{
    // Each alert's last report, by position, in one walk.
    QHash<QString, std::size_t> last;
    std::size_t position = 0;
    for (const Batch& batch : m_batches)
        for (const Batch::Tag& tag : batch.tags) {
            ++position;
            if (!tag.uid.isEmpty())
                last.insert(tag.uid, position);
        }
    // The oldest waiting batch that holds a replaced report loses all of its
    // replaced reports at once (what replaces a report comes after it, so
    // the positions after the changed batch stay true for the next call).
    position = 0;
    for (auto batch = m_batches.begin(); batch != m_batches.end(); ++batch) {
        const std::size_t first = position;
        position += batch->tags.size();
        if (batch->onItsWay)
            continue;
        std::vector<bool> keep;
        keep.reserve(batch->tags.size());
        int gone = 0;
        std::size_t at = first;
        for (const Batch::Tag& tag : batch->tags) {
            ++at;
            keep.push_back(tag.uid.isEmpty() || last.value(tag.uid) <= at);
            gone += keep.back() ? 0 : 1;
        }
        if (gone == 0)
            continue;
        if (gone == static_cast<int>(batch->tags.size()))
            m_batches.erase(batch);
        else
            keepOnly(*batch, keep);
        return gone;
    }
    return 0;
}

bool RetryQueue::mergeNeighbours()
{
    // The smallest such pair: a large batch is not rebuilt again and again
    // while small ones are there to join.
    auto best = m_batches.end();
    std::size_t bestSize = 0;
    for (auto batch = m_batches.begin(); batch != m_batches.end(); ++batch) {
        const auto next = std::next(batch);
        if (next == m_batches.end())
            break;
        if (batch->onItsWay || next->onItsWay || batch->nodeId != next->nodeId)
            continue;
        const std::size_t size = batch->tags.size() + next->tags.size();
        if (best == m_batches.end() || size < bestSize) {
            best = batch;
            bestSize = size;
        }
    }
    if (best == m_batches.end())
        return false;
    const auto next = std::next(best);
    for (const QJsonValue& job : next->jobs)
        best->jobs.append(job);
    rebuild(*best);
    m_batches.erase(next);
    return true;
}

std::vector<RetryQueue::Post> RetryQueue::taken(Id id, time_point now)
{
    const auto done = std::find_if(m_batches.begin(), m_batches.end(), [id](const Batch& b) { return b.id == id; });
    if (done == m_batches.end())
        return {};
    const QJsonArray jobs = done->jobs;
    m_batches.erase(done);
    rememberHeard(jobs, true);
    return sendFree(now);
}

std::vector<RetryQueue::Post> RetryQueue::sendFree(time_point now)
{
    std::vector<Post> posts;
    const std::vector<bool> held = heldBackFlags();
    std::size_t index = 0;
    for (auto it = m_batches.begin(); it != m_batches.end(); ++it) {
        const bool heldBackHere = held[index++];
        if (it->onItsWay || (it->posted && now < it->dueAt) || heldBackHere)
            continue;
        it->onItsWay = it->posted = true;
        it->sentAt = now;
        posts.push_back(Post{it->id, it->body});
    }
    return posts;
}

void RetryQueue::refused(Id id, time_point now, bool answered)
{
    const auto failed = std::find_if(m_batches.begin(), m_batches.end(), [id](const Batch& b) { return b.id == id; });
    if (failed == m_batches.end() || !failed->onItsWay)
        return; // dropped meanwhile, or already counted as refused
    failed->onItsWay = false;
    failed->dueAt = now + m_pause;
    if (!answered)
        rememberHeard(failed->jobs, false);
}

void RetryQueue::serverLists(const QStringList& uids)
{
    for (const QString& uid : uids)
        if (!uid.isEmpty())
            rememberHeard(uid);
}

bool RetryQueue::neverHeardOf(const QString& uid) const
{
    return !m_heardForgotten && !m_heard.contains(uid) && !uidOnItsWay(uid);
}

void RetryQueue::rememberHeard(const QJsonArray& jobs, bool surelyTaken)
{
    for (const QJsonValue& value : jobs) {
        const QJsonObject job = value.toObject();
        const QString uid = job.value(QStringLiteral("jobUid")).toString();
        if (uid.isEmpty())
            continue;
        if (surelyTaken && job.value(QStringLiteral("jobStatus")).toString() == QLatin1String("RESET"))
            m_heard.remove(uid);
        else
            rememberHeard(uid);
    }
}

void RetryQueue::rememberHeard(const QString& uid)
{
    if (m_heardForgotten || m_heard.contains(uid))
        return;
    if (m_heard.size() >= HeardBound) {
        // Forgetting some would let their reports go in pairs: every alert
        // counts as heard of from now on instead.
        VRLOG_WARN("More than {} alerts the server heard of are open: from now on no alert's reports are dropped "
                   "together at the bound of waiting condition job batches",
                   HeardBound);
        m_heardForgotten = true;
        m_heard.clear();
        m_heard.squeeze();
        return;
    }
    m_heard.insert(uid);
}

std::size_t RetryQueue::waiting() const
{
    return static_cast<std::size_t>(
        std::count_if(m_batches.begin(), m_batches.end(), [](const Batch& b) { return !b.onItsWay; }));
}

QJsonArray RetryQueue::jobs() const
{
    QJsonArray all;
    for (const Batch& batch : m_batches)
        for (const QJsonValue& job : batch.jobs)
            all.append(job);
    return all;
}

std::optional<RetryQueue::time_point> RetryQueue::nextDue() const
{
    std::optional<time_point> next;
    const auto consider = [&next](time_point t) {
        if (!next || t < *next)
            next = t;
    };
    const std::vector<bool> held = heldBackFlags();
    std::size_t index = 0;
    for (auto it = m_batches.begin(); it != m_batches.end(); ++it) {
        const bool heldBackHere = held[index++];
        if (it->onItsWay)
            consider(it->sentAt + AnswerWait);
        else if (!heldBackHere)
            consider(it->posted ? it->dueAt : time_point{}); // never posted: free now (room made at the bound)
    }
    return next;
}

std::vector<RetryQueue::Post> RetryQueue::takeDue(time_point now)
{
    std::vector<Id> unanswered;
    for (const Batch& batch : m_batches)
        if (batch.onItsWay && now - batch.sentAt >= AnswerWait)
            unanswered.push_back(batch.id);
    for (const Id id : unanswered)
        refused(id, now, false);
    return sendFree(now);
}

} // namespace Corvanta::Alerting
