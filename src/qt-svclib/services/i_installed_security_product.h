#pragma once
// What the SentinelOne worker ("WORKER_SENTINELONE") tells the monitoring
// worker's "linuxThirdPartyAVSoftware" data set about its product. Any
// thread.

#include <QString>

class IInstalledSecurityProduct {
public:
    virtual ~IInstalledSecurityProduct() = default;
    // True, with the four values, while the product is installed.
    virtual bool installedProduct(QString& name, QString& definitionStatus, QString& version,
                                  QString& productState) = 0;
};
