// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include "agent-common/globals.h"
#include "agent-common/regular_qfile.h"
#include "agent-common/settings/settings.h"
#include "agent-common/stopwatch.h"
#include "base/root_paths.h"
#include "logging/vr_logger.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonParseError>

#include <memory>
#include <mutex>

namespace {

constexpr qint64 kMaxOverrideBytes = 1048576;
constexpr int kMaxOverrideRecords = 10;

const QStringList& definitionStatusValues()
{
    static const QStringList values{QStringLiteral("Out-of-Date"), QStringLiteral("Up-to-Date"),
                                    QStringLiteral("Unknown")};
    return values;
}

const QStringList& productStateValues()
{
    static const QStringList values{QStringLiteral("ON"), QStringLiteral("OFF"), QStringLiteral("EXPIRED"),
                                    QStringLiteral("SNOOZED"), QStringLiteral("UNKNOWN")};
    return values;
}

QString inList(const QStringList& list, const QString& text)
{
    for (const QString& v : list)
        if (v.compare(text, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

} // namespace

bool MonitoringWorkerPrivate::thirdPartyAVResetDue()
{
    static std::once_flag once;
    static std::uint64_t interval = 0;
    static std::unique_ptr<Corvanta::Common::StopWatch> watch;
    std::call_once(once, [] {
        bool ok = false;
        const qulonglong value = Settings::instance()
                                     ->get(SettingsType::Agent, QStringLiteral("ThirdPartyAVSoftwareDataspecReset"),
                                           QStringLiteral("86400"))
                                     .toString()
                                     .toULongLong(&ok);
        interval = ok ? value : 0;
        watch = std::make_unique<Corvanta::Common::StopWatch>();
        VRLOG_INFO("ThirdPartyAVSoftwareDataspec reset is set for {} secs", interval);
    });
    return thirdPartyAVResetDue(*watch, interval);
}

bool MonitoringWorkerPrivate::thirdPartyAVResetDue(Corvanta::Common::StopWatch& watch, std::uint64_t interval)
{
    const std::int64_t elapsed = watch.elapsedSeconds();
    if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < interval)
        return false;
    VRLOG_INFO("ThirdPartyAvSoftwareDataspec is being reset due to timeout, last full serialization was {} seconds "
               "ago and expected every {} seconds",
               elapsed, interval);
    watch.restart();
    return true;
}

QJsonObject MonitoringWorkerPrivate::collectThirdPartyAVSoftwareData(QJsonDocument& document, const QDateTime& monTime,
                                                                     bool reset)
{
    QJsonObject rowTemplate{{QStringLiteral("_action_"), reset ? QStringLiteral("update") : QStringLiteral("insert")},
                            {QStringLiteral("manual"), QStringLiteral("false")}};
    QJsonArray rows;

    QString name, status, version, state;
    const bool sentinelOne = sentinelOneStatus && sentinelOneStatus(name, status, version, state);
    if (sentinelOne) {
        VRLOG_DEBUG("SentinelOne product name: {}, def_status: {}, version: {}, pr_state: {}", name, status,
                    version, state);
        QJsonObject row = rowTemplate;
        row.insert(QStringLiteral("name"), name);
        row.insert(QStringLiteral("version"), version);
        row.insert(QStringLiteral("definitionStatus"), status);
        row.insert(QStringLiteral("productState"), state);
        rows.append(row);
    } else {
        VRLOG_DEBUG("Looks like SentinelOne not installed");
    }

    QFile file;
    if (Corvanta::Common::openForReading(file,
                                         QString::fromStdString(Corvanta::Common::programDataDir()) +
                                             QStringLiteral("/customization/av_override.json"),
                                         true)) {
        if (file.size() > kMaxOverrideBytes) {
            VRLOG_WARN("AV Override json is over 1MB size, ignoring it.");
        } else {
            VRLOG_INFO("AV Override json found.");
            QByteArray text = file.read(kMaxOverrideBytes + 1);
            text.replace('\n', ' ').replace('\r', ' ');
            QJsonParseError error{};
            const QJsonDocument parsed = Corvanta::Common::parseJsonDocument(text, &error);
            if (error.error != QJsonParseError::NoError) {
                VRLOG_ERROR("Unable to parse AV Override json data, error: {} | {}", error.errorString(),
                            QString::fromUtf8(text));
            } else if (parsed.object().contains(QStringLiteral("av_override"))) {
                int count = 0;
                for (const QJsonValue& v : parsed.object().value(QStringLiteral("av_override")).toArray()) {
                    if (++count > kMaxOverrideRecords) {
                        VRLOG_WARN("AV Override json has more than {} records, ignoring others.", kMaxOverrideRecords);
                        continue;
                    }
                    const QJsonObject record = v.toObject();
                    const QString avName = record.value(QStringLiteral("av_name")).toString();
                    const QString avVersion = record.value(QStringLiteral("av_version")).toString();
                    const QString avStatus = record.value(QStringLiteral("av_status")).toString();
                    const QString avState = record.value(QStringLiteral("av_state")).toString();
                    if (avName.isEmpty())
                        continue;
                    VRLOG_INFO("AV Override found: name: {}, version {}, definitionStatus {}, productState {}", avName,
                               avVersion, avStatus, avState);
                    const QString definition = inList(definitionStatusValues(), avStatus);
                    if (definition.isEmpty()) {
                        VRLOG_ERROR("Unable to parse AV Override definition status: {}", avStatus);
                        continue;
                    }
                    const QString product = inList(productStateValues(), avState);
                    if (product.isEmpty()) {
                        VRLOG_ERROR("Unable to parse AV Override product state: {}", avState);
                        continue;
                    }
                    QJsonObject row = rowTemplate;
                    row.insert(QStringLiteral("name"), avName);
                    row.insert(QStringLiteral("version"), avVersion);
                    row.insert(QStringLiteral("definitionStatus"), definition);
                    row.insert(QStringLiteral("productState"), product);
                    row.insert(QStringLiteral("manual"), QStringLiteral("true"));
                    rows.append(row);
                }
            }
        }
    }

    MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("thirdPartyAVSoftware"), monTime, rows);
    const QJsonObject result{{QStringLiteral("items"), rows}};
    if (AgentLogger::isVerbose())
        VRLOG_DEBUG("Antivirus Data: {}", QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact)));
    return result;
}
