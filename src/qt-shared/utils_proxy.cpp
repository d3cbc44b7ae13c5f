// Finding the proxy through which the agent reaches its server: the
// system-wide proxy variables and the framework's system proxy query.

#include "qt-shared/utils.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/settings/proxy_data_handler.h"
#include "agent-common/settings/settings.h"

#include <QDebug>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QUrl>

#include <mutex>
#include <utility>
#include <vector>

namespace {

// The environment and the proxy factory are process-wide: one detection at
// a time.
std::recursive_mutex g_detectionMutex;

std::mutex g_seamMutex;
Utils::SystemProxyQuery g_query;
Utils::EnvironmentWriter g_writer;

const std::vector<std::pair<QString, QString>>& proxyVariables()
{
    static const std::vector<std::pair<QString, QString>> names = {
        {QStringLiteral("http_proxy"), QStringLiteral("HTTP_PROXY")},
        {QStringLiteral("https_proxy"), QStringLiteral("HTTPS_PROXY")},
        {QStringLiteral("ftp_proxy"), QStringLiteral("FTP_PROXY")},
        {QStringLiteral("all_proxy"), QStringLiteral("ALL_PROXY")},
        {QStringLiteral("no_proxy"), QStringLiteral("NO_PROXY")},
    };
    return names;
}

void writeVariable(const QString& name, const QString& value)
{
    Utils::EnvironmentWriter writer;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        writer = g_writer;
    }
    if (writer) {
        writer(name, value);
        return;
    }
    // Recorded for the programs the agent starts, and put into the agent's
    // own environment as well: the framework's system proxy query reads the
    // proxy variables from there and nowhere else.
    Corvanta::AgentLib::getAgentEnvVariables()->set(name.toStdWString(), value.toStdWString());
    const QByteArray key = name.toLocal8Bit();
    if (value.isEmpty())
        qunsetenv(key.constData());
    else
        qputenv(key.constData(), value.toUtf8());
}

QList<QNetworkProxy> systemAnswer(const QNetworkProxyQuery& query)
{
    Utils::SystemProxyQuery seam;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        seam = g_query;
    }
    return seam ? seam(query) : QNetworkProxyFactory::systemProxyForQuery(query);
}

} // namespace

bool Utils::getEnvironmentProxy()
{
    std::lock_guard<std::recursive_mutex> lock(g_detectionMutex);
    // sudo gives the system-wide environment of a login, not the one this
    // service was started with.
    bool failed = false;
    const QByteArray raw = runCommand(QStringLiteral("sudo"), {QStringLiteral("env")}, 5000, nullptr, true, &failed);
    const QString answer = QString::fromUtf8(raw.constData()).trimmed(); // up to the first NUL
    if (failed || answer.isEmpty()) {
        // Without an answer nothing is known about the system's proxy; the
        // variables this process already has (for instance from its service
        // unit) stay as they are.
        qInfo() << "No answer about the system-wide environment; the agent's proxy environment is left as it is";
        return false;
    }
    const QString output =
        answer.split(QLatin1Char('\n')).filter(QStringLiteral("proxy"), Qt::CaseInsensitive).join(QLatin1Char('\n'));

    bool found = false;
    for (const auto& names : proxyVariables()) {
        const QRegularExpression pattern(names.first + QStringLiteral("=([^\\s]*)"),
                                         QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch match = pattern.match(output);
        QString value;
        if (match.hasMatch()) {
            value = match.captured(1);
            if (value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
                value = QStringLiteral("http://") + value.mid(8);
            found = true;
        }
        writeVariable(names.first, value);
        writeVariable(names.second, value);
    }
    if (found) {
        qInfo() << "System-wide proxy environment set to the agent";
        return true;
    }
    qInfo() << "No system-wide proxy environment variables found";
    return false;
}

bool Utils::getSystemProxy(QNetworkProxy& proxy)
{
    std::lock_guard<std::recursive_mutex> lock(g_detectionMutex);
    const bool usedSystem = QNetworkProxyFactory::usesSystemConfiguration();
    // Switching the factory on and off resets the application proxy that the
    // proxy handler applied; it is put back below.
    const QNetworkProxy applicationProxy = QNetworkProxy::applicationProxy();

    getEnvironmentProxy();
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    const QUrl server(Settings::instance()->get(SettingsType::Memory, QStringLiteral("Host")).toString());
    const QList<QNetworkProxy> answer = systemAnswer(QNetworkProxyQuery(server, QNetworkProxyQuery::UrlRequest));

    bool used = false;
    for (const QNetworkProxy& entry : answer) {
        switch (entry.type()) {
        case QNetworkProxy::DefaultProxy:
            qInfo() << "DefaultProxy detected but not used";
            continue;
        case QNetworkProxy::Socks5Proxy:
            qInfo() << "Socks5Proxy detected but not used";
            continue;
        case QNetworkProxy::NoProxy:
            if (entry.hostName().size() < 6)
                continue;
            qInfo() << "NoProxy detected and used";
            break;
        case QNetworkProxy::HttpProxy:
            break;
        case QNetworkProxy::HttpCachingProxy:
            qInfo() << "HttpCachingProxy detected but not used";
            continue;
        case QNetworkProxy::FtpCachingProxy:
            qInfo() << "FtpCachingProxy detected but not used";
            continue;
        }
        proxy = entry;
        qInfo().noquote() << "Auto detected Proxy info" << entry.hostName() + QLatin1Char(':') +
                                                               QString::number(entry.port())
                          << entry.user();
        used = true;
        break;
    }

    if (!usedSystem) {
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(applicationProxy);
    }
    return used;
}

bool Utils::getUserProxyInfo(QList<QNetworkProxy>& proxies)
{
    if (!proxies.isEmpty())
        return true;
    qInfo() << "Did not auto detect user proxy info";
    return false;
}

void Utils::installProxyDetection()
{
    Corvanta::Common::ProxyDetection detection;
    detection.systemProxy = [](QNetworkProxy& proxy) { return Utils::getSystemProxy(proxy); };
    detection.userProxies = [](QList<QNetworkProxy>& proxies) { return Utils::getUserProxyInfo(proxies); };
    Corvanta::Common::setProxyDetection(std::move(detection));
}

void Utils::setSystemProxyQuery(SystemProxyQuery query)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_query = std::move(query);
}

void Utils::setProxyEnvironmentWriter(EnvironmentWriter writer)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_writer = std::move(writer);
}
