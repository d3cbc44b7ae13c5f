#include "qt-svclib/workers/gravityzone/gravityzone_installers_config.h"

#include "agent-common/json_document.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QUrl>

#include <algorithm>

namespace Corvanta::Common::GravityZone {

namespace {

const QByteArray* findHeader(const std::map<QByteArray, QByteArray>& headers, const char* name)
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return &value;
    return nullptr;
}

} // namespace

QJsonObject InstallersConfig::withMaskedLinks(const QJsonObject& serverConfig)
{
    QJsonObject copy = serverConfig;
    const QJsonValue links = copy.value(QLatin1String("installerLinks"));
    if (!links.isObject())
        return copy;
    QJsonObject masked = links.toObject();
    for (auto it = masked.begin(); it != masked.end(); ++it)
        if (it.value().isString())
            it.value() = NetJob::shownUrl(QUrl(it.value().toString()), true);
    copy.insert(QStringLiteral("installerLinks"), masked);
    return copy;
}

InstallersConfig::InstallersConfig(EnvironmentReader env, ActivitySink activity, QString dataDirectory)
    : installersRetryAfter(Clock::instance().nowMs() / 1000), env_(std::move(env)), activity_(std::move(activity)),
      dataDirectory_(std::move(dataDirectory))
{
}

bool InstallersConfig::envIsOne(const char* name) const
{
    bool ok = false;
    const int value = env_ ? env_(name).trimmed().toInt(&ok) : 0;
    return ok && value == 1;
}

QString InstallersConfig::requestPath(const QString& componentResourcesBase)
{
    installersRetryAfter = 0;
    QString path = QStringLiteral("/ws/agent/config/gravityzone");
    if (regenerateInstallerLinks || envIsOne("GRAVITYZONE_FORCE_REGENERATE_INSTALL_LINKS"))
        path += QStringLiteral("?forceRegenerate=1");
    if (envIsOne("GRAVITYZONE_USE_SAMPLE_POLICY")) {
        VRLOG_DEBUG("GravityZone: Sample policy used");
        path = componentResourcesBase + QStringLiteral("/components/gravityzone/sample_policy_tmp_2.json");
    }
    return path;
}

void InstallersConfig::handleAnswer(const InstallersAnswer& answer, QJsonObject& serverConfig,
                                    QJsonObject& genericConfig)
{
    const int status = answer.status;
    if (status != 200) {
        if (const QByteArray* retry = findHeader(answer.headers, "Retry-After")) {
            bool ok = false;
            qint64 seconds = retry->trimmed().toLongLong(&ok);
            if (!ok || seconds < 0)
                seconds = 0;
            seconds = std::min(seconds, kMaxRetryAfterSecs);
            installersRetryAfter = Clock::instance().nowMs() / 1000 + seconds;
            VRLOG_INFO("GravityZone: 'Retry-After' detected. Wait for {} seconds before retry to get GZ config. "
                       "ResponseCode: {}. jobID# {}",
                       seconds, status, answer.jobId);
            serverConfig = QJsonObject();
            genericConfig = QJsonObject();
            return;
        }
        if ((status == 400 || status == 500) && !onceFlags.count(kOnceFailed4xx500)) {
            QString incident;
            const QJsonDocument doc = Corvanta::Common::parseJsonDocument(answer.body);
            if (doc.isObject())
                incident = doc.object().value(QStringLiteral("incidentId")).toVariant().toString();
            VRLOG_INFO("GravityZone: ServerConfig -> 400/500 detected. ResponseCode: {}. jobID# {}. IncidentId: {}",
                       status, answer.jobId, incident);
            if (activity_)
                activity_(QStringLiteral("GRAVITYZONE_DOWNLOAD_FAILED"),
                          QCoreApplication::translate("GravityZoneWorker", "GravityZone: Unable to get installer config"),
                          QStringLiteral("agent_act_gravityzone_download_failed_config"));
            onceFlags.insert(kOnceFailed4xx500);
        } else if (status >= 501 && status <= 599 && !onceFlags.count(kOnce5xx)) {
            VRLOG_INFO("GravityZone: ServerConfig -> 5XX detected. ResponseCode: {}. jobID# {}", status, answer.jobId);
            onceFlags.insert(kOnce5xx);
        }
    }
    // An error page is never a configuration: only a 200 answer is taken in.
    if (answer.success && status == 200) {
        // The installer links carry the vendor's tokens: the body is never logged.
        VRLOG_DEBUG(" OK! LAMBDA {} {} {}", " jobID#", answer.jobId, "secured");
        serverConfig = Corvanta::Common::parseJsonDocument(answer.body).object();
        const QByteArray enabled = env_ ? env_("GRAVITYZONE_ENABLED_VALUE") : QByteArray();
        if (!enabled.isEmpty()) {
            bool ok = false;
            const bool value = enabled.trimmed().toInt(&ok) == 1 && ok;
            serverConfig.insert(QStringLiteral("enabled"), value);
            VRLOG_DEBUG("GravityZone: Sample 'enabled' value used {}", value);
        }
        Utils::writeToFile(Utils::jsonCopyText(QJsonDocument(withMaskedLinks(serverConfig))),
                           cacheFileName(), QStringLiteral("policy"), dataDirectory_);
    } else if (!answer.success) {
        VRLOG_DEBUG(" ERROR LAMBDA jobID# {}", answer.jobId);
    }
}

} // namespace Corvanta::Common::GravityZone
