#pragma once
// SentinelOne on Linux: installing its package with the distribution's
// package manager and asking the installed agent about itself, only through
// its tool "sentinelctl" (under the installation root). Commands run through
// the shared command runner, never a shell; waits use the process clock.

#include <QString>

#include <utility>

struct SentinelOneInstallArgs {
    QString destinationDir;  // folder the package was unpacked into
    QString installerPath;   // the .deb or .rpm inside it
    QString managementToken; // the site token: a secret, never logged
    qint32 waitCount = 0;
    qint32 waitLimit = 20; // 15-second waits for the tool after the package manager ran
};

class SentinelOneWorker;

class SentinelOneWorkerPrivate {
public:
    explicit SentinelOneWorkerPrivate(SentinelOneWorker* worker = nullptr) : q(worker) {}
    virtual ~SentinelOneWorkerPrivate();

    static QString sentinelctlPath();
    // Installs the package, waits for the tool, sets the token and starts the
    // agent. Fills message and code; the tool's last output goes to the
    // install state.
    bool cuInstallCallback(const SentinelOneInstallArgs& args, QString& message, QString& code);
    QString getInstallationVersion();
    // (installation id, agent version); cached, refreshed when forced or
    // when a cached text is empty. Safe from several threads.
    std::pair<QString, QString> getInstallationID(bool force);
    bool isInstalled();

    // Forgets the cached identity (tests).
    static void resetIdentityCache();

private:
    SentinelOneWorker* q;
};
