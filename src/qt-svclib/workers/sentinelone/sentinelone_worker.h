#pragma once
// The SentinelOne worker: deploys the SentinelOne agent from the package
// named in its manifest (chosen by processor and package family), reports
// its state, and tells the monitoring worker about the installed product.

#include "qt-svclib/services/i_installed_security_product.h"
#include "qt-svclib/workers/avshared/security_product_worker.h"
#include "qt-svclib/workers/sentinelone/sentinelone_operations.h"

#include <memory>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}


// What the monitoring worker's security-software list gets of the product.
struct SentinelOneProductInfo {
    bool installed = false;
    QString name;            // "SentinelOne"
    QString version;
    QString productState;     // "ON"
    QString definitionStatus; // "Up-to-Date"
};

class SentinelOneWorker : public SecurityProductWorker, public IInstalledSecurityProduct {
    Q_OBJECT

public:
    static const SecurityProductRow& productRow();
    static constexpr int InfoIntervalMs = 900000;

    SentinelOneWorker(ManagerPtr manager, int heartBeatInterval,
                      std::unique_ptr<SentinelOneWorkerPrivate> platform = nullptr);
    ~SentinelOneWorker() override;

    // ---- seams ----
    // The transfer of the package; default: none (the attempt fails).
    void setInternet(std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> internet);
    // Runs `task` in the worker's thread after `ms`; default: a single-shot timer.
    void setInfoTimer(DelayFunction timer);

    QString siteToken() const;
    // The manifest entry of this machine's package; empty when none (message
    // and code say why for an unsupported machine).
    QJsonObject componentDescription(QString& message, QString& code);
    // "SentinelOne_linux-<cpu>_<deb|rpm>", or empty for an unsupported machine.
    static QString componentNameForMachine();
    bool downloadAndInstall(QString& message, QString& code);
    // Unpacks the package once into a private work folder beside it, installs
    // from there and removes the folder, whatever the outcome.
    bool unpackAndInstall(const QString& packagePath, QString& message, QString& code);
    // The component's folder under the data directory.
    QString componentFolder() const;
    // Empties the component's folder of everything but the package (run at
    // start and before each attempt).
    void removeLeftovers();
    // For the monitoring worker; from its thread too.
    SentinelOneProductInfo productInfo();
    // The service the monitoring worker needs: fills the four texts and
    // answers true when the product is installed.
    bool installedProduct(QString& name, QString& definitionStatus, QString& version,
                          QString& productState) override;

public slots:
    void getSentinelOneInfo();
    void getS1Manifest() { getManifest(); }

protected:
    bool isInstalled() override;
    QString installationVersion() override;
    QString installationId() override;
    bool installProduct(QString& message, QString& code) override;
    QString manifestName() const override;
    bool rebootPending() const override;
    void afterStartProduct() override;

private:
    std::unique_ptr<SentinelOneWorkerPrivate> d;
    std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> internet_;
    DelayFunction infoTimer_;
};
