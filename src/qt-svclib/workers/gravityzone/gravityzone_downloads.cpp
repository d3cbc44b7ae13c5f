#include "qt-svclib/workers/gravityzone/gravityzone_downloads.h"

#include "agent-common/atomic_copy.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/private_files.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-svclib/workers/gravityzone/gravityzone_eps.h"
#include "qt-svclib/workers/gravityzone/gravityzone_state.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "qt-svclib/workers/net/i_net_worker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryFile>
#include <QUrl>

#include <unistd.h>

namespace Corvanta::Common::GravityZone {

namespace {

const QString kPlatform = QStringLiteral("lin");

// Link keys of the installers configuration by "<platform>_<architecture>".
// ARM machines have no row: no kit exists for them.
QString installerLinkKey(const QString& platformArch)
{
    if (platformArch == QLatin1String("lin_x86") || platformArch == QLatin1String("lin_amd64"))
        return QStringLiteral("installLinkLinux");
    return {};
}

void setToolMode(const QString& path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
}

} // namespace

FileFetcher netWorkerFetcher(std::shared_ptr<INetWorker> net, QObject* receiver)
{
    return [net, receiver = QPointer<QObject>(receiver)](const QString& url, const QString& destination,
                                                         bool securedAddress) -> int {
        if (!net || !receiver)
            return -1;
        auto loop = std::make_shared<QEventLoop>();
        auto status = std::make_shared<int>(-1);
        auto ended = std::make_shared<bool>(false);
        const int id = net->Iservice(
            VR_TRACER("Iservice"), GETFILE, receiver, QByteArray(), url,
            [loop, status, ended, destination](NetJobPtr job) {
                // Cut by the stop: no answer (an earlier try's 404 is not the
                // address's last word), no file.
                if (fetchEndedByTheStop(job.get(), false, QStringLiteral("a GravityZone file"))) {
                    *ended = true;
                    loop->quit();
                    return;
                }
                *status = job ? job->httpCode : -1;
                // Only a complete 200 answer is a file; any other body is an
                // error page.
                if (job && job->success && job->httpCode == 200 && job->file) {
                    if (!Corvanta::Common::copyFileAtomically(job->file->fileName(), destination))
                        VRLOG_ERROR("GravityZone: cannot store download at {}", destination);
                }
                *ended = true;
                loop->quit();
            },
            [securedAddress](QNetworkRequest& request) {
                request.setAttribute(NetRequestAttribute::Retries, 10);
                if (securedAddress)
                    request.setAttribute(NetRequestAttribute::Secured, true);
            },
            -1, {});
        if (id == 0)
            return -1;
        if (!*ended)
            loop->exec();
        return *status;
    };
}

Downloads::Downloads(Eps& eps, FileFetcher fetch, QString dataDirectory, QString architecture)
    : eps_(eps), fetch_(std::move(fetch)), dataDirectory_(std::move(dataDirectory)), architecture_(std::move(architecture))
{
    dataDirectory_.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString Downloads::toolFolder() const
{
    return dataDirectory_ + QStringLiteral("/components/gravityzone/") + architecture_;
}

QString Downloads::kitFolder() const
{
    return dataDirectory_ + QStringLiteral("/components/gravityzone/kits");
}

bool Downloads::checkGZoneFile(const QString& path, const QString& expectedHash)
{
    QFile file(path);
    if (!file.exists())
        return false;
    if (expectedHash == QLatin1String("none"))
        return true;
    // A download is the agent's own file: a FIFO or a device in its place is
    // moved aside and counts as no download.
    const int fd = Corvanta::Common::openOwnFile(QFile::encodeName(path).toStdString());
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return false;
    return QString::fromLatin1(hash.result().toHex()).compare(expectedHash.trimmed(), Qt::CaseInsensitive) == 0;
}

QString Downloads::fileNameOf(const QString& url)
{
    const QUrl parsed(url);
    const QString path = parsed.path(QUrl::FullyEncoded);
    const QString encoded = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString name = QUrl::fromPercentEncoding(encoded.toUtf8());
    if (!::HttpDownloader::isPlainFileName(name.toStdString()) || name == QLatin1String("."))
        return {};
    return name;
}

bool Downloads::checkAndDownloadSDKTools(QJsonObject& manifest, bool force)
{
    GravityZoneState& state = eps_.state();
    VRLOG_DEBUG("checkAndDownloadSDKTools: {}", force);
    if (eps_.isToolDataExists() && !force) {
        VRLOG_DEBUG("return true");
        return true;
    }
    const QJsonObject platform = manifest.value(kPlatform).toObject();
    if (!platform.contains(architecture_)) {
        VRLOG_ERROR("{}", QStringLiteral("GravityZone::Error: there are no SDK Tools for current platform / arch: %1 / %2")
                              .arg(kPlatform, architecture_));
        manifest = QJsonObject();
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "GRAVITYZONE_SDK_TOOLS_ERR",
                            QStringLiteral("GravityZone manifest does not contain arch %1 for platform %2")
                                .arg(architecture_, kPlatform)
                                .toStdString());
        return false;
    }
    QDir().mkpath(toolFolder());
    bool good = true;
    for (const QJsonValue& entry : platform.value(architecture_).toArray()) {
        const QString url = entry.toObject().value(QStringLiteral("url")).toString();
        const QString hash = entry.toObject().value(QStringLiteral("sha256")).toString();
        const QString name = fileNameOf(url);
        if (name.isEmpty()) {
            VRLOG_ERROR("GravityZone::Error: manifest file address {} names no plain file", url);
            good = false;
            break;
        }
        // A program this agent runs as root must be pinned to a digest.
        if (hash.trimmed().isEmpty() || hash == QLatin1String("none")) {
            VRLOG_ERROR("GravityZone::Error: manifest gives no digest for {}", name);
            good = false;
            break;
        }
        const QString path = toolFolder() + QLatin1Char('/') + name;
        if (!checkGZoneFile(path, hash)) {
            fetch_(url, path, false);
            if (!checkGZoneFile(path, hash)) {
                QFile::remove(path);
                VRLOG_DEBUG("GravityZone::Error: File not exists or hash mismatched {} {}", path, QFileInfo::exists(path));
                good = false;
                break;
            }
        }
        if (name.contains(QLatin1String("eps.rmm"))) {
            state.sdkToolPath = path;
            state.sdkToolHash = hash;
            setToolMode(path);
        }
    }
    if (!good) {
        state.sdkToolPath.clear();
        state.sdkToolHash.clear();
        return false;
    }
    if (eps_.isToolDataExists())
        VRLOG_DEBUG("GravityZone: SDK tool {} {} {}", platform.value(QStringLiteral("version")).toString(),
                    state.sdkToolPath, state.sdkToolHash);
    return true;
}

bool Downloads::checkAndDownloadInstaller(const QJsonObject& serverConfig, bool& regenerateInstallerLinks)
{
    GravityZoneState& state = eps_.state();
    if (eps_.isKitReady()) {
        VRLOG_DEBUG("GravityZone: security endpoint ready for install!");
        return true;
    }
    if (state.busy) {
        VRLOG_DEBUG("GravityZone: still working, can't check and download Security Endpoint...");
        return false;
    }
    VRLOG_INFO("GravityZone: getting Security endpoint installer...");
    state.busy = true;
    state.installerPath.clear();
    state.installerHash.clear();
    const auto done = [&state](bool result) {
        state.busy = false;
        return result;
    };

    const QString key = installerLinkKey(kPlatform + QLatin1Char('_') + architecture_);
    if (key.isEmpty()) {
        VRLOG_ERROR("GravityZone::Error: there are no installer for current arch!");
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "GRAVITYZONE_INSTALLER_ERR",
                            QStringLiteral("GravityZone policy does not contain arch %1 for platform %2")
                                .arg(architecture_, kPlatform)
                                .toStdString());
        return done(false);
    }
    QDir().mkpath(kitFolder());
    const QString url = serverConfig.value(QStringLiteral("installerLinks")).toObject().value(key).toString();
    const QString name = fileNameOf(url);
    // No digest exists for the kit, so only the transport vouches for it.
    if (QUrl(url).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || name.isEmpty()) {
        VRLOG_ERROR("GravityZone::Error: installer address refused (https and a plain file name required): {}",
                    NetJob::shownUrl(QUrl(url), true));
        return done(false);
    }
    const QString path = kitFolder() + QLatin1Char('/') + name;
    if (!checkGZoneFile(path, QStringLiteral("none"))) {
        QFile::remove(path);
        const int status = fetch_(url, path, true);
        if (status == 404)
            regenerateInstallerLinks = true;
        if (!checkGZoneFile(path, QStringLiteral("none"))) {
            QFile::remove(path);
            VRLOG_DEBUG("GravityZone::Error: File not exists or hash mismatched {} {}", path, false);
            return done(false);
        }
    }
    state.installerPath = path;
    state.installerHash = QStringLiteral("none");
    VRLOG_DEBUG("{} {} {}", QStringLiteral("GravityZone: Installer (%1)").arg(QStringLiteral("full")), path,
                state.installerHash);
    return done(true);
}

} // namespace Corvanta::Common::GravityZone
