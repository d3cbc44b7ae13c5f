#pragma once
// The GravityZone worker's smaller operations: the antivirus-jobs answer with
// its one job kind (retry the installation), recording a node-product report
// the server accepted, and the checks the heartbeat and the installation ask
// (forced reboot, which kit, null installer links).
//
// The environment, the pause between jobs and the job-completion sink are
// injected; recorded state goes to the agent settings.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace Corvanta::Common::GravityZone {

inline constexpr const char* kRetryInstallSourceUid = "0e78d8ba-6f67-4cc5-9ea4-f8adea02ec23";

struct JobHooks {
    // Completion of a job: (job, activity status, message, localisation key).
    std::function<void(const QJsonObject& job, const QString& status, const QString& message, const QString& locKey)>
        completed;
    // The pause before each job; default: one second on the process Clock.
    std::function<void()> pause;
};

// Jobs of one answer that are looked at, at most (each takes a one-second
// pause in the worker's thread): the last ones listed.
inline constexpr int kMaxJobsPerAnswer = 100;

// The body of a successful antivirus-jobs answer. Sets retryInstallRequested
// when a retry job came.
void processAntivirusJobs(const QByteArray& body, bool& retryInstallRequested, const JobHooks& hooks);
void processAntivirusJob(const QJsonObject& job, bool& retryInstallRequested, const JobHooks& hooks);

struct NodeProductRecord {
    QString installedId;
    QString companyId;
    QString installationStatus;
    QString activationStatus;
};

// The answer of a node-product submission: records what was reported when the
// server confirmed it (the answer's "resultCode" is "SUCCESS") and the caller
// asked for it.
// True when the record was written.
bool recordNodeProductAnswer(bool jobSucceeded, const QByteArray& answerBody, const NodeProductRecord& record,
                             bool noRecord);

using EnvironmentReader = std::function<QByteArray(const char* name)>;

// The agent setting "ForceGZReboot" is 1.
bool isRebootRequired();
// The full kit unless GRAVITYZONE_FORCE_DOWNLOADER is 1.
bool isFullKit(const EnvironmentReader& env);
// "installerLinks" is present and JSON null.
bool hasNullInstallerLinks(const QJsonObject& serverConfig);

} // namespace Corvanta::Common::GravityZone
