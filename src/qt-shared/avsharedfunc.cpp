#include "qt-shared/avsharedfunc.h"

#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

namespace {

const char* const kForceProdKey = "av_force_use_prod_manifest";

// A region or data-centre label goes into a file name: nothing but
// lower-case letters, digits and "-".
bool usableLabel(const QString& label)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9-]+$"));
    return pattern.match(label).hasMatch();
}

QString serverHost() { return Settings::instance()->getHost(QStringLiteral("Host")); }

} // namespace

AVProductInfo::AVProductInfo(const QJsonObject& item)
    : name(item.value(QStringLiteral("name")).toString()),
      definitionStatus(item.value(QStringLiteral("definitionStatus")).toString()),
      version(item.value(QStringLiteral("version")).toString()),
      productState(item.value(QStringLiteral("productState")).toString())
{
}

bool IsInternalEnvEnabled() { return AgentLogger::isInternal(); }

bool isInternalTestHost()
{
    const QString domain =
        Settings::instance()->get(SettingsType::Agent, QStringLiteral("InternalTestDomain")).toString().trimmed().toLower();
    if (domain.isEmpty())
        return false;
    QString host = QUrl(serverHost()).host().toLower();
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

QString componentResourcesBaseUrl()
{
    QString base =
        Settings::instance()->get(SettingsType::Server, QStringLiteral("ComponentResourcesUrl")).toString().trimmed();
    if (base.isEmpty())
        base = serverHost();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QString getAntivirusManifestUrl(const QString& folderUrl, const QString& fileName)
{
    const bool forceProd = Settings::instance()->get(SettingsType::Agent, QLatin1String(kForceProdKey), false).toBool();
    VRLOG_INFO("{}: {}", kForceProdKey, forceProd);
    const bool internal = IsInternalEnvEnabled();
    VRLOG_INFO("IsInternalEnvEnabled: {}", internal);

    if (QUrl(folderUrl).scheme() != QLatin1String("https")) {
        VRLOG_ERROR("Refusing security product manifest location {}: not https", folderUrl);
        return QString();
    }
    // Development packages only for machines of the vendor's own test domain.
    const bool development = !forceProd && internal && isInternalTestHost();
    QString url = folderUrl + (development ? QStringLiteral("DEV/") : QStringLiteral("PROD/")) + fileName;
    if (!fileName.contains(QLatin1Char('.')))
        url += QStringLiteral(".json");
    if (AgentLogger::isVerbose())
        VRLOG_DEBUG("Antivirus Manifest Url: {}", url);
    return url;
}

QString antivirusManifestFileName(const QString& baseName)
{
    QString name = baseName;
    QString host = serverHost();
    if (host.count(QLatin1Char('.')) > 1) {
        static const QRegularExpression scheme(QStringLiteral("(https?\\:\\/\\/)(?!www\\.)"));
        host.remove(scheme);
        const QString label = host.section(QLatin1Char('.'), 0, 0);
        if (usableLabel(label))
            name += QLatin1Char('_') + label;
    }
    return name + QStringLiteral(".json");
}

QString crowdstrikeManifestFileName(bool multiTenancy, const QString& dataCenter)
{
    if (multiTenancy && usableLabel(dataCenter))
        return dataCenter + QStringLiteral("_crowdstrike_manifest.json");
    return antivirusManifestFileName(QStringLiteral("crowdstrike_manifest"));
}

QHash<QString, AVProductInfo> avProductsFromDataspec(const QJsonObject& answer)
{
    QHash<QString, AVProductInfo> products;
    for (const QJsonValue& item : answer.value(QStringLiteral("items")).toArray()) {
        const AVProductInfo info(item.toObject());
        products.insert(info.name, info);
    }
    return products;
}
