#include "qt-svclib/workers/gravityzone/gravityzone_jobs.h"

#include "agent-common/json_document.h"
#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <vector>

namespace Corvanta::Common::GravityZone {

namespace {

bool isOne(const QByteArray& value)
{
    bool ok = false;
    return value.trimmed().toInt(&ok) == 1 && ok;
}

} // namespace

void processAntivirusJobs(const QByteArray& body, bool& retryInstallRequested, const JobHooks& hooks)
{
    const QJsonDocument doc = Corvanta::Common::parseJsonDocument(body);
    if (doc.isNull()) {
        qWarning() << "Failed to process antivirus job. Job document is empty";
        return;
    }
    qInfo() << "Got antivirus jobs from server. Process config...";
    const QJsonObject object = doc.object();
    if (object.isEmpty() || !object.contains(QLatin1String("jobs")))
        return;
    std::vector<QJsonObject> jobs;
    for (const QJsonValue& element : object.value(QLatin1String("jobs")).toArray()) {
        const QJsonObject job = element.toObject();
        if (!job.isEmpty())
            jobs.push_back(job);
    }
    // Each job holds the worker's thread for a second: a long list must not
    // hold it for longer than the bound.
    if (jobs.size() > static_cast<std::size_t>(kMaxJobsPerAnswer)) {
        VRLOG_WARN("GravityZone: {} antivirus jobs listed, only the last {} are processed", jobs.size(),
                   kMaxJobsPerAnswer);
        jobs.erase(jobs.begin(), jobs.end() - kMaxJobsPerAnswer);
    }
    for (const QJsonObject& job : jobs) {
        if (hooks.pause)
            hooks.pause();
        else
            Clock::instance().sleepFor(std::chrono::seconds(1));
        processAntivirusJob(job, retryInstallRequested, hooks);
    }
}

void processAntivirusJob(const QJsonObject& job, bool& retryInstallRequested, const JobHooks& hooks)
{
    if (!job.contains(QLatin1String("jobUid"))) {
        VRLOG_ERROR("Unable to process job without uid");
        return;
    }
    const QString source = job.value(QLatin1String("sourceUid")).toString();
    if (source.compare(QLatin1String(kRetryInstallSourceUid), Qt::CaseInsensitive) != 0) {
        VRLOG_ERROR("Undefined job uid found");
        return;
    }
    VRLOG_INFO("Received Job to retry installation!");
    retryInstallRequested = true;
    if (hooks.completed)
        hooks.completed(job, QStringLiteral("GRAVITYZONE_RETRY_INSTALL_COMPLETED"),
                        QStringLiteral("Agent will retry installation of GravityZone shortly"),
                        QStringLiteral("agent_gravityzone_retry_install_completed"));
}

bool recordNodeProductAnswer(bool jobSucceeded, const QByteArray& answerBody, const NodeProductRecord& record,
                             bool noRecord)
{
    if (!jobSucceeded)
        return false;
    VRLOG_DEBUG("gravityzoneSetNodeProductFinished {} ", QString::fromUtf8(answerBody));
    // Any answer holding the word (case-sensitive) acknowledges: servers
    // answer in more than one shape, and one that is not recognised would
    // have the report sent again for ever.
    if (noRecord || !answerBody.contains("SUCCESS"))
        return false;
    Settings* settings = Settings::instance();
    settings->set(SettingsType::Agent, QStringLiteral("GravityZoneNotified"), true);
    settings->set(SettingsType::Agent, QStringLiteral("GravityZoneNotifiedInstalledId"), record.installedId);
    settings->set(SettingsType::Agent, QStringLiteral("GravityZoneNotifiedCompanyId"), record.companyId);
    settings->set(SettingsType::Agent, QStringLiteral("GravityZoneInstallationStatus"), record.installationStatus);
    settings->set(SettingsType::Agent, QStringLiteral("GravityZoneActivationStatus"), record.activationStatus);
    return true;
}

bool isRebootRequired()
{
    const QString value =
        Settings::instance()->get(SettingsType::Agent, QStringLiteral("ForceGZReboot"), QStringLiteral("0")).toString();
    if (isOne(value.toUtf8())) {
        VRLOG_INFO("ForceGZReboot found.");
        return true;
    }
    return false;
}

bool isFullKit(const EnvironmentReader& env)
{
    if (env && isOne(env("GRAVITYZONE_FORCE_DOWNLOADER")))
        return false;
    return true;
}

bool hasNullInstallerLinks(const QJsonObject& serverConfig)
{
    return serverConfig.contains(QLatin1String("installerLinks")) &&
           serverConfig.value(QLatin1String("installerLinks")).isNull();
}

} // namespace Corvanta::Common::GravityZone
