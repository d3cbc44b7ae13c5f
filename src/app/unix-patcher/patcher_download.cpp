// The updater's downloads (manifest and packages) and the choice of package
// by processor class.

#include "patcher.h"

#include "agent-common/held_folder.h"
#include "agent-common/server/answer_bound.h"
#include "agent-common/settings/proxy_data_handler.h"
#include "agent-common/settings/settings.h"
#include "agent-common/url_helpers.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "qt-shared/update_packages.h"
#include "qt-shared/utils.h"
#include "qt-svclib/login/login_controller.h"

#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Corvanta::Patcher {

namespace {

// A check folder holds the one program member a run unpacked; nothing a run
// made there goes deeper than this.
constexpr int kMaxLeftoverDepth = 8;

// What mkstemp and mkdtemp make of the prefix: it and six letters or digits.
bool ownName(const std::string& name, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    return name.size() == length + 6 && name.compare(0, length, prefix) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(length), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::vector<std::string> namesIn(int folderFd)
{
    std::vector<std::string> names;
    const int listFd = ::dup(folderFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes the entry `name` of the held folder with what it holds: a link
// goes itself (never followed), a folder only on the folder's own file
// system and only as deep as a run makes them.
bool removeEntryAt(int folderFd, const std::string& name, dev_t device, int depth)
{
    struct stat st;
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(folderFd, name.c_str(), 0) == 0;
    if (st.st_dev != device || depth >= kMaxLeftoverDepth)
        return false;
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool all = true;
    for (const std::string& child : namesIn(fd))
        all = removeEntryAt(fd, child, device, depth + 1) && all;
    ::close(fd);
    return all && ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0;
}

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

bool curlDownload(const QString& url, const QString& filePath, std::int64_t maximumBytes)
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
            Common::CurlAnswer answer(maximumBytes, target);
            Common::boundCurlAnswer(curl, answer);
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
    // Nothing of a failed answer stays behind (a refused one may have
    // written up to its bound).
    Utils::removeFileQuiet(filePath);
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

int removeDownloadLeftovers()
{
    const std::string directory = Common::programDataDir() + "/tmp";
    const Common::HeldFolder folder = Common::HeldFolder::open(directory);
    if (!folder.valid())
        return 0; // no temporary folder yet: no run left anything
    struct stat st;
    // Only the updater's own private folder is cleaned.
    if (::fstat(folder.fd(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
        qWarning() << "The temporary folder" << QString::fromStdString(directory)
                   << "is not private: what earlier runs left there stays";
        return 0;
    }
    int removed = 0;
    for (const std::string& name : namesIn(folder.fd())) {
        const bool download = ownName(name, kDownloadFilePrefix);
        if (!download && !ownName(name, kCheckFolderPrefix))
            continue;
        struct stat entry;
        // A download is a file: a folder of that name is none of a run's.
        if (download && ::fstatat(folder.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(entry.st_mode))
            continue;
        if (removeEntryAt(folder.fd(), name, st.st_dev, 0))
            ++removed;
        else
            qWarning() << "Cannot remove" << QString::fromStdString(name) << "that an earlier run left in"
                       << QString::fromStdString(directory) << ":" << QString::fromLocal8Bit(std::strerror(errno));
    }
    if (removed > 0)
        qInfo() << "Removed" << removed << "downloads that ended runs left in" << QString::fromStdString(directory);
    return removed;
}

} // namespace Corvanta::Patcher
