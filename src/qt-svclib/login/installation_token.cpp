// The installation token: where it comes from, what it names, and the lookup
// of the server's host by organisation id.

#include "qt-svclib/login/login_controller.h"

#include "agent-common/json_document.h"
#include "agent-common/server/answer_bound.h"
#include "agent-common/settings/settings.h"
#include "agent-common/url_helpers.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-svclib/login/login_support.h"
#include "qt-svclib/login/login_wait.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include "agent-common/regular_qfile.h"

namespace Corvanta::QtPart {

namespace {

const char* const kHandOverFile = "/tmp/.~";
const char* const kLookupPath = "/ws/global-token-lookup";
const char* const kCaBundleName = "/corvanta-curl-ca-bundle.crt";
// Where the lookup service lives: server settings of their own, so that a
// test installation (or a test) can point elsewhere.
const char* const kLookupHostSetting = "TokenLookupHost";
const char* const kLookupTestHostSetting = "TokenLookupTestHost";
const char* const kDefaultLookupHost = "https://lookup.corvanta.com";
const char* const kDefaultLookupTestHost = "https://lookup-qa.corvanta.com";
constexpr int kMaxLookupAttempts = 21;
constexpr long kLookupTimeoutSeconds = 360;
// A hand-over file is a token and perhaps a marker: never large.
constexpr ssize_t kMaxHandOverBytes = 64 * 1024;

Settings* store() { return Settings::instance(); }

QString serverText(const char* key)
{
    return store()->get(SettingsType::Server, QString::fromLatin1(key)).toString();
}

bool isGuid(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return pattern.match(text).hasMatch();
}

// A PEM file of CA certificates, read whole up to a bound no CA list reaches.
bool readCaFile(const QString& path, QByteArray& content)
{
    constexpr qint64 kMaxCaFileBytes = 16 * 1024 * 1024;
    QFile file;
    if (!Corvanta::Common::openForReading(file, path, false) || file.size() > kMaxCaFileBytes)
        return false;
    content = file.read(kMaxCaFileBytes);
    return !content.isEmpty();
}

QString lookupUrl(const char* key, const char* fallback)
{
    QString host = serverText(key).trimmed();
    if (host.isEmpty())
        host = QString::fromLatin1(fallback);
    if (!host.contains(QStringLiteral("://")))
        host.prepend(QStringLiteral("https://"));
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    return host + QString::fromLatin1(kLookupPath);
}

// A lookup in flight ends when the agent is asked to stop.
int stopWhenCancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return loginCancelRequested() ? 1 : 0;
}

// The body {"tokenUuid": "<id>"}: one space after the colon, the id escaped
// as a JSON string.
std::string lookupBody(const QString& clientUid)
{
    QByteArray quoted = QJsonDocument(QJsonArray{clientUid}).toJson(QJsonDocument::Compact);
    quoted = quoted.mid(1, quoted.size() - 2);
    return "{\"tokenUuid\": " + quoted.toStdString() + "}";
}

int randomPauseSeconds(int attempt)
{
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<long long> draw(0, 2147483647LL);
    const long long r = draw(generator);
    return 10 + static_cast<int>(r * (attempt + 1) * 5 / 2147483647LL);
}

} // namespace

bool LoginController::readTokenHandOverFile(QString& content)
{
    const std::string path = Common::rootedPath(kHandOverFile);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            VRLOG_WARN("Ignoring the token hand-over file {}: it is a symbolic link", path);
        return false;
    }
    struct stat st;
    // Only a file that root made and nobody else can change is trusted:
    // /tmp is open to every user.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        VRLOG_WARN("Ignoring the token hand-over file {}: not a root-owned regular file closed to other writers",
                   path);
        ::close(fd);
        return false;
    }
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<int>(n));
        if (bytes.size() > kMaxHandOverBytes)
            break;
    }
    ::close(fd);
    // Delete the file that was read, not whatever may have taken its name.
    struct stat now;
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        ::unlink(path.c_str());
    content = QString::fromUtf8(bytes.left(kMaxHandOverBytes));
    return true;
}

void LoginController::pickClientUid(const QStringList& parts, bool testInstallation, QString& clientUid)
{
    const int index = testInstallation ? 1 : 0;
    QString candidate = index < parts.size() ? parts.at(index).left(36) : QString();
    if (!isGuid(candidate)) {
        for (const QString& part : parts) {
            if (isGuid(part.left(36))) {
                candidate = part.left(36);
                break;
            }
        }
    }
    clientUid = candidate;
}

void LoginController::readInstallationToken(bool& invalidToken)
{
    QString token = serverText("TokenID");
    QString host = serverText("Host");
    if (!host.contains(QLatin1Char('.')))
        host.clear();
    QString clientUid = serverText("ClientUID").left(36);

    if (token.isEmpty()) {
        QString content;
        if (readTokenHandOverFile(content)) {
            const QStringList pieces =
                content.trimmed().split(QRegularExpression(QStringLiteral("[+|#]")), Qt::SkipEmptyParts);
            token = pieces.isEmpty() ? QString() : pieces.first();
            if (pieces.size() > 1)
                store()->set(SettingsType::Server, QStringLiteral("QA"), true);
            if (!token.isEmpty())
                store()->set(SettingsType::Server, QStringLiteral("TokenID"), token);
        }
    }
    if (token.isEmpty())
        return;

    VRLOG_INFO("Installation token found: {}", maskSecret(token));
    store()->set(SettingsType::Server, QStringLiteral("Port"), 443);

    const QStringList parts = token.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    bool testInstallation = false;
    if (parts.size() >= 2) {
        host = parts.first().contains(QLatin1Char('.')) ? parts.first() : QString();
        if (parts.first().toLower() == QLatin1String("qa")) {
            store()->set(SettingsType::Server, QStringLiteral("QA"), true);
            testInstallation = true;
        } else if (!host.isEmpty()) {
            VRLOG_INFO("Token Host: {}", host);
            store()->set(SettingsType::Server, QStringLiteral("Host"), host);
        }
    }

    pickClientUid(parts, testInstallation, clientUid);
    store()->set(SettingsType::Server, QStringLiteral("ClientUID"), clientUid.left(36));

    // The token stays for the next start when the lookup could not finish:
    // only the service's explicit rejection makes it invalid.
    bool keepToken = false;
    if (clientUid.isEmpty()) {
        VRLOG_ERROR("Invalid Token ClientUID: zero length");
    } else if (host.isEmpty()) {
        VRLOG_INFO("Token GUID: {}", maskSecret(clientUid));
        VRLOG_INFO("Quering ServerHost...");
        keepToken = true;
        for (int attempt = 1;; ++attempt) {
            QString found;
            std::int64_t status = 0;
            if (queryServerHost(clientUid, found, status)) {
                store()->set(SettingsType::Server, QStringLiteral("ClientUID"), clientUid);
                store()->set(SettingsType::Server, QStringLiteral("Host"), found);
                keepToken = false;
                break;
            }
            VRLOG_ERROR("Quering ServerHost Failed! Error: {}", status);
            if (status == 400 || status == 404) {
                invalidToken = true;
                keepToken = false;
                break;
            }
            if (attempt >= kMaxLookupAttempts || loginCancelRequested()) {
                VRLOG_WARN("Server host lookup gave up after {} attempts; the token is kept for the next start",
                           attempt);
                break;
            }
            const int pause = randomPauseSeconds(attempt);
            VRLOG_INFO("Waiting {} seconds before trying again...", pause);
            if (!loginWait(std::chrono::seconds(pause), false)) {
                VRLOG_WARN("Server host lookup interrupted; the token is kept for the next start");
                break;
            }
        }
    }
    if (!keepToken) {
        store()->remove(SettingsType::Server, QStringLiteral("TokenID"));
        store()->remove(SettingsType::Server, QStringLiteral("QA"));
    }
}

void LoginController::setCurlCaBundle(void* handle)
{
    CURL* curl = static_cast<CURL*>(handle);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_DEFAULT | CURL_SSLVERSION_MAX_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string path = Common::programFilesDir() + kCaBundleName;
    curl_easy_setopt(curl, CURLOPT_CAINFO, path.c_str()); // libcurl keeps its own copy

    // A private server's CA (the server setting "ExtraCaFile") is trusted
    // beside the bundle, as on the agent's own connections. libcurl takes one
    // CA source, so both go in as one PEM text.
    const QString extra = serverText("ExtraCaFile").trimmed();
    if (extra.isEmpty())
        return;
    QByteArray extraPem;
    if (!readCaFile(extra, extraPem)) {
        VRLOG_WARN("Extra CA file {} cannot be read; only the CA bundle is trusted", extra);
        return;
    }
    QByteArray pem;
    readCaFile(QString::fromStdString(path), pem); // a missing bundle leaves the extra CA alone
    pem += '\n';
    pem += extraPem;
    curl_blob blob;
    blob.data = pem.data();
    blob.len = static_cast<std::size_t>(pem.size());
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
}

void LoginController::setCurlProxy(void* handle)
{
    CURL* curl = static_cast<CURL*>(handle);
    const Common::UrlProxy proxy = Common::currentUrlProxy();
    if (proxy.host.empty() || proxy.bypass) {
        // Only the configured proxy: none from the environment.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.host.c_str());
    if (proxy.port != 0)
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    if (!proxy.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
}

bool LoginController::queryServerHost(const QString& clientUid, QString& host, std::int64_t& httpStatus)
{
    httpStatus = 0;
    const bool testFirst = settingIsTrue(store()->get(SettingsType::Server, QStringLiteral("QA"), 0));
    const QString production = lookupUrl(kLookupHostSetting, kDefaultLookupHost);
    const QString test = lookupUrl(kLookupTestHostSetting, kDefaultLookupTestHost);
    const std::string first = (testFirst ? test : production).toStdString();
    const std::string second = (testFirst ? production : test).toStdString();
    VRLOG_INFO("Quering hostname to {} for {}", first, maskSecret(clientUid));

    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    const std::string body = lookupBody(clientUid);
    // The lookup's answer is a small JSON object, held within its bound.
    Common::CurlAnswer answer(Common::kMaximumLoginAnswerBytes);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, first.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "CorvantaAgent");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kLookupTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    Common::boundCurlAnswer(curl, answer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stopWhenCancelled);
    setCurlCaBundle(curl);
    setCurlProxy(curl);

    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    httpStatus = status;
    if (result != CURLE_OK && !loginCancelRequested()) {
        answer = Common::CurlAnswer(Common::kMaximumLoginAnswerBytes);
        curl_easy_setopt(curl, CURLOPT_URL, second.c_str());
        result = curl_easy_perform(curl);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (result != CURLE_OK) {
        VRLOG_ERROR("Error querying hostname: {}", static_cast<int>(result));
        return false;
    }
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(answer.text));
    const QString found = document.object().value(QStringLiteral("agentServerPublicHostname")).toString();
    if (!document.isObject())
        VRLOG_INFO("Quering ServerHost: Invalid response!");
    else if (document.object().contains(QStringLiteral("agentServerPublicHostname")) && found.isEmpty())
        VRLOG_INFO("Response ServerHost: Invalid host!");
    if (found.isEmpty()) {
        VRLOG_ERROR("Error querying hostname: {}", 0);
        return false;
    }
    host = found;
    VRLOG_INFO("Response ServerHost: {}", found);
    return true;
}

} // namespace Corvanta::QtPart
