// The updater's downloads (manifest and packages) and the choice of package
// by processor class.

#include "patcher.h"

#include "agent-common/settings/proxy_data_handler.h"
#include "agent-common/settings/settings.h"
#include "agent-common/url_helpers.h"
#include "base/clock.h"
#include "qt-shared/update_packages.h"
#include "qt-shared/utils.h"
#include "qt-svclib/login/login_controller.h"

#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace Corvanta::Patcher {

namespace {

constexpr int kTries = 4;
constexpr long kTransferTimeoutSeconds = 360;
constexpr int kCommandTimeoutMs = 60000;

QString agentText(const char* key, SettingsType type = SettingsType::Agent)
{
    return Settings::instance()->get(type, QString::fromLatin1(key)).toString();
}

// "<DivisionUID>/<NodeId> A<Version>". The division id is kept in the
// server store by the login.
std::string userAgent()
{
    return QStringLiteral("%1/%2 A%3")
        .arg(agentText("DivisionUID", SettingsType::Server), agentText("NodeId"), agentText("Version"))
        .toStdString();
}

// A fresh file for one try: whatever is at the path goes first, and the new
// file is created exclusively, so a link planted there is never written
// through.
FILE* createTarget(const QByteArray& path)
{
    ::unlink(path.constData());
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "wb");
    if (!file)
        ::close(fd);
    return file;
}

bool selectPackage(const char* family, QString& url, QString& sha256, const QJsonObject& manifest)
{
    const QByteArray machine = Utils::runCommand(QStringLiteral("uname"), {QStringLiteral("-m")}, kCommandTimeoutMs);
    const Common::UpdatePackageClass* packageClass =
        Common::updatePackageClassFor(QString::fromUtf8(machine).toLower());
    if (!packageClass) {
        qWarning() << "Unhandled architecture:" << QString::fromUtf8(machine);
        return false;
    }
    const QString urlKey = Common::updatePackageKey(*packageClass, family, "url");
    const QString shaKey = Common::updatePackageKey(*packageClass, family, "sha256");
    if (!manifest.contains(urlKey) || !manifest.contains(shaKey)) {
        qWarning().noquote() << QStringLiteral("%1 %2 doesn't have an installer")
                                    .arg(QLatin1String(packageClass->name), QLatin1String(family));
        return false;
    }
    url = manifest.value(urlKey).toString();
    sha256 = manifest.value(shaKey).toString();
    return true;
}

} // namespace

QString loggableUrl(const QString& url)
{
    return QString::fromStdString(Common::loggableUrl(url.toStdString()));
}

std::size_t writeDownloadData(void* data, std::size_t size, std::size_t count, void* file)
{
    return std::fwrite(data, size, count, static_cast<FILE*>(file));
}

void waitBeforeRetry()
{
    Common::Clock& clock = Common::Clock::instance();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    std::srand(static_cast<unsigned>(seconds));
    int wait = std::rand() % 20;
    if (wait == 0)
        wait = 10;
    qInfo() << "Waiting" << wait << "seconds before retrying.";
    clock.sleepFor(std::chrono::seconds(wait));
}

bool curlDownload(const QString& url, const QString& filePath)
{
    Utils::removeFileQuiet(filePath);
    qDebug() << "Download" << loggableUrl(url) << "to" << filePath;

    const QByteArray path = QFile::encodeName(filePath);
    const QByteArray directory = QFile::encodeName(QFileInfo(filePath).absolutePath());
    const bool fileStays = ::access(path.constData(), F_OK) == 0;
    if (::access(directory.constData(), W_OK) != 0 || (fileStays && ::access(path.constData(), W_OK) != 0)) {
        qWarning() << "File or dir is not writable for current user" << filePath;
        return false;
    }

    const std::string address = url.toStdString();
    for (int attempt = 0; attempt < kTries; ++attempt) {
        CURL* curl = curl_easy_init();
        if (!curl)
            continue;
        CURLcode result = CURLE_WRITE_ERROR;
        FILE* target = createTarget(path);
        if (!target) {
            qWarning() << "Cannot create the download file" << filePath;
            curl_easy_cleanup(curl);
        } else {
            const std::string agent = userAgent();
            curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            // An error page is not the document asked for.
            curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
            curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeDownloadData);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, target);
            // TLS 1.2 at most, the program folder's CA file and the server's extra
            // CA file ("ExtraCaFile"), peer and host checked.
            QtPart::LoginController::setCurlCaBundle(curl);
            QtPart::LoginController::setCurlProxy(curl);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
            result = curl_easy_perform(curl);
            curl_easy_cleanup(curl);
            if (std::fclose(target) != 0 && result == CURLE_OK)
                result = CURLE_WRITE_ERROR;
        }
        if (result == CURLE_OK)
            return true;
        qWarning() << "Error on download file by patcher" << loggableUrl(url) << filePath << static_cast<int>(result);
        Common::ProxyDataHandler::instance()->reload();
        waitBeforeRetry();
    }
    return false;
}

bool selectAgentPackage(QString& url, QString& sha256, const QJsonObject& manifest)
{
    return selectPackage("agent", url, sha256, manifest);
}

bool selectPatcherPackage(QString& url, QString& sha256, const QJsonObject& manifest)
{
    return selectPackage("patcher", url, sha256, manifest);
}

} // namespace Corvanta::Patcher
