#pragma once
// Shared pieces of the security-product workers: where a product's manifest
// lives on the component resources server, and the record of a security
// product found on the machine.

#include <QHash>
#include <QJsonObject>
#include <QString>

// One security product found on the machine (the monitoring worker's
// "linuxThirdPartyAVSoftware" items). Missing or non-text members are empty.
struct AVProductInfo {
    AVProductInfo() = default;
    explicit AVProductInfo(const QJsonObject& item);

    QString name;
    QString definitionStatus;
    QString version;
    QString productState;
};

// The logger's process-wide internal-environment flag.
bool IsInternalEnvEnabled();

// True when the server host ("Host" as the settings store resolves it) is
// the agent setting "InternalTestDomain" or lies below it (ends with "."
// and the domain). An empty setting makes no host internal.
bool isInternalTestHost();

// The base URL of the component resources server: the server setting
// "ComponentResourcesUrl", else the server's own address; no trailing "/".
QString componentResourcesBaseUrl();

// <folderUrl><"PROD/" | "DEV/"><fileName>, with ".json" appended when the
// name has no "." at all. "DEV/" only when "av_force_use_prod_manifest" is
// false, the internal-environment flag is set and the server host is an
// internal test host. The folder URL must be https: products are installed
// as root; anything else gives an empty text and an error line.
QString getAntivirusManifestUrl(const QString& folderUrl, const QString& fileName);

// "<baseName>[_<region>].json": the region is the first label of the
// server host when that host has more than one "."; a label that is not
// made of [a-z0-9-] only is left out.
QString antivirusManifestFileName(const QString& baseName);
// CrowdStrike: "<dataCenter>_crowdstrike_manifest.json" when multiTenancy
// is true and the data centre is a usable label, otherwise the regional name.
QString crowdstrikeManifestFileName(bool multiTenancy, const QString& dataCenter);

// name -> product, from a "linuxThirdPartyAVSoftware" answer ("items" at the
// top level); a later item of the same name replaces an earlier one.
QHash<QString, AVProductInfo> avProductsFromDataspec(const QJsonObject& answer);
