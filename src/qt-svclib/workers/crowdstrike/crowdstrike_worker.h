#pragma once
// The CrowdStrike Falcon sensor worker. On Linux no sensor package exists for
// any architecture: the worker keeps policy and manifest current, runs an
// installation attempt whenever the policy and the install schedule (or a
// retry job) allow it, reports each failure, answers retry jobs and gives the
// monitoring worker its "antivirusStatus" data set.

#include "qt-svclib/workers/avshared/security_product_worker.h"

#include <memory>

class CrowdstrikeWorker;

// The platform part: what the installed sensor says about itself.
class CrowdstrikeWorkerPrivate {
public:
    explicit CrowdstrikeWorkerPrivate(CrowdstrikeWorker* worker) : q(worker) {}
    virtual ~CrowdstrikeWorkerPrivate();
    bool isInstalled() const;
    QString getInstallationVersion() const;
    QString installationId() const;
    QString customerId() const;

private:
    CrowdstrikeWorker* q;
};

class CrowdstrikeWorker : public SecurityProductWorker {
    Q_OBJECT

public:
    static const SecurityProductRow& productRow();

    CrowdstrikeWorker(ManagerPtr manager, int heartBeatInterval,
                      std::unique_ptr<CrowdstrikeWorkerPrivate> platform = nullptr);
    ~CrowdstrikeWorker() override;

    // The data centre of a multi-tenant customer; empty otherwise.
    QString getRegion() const;
    QString getManifestName() const { return manifestName(); }

public slots:
    void getCrowdstrikeManifest() { getManifest(); }

protected:
    bool isInstalled() override;
    QString installationVersion() override;
    QString installationId() override;
    bool installProduct(QString& message, QString& code) override;
    QString manifestName() const override;
    void addReportContent(QJsonObject& content, AVNodeInfoState state) override;
    void installationAttempt() override;
    void resetSettingsBeforeAttempt() override;

private:
    std::unique_ptr<CrowdstrikeWorkerPrivate> d;
};
