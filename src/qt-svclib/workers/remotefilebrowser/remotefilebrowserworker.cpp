#include "qt-svclib/workers/remotefilebrowser/remotefilebrowserworker.h"

#include "agent-common/msgpack/qt_msgpack.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/filesystembrowser/filesystembrowser.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>

#include <stdexcept>

namespace {

const char* const kWampKey = "WORKER_WAMPNG";

QString sha1Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString randomCursor()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

void answerSerialised(const vemra_wamp_invocation& invocation, const QByteArray& document, const char* failureCode)
{
    if (document.isEmpty()) {
        invocation->answer("ERROR", failureCode);
        return;
    }
    const msgpack::object_handle handle =
        msgpack::unpack(document.constData(), static_cast<std::size_t>(document.size()));
    invocation->answerDocument(handle.get());
}

std::string requiredDetail(const vemra_wamp_invocation& invocation, const char* key)
{
    const msgpack::object* value = invocation->findDetail(key);
    if (!value)
        throw std::out_of_range(std::string(key) + " detail doesn't exist");
    return value->as<std::string>();
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

RemoteFileBrowserWorker::RemoteFileBrowserWorker(
    ManagerPtr manager, std::shared_ptr<Corvanta::Common::Interfaces::IWampRegistrator> registrator,
    int heartBeatInterval, QObject* parent)
    : BaseWorker(QStringLiteral("RFBWRK"), std::move(manager), parent, heartBeatInterval),
      wampRegistrator(std::move(registrator))
{
}

RemoteFileBrowserWorker::~RemoteFileBrowserWorker() = default;

void RemoteFileBrowserWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event); // no periodic work of its own
}

void RemoteFileBrowserWorker::stop()
{
    emit worker_stopped();
    BaseWorker::stop();
}

void RemoteFileBrowserWorker::afterStart()
{
    BaseWorker::afterStart();
    registerWampHandlers();
    armPurgeTimer();
}

void RemoteFileBrowserWorker::armPurgeTimer()
{
    QTimer::singleShot(kPurgeIntervalMs, Qt::CoarseTimer, this, &RemoteFileBrowserWorker::purgeCheck);
}

void RemoteFileBrowserWorker::purgeCheck()
{
    Utils::purgeExpiredAuthIds(kAuthorizedLifetimeSeconds, authorizedCallers);
    if (workerThread() && thread() == workerThread())
        armPurgeTimer();
}

void RemoteFileBrowserWorker::registerWampHandlers()
{
    auto wamp = manager ? manager->get<WampWorkerNG>(QString::fromLatin1(kWampKey)) : nullptr;
    if (!wamp) {
        VRLOG_ERROR("RFB: no WAMP worker, procedures not registered");
        return;
    }
    auto bind = [this](void (RemoteFileBrowserWorker::*handler)(vemra_wamp_invocation)) {
        return [this, handler](vemra_wamp_invocation invocation) { (this->*handler)(std::move(invocation)); };
    };
    wamp->registerWorkerHandler(".rmm.os.filesystem.volumes", this, bind(&RemoteFileBrowserWorker::handleGetVolumes));
    wamp->registerWorkerHandler(".rmm.os.filesystem.dirlist", this, bind(&RemoteFileBrowserWorker::handleGetDirList));
    wamp->registerWorkerHandler(".rmm.os.filesystem.moveobject", this, bind(&RemoteFileBrowserWorker::handleMoveObject));
    wamp->registerWorkerHandler(".rmm.os.filesystem.copyobject", this, bind(&RemoteFileBrowserWorker::handleCopyObject));
    wamp->registerWorkerHandler(".rmm.os.filesystem.search", this, bind(&RemoteFileBrowserWorker::handleSearchObjects));
    VRLOG_INFO("Successfully registered wamp handlers");
}

bool RemoteFileBrowserWorker::askServer(const vemra_wamp_invocation& invocation, const nlohmann::json& request)
{
    auto wamp = manager ? manager->get<WampWorkerNG>(QString::fromLatin1(kWampKey)) : nullptr;
    return wamp && wamp->checkInvocationAuthorization(invocation, request);
}

QString RemoteFileBrowserWorker::cacheKey(const QString& caller, const QString& action, const QString& resource)
{
    return caller + QLatin1Char('\n') + action + QLatin1Char('\n') + resource;
}

// ---- copy and move -----------------------------------------------------------------

void RemoteFileBrowserWorker::copyOrMove(const vemra_wamp_invocation& invocation, const char* uri, const char* action)
{
    const msgpack::object args = invocation->arguments();
    if (args.type != msgpack::type::ARRAY || args.via.array.size < 3) {
        invocation->answer("ERROR", "invalid_num_arguments");
        return;
    }
    const std::string resource = invocation->argument<std::string>(0);
    const nlohmann::json request{{"uri", uri}, {"resource", resource}, {"action", action}};
    if (!askServer(invocation, request)) {
        VRLOG_WARN("NOT_AUTHORIZED!!!");
        invocation->answer("ERROR", "action_not_authorized");
        return;
    }
    (void)invocation->argument<std::string>(1);
    (void)invocation->argument<std::string>(2);
    invocation->answer("ERROR", "not_implemented");
}

void RemoteFileBrowserWorker::handleCopyObject(vemra_wamp_invocation invocation)
{
    copyOrMove(invocation, "rmm.os.filesystem.copyobject", "COPY");
}

void RemoteFileBrowserWorker::handleMoveObject(vemra_wamp_invocation invocation)
{
    copyOrMove(invocation, "rmm.os.filesystem.moveobject", "MOVE");
}

// ---- volumes, listing, search ------------------------------------------------------

void RemoteFileBrowserWorker::handleGetDirList(vemra_wamp_invocation invocation)
{
    VRLOG_INFO("GET_DIR_LISTING WAMP SIGNAL realization ENTER");
    const QString path = qs(invocation->argument<std::string>(0));
    const quint32 offset = invocation->argument<std::uint32_t>(1);
    const quint32 count = invocation->argument<std::uint32_t>(2);
    const QString cursor = qs(invocation->argument<std::string>(3));
    VRLOG_INFO("Dir listing of {} cursor {}", path, cursor);
    const bool showFiles = invocation->kwArgumentOr<bool>("showFiles", true);
    const bool showDirs = invocation->kwArgumentOr<bool>("showDirs", true);
    const bool showHidden = invocation->kwArgumentOr<bool>("showHidden", false);
    const bool showLinks = invocation->kwArgumentOr<bool>("showLinks", false);

    const QString folder = FileSystemBrowser::canonicalPath(path);
    const nlohmann::json request{
        {"uri", "rmm.os.filesystem.read"}, {"resource", folder.toStdString()}, {"action", "DIRLIST"}};
    const QString caller = qs(requiredDetail(invocation, "caller_authid"));
    const QString key = cacheKey(caller, QStringLiteral("DIRLIST"), folder);

    bool allowed = false;
    if (debug_) {
        VRLOG_INFO("Attempting to Authorize/dbg: {}", caller);
        allowed = askServer(invocation, request);
    } else if (authorizedCallers.contains(key)) {
        allowed = true;
    } else {
        VRLOG_INFO("Attempting to Authorize: {}", caller);
        allowed = askServer(invocation, request);
    }
    if (allowed) {
        authorizedCallers.insert(key, Utils::currentDateTimeUtc());
        answerSerialised(invocation,
                         getDirectoryListing(path, offset, count, cursor, showFiles, showDirs, showHidden, showLinks,
                                             caller, folder),
                         "failed_get_dirlist");
    } else {
        VRLOG_WARN("NOT_AUTHORIZED!!!");
        invocation->answer("ERROR", "action_not_authorized");
    }
    VRLOG_INFO("GET_DIR_LISTING WAMP SIGNAL realization EXIT");
}

void RemoteFileBrowserWorker::handleGetVolumes(vemra_wamp_invocation invocation)
{
    VRLOG_INFO("GET_VOLUMES WAMP SIGNAL realization ENTER");
    const QString resource = QStringLiteral("computer_volumes");
    const nlohmann::json request{
        {"uri", "rmm.os.filesystem.read"}, {"resource", resource.toStdString()}, {"action", "VOLUMELIST"}};
    const QString caller = qs(requiredDetail(invocation, "caller_authid"));

    bool allowed = false;
    if (debug_) {
        VRLOG_INFO("Attempting to Authorize/dbg: {}", caller);
        allowed = askServer(invocation, request);
    } else if (authorizedCallers.contains(cacheKey(caller, QStringLiteral("VOLUMELIST"), resource))) {
        allowed = true; // only listings enter the cache, so this asks the server every time
    } else {
        VRLOG_INFO("Attempting to Authorize: {}", caller);
        allowed = askServer(invocation, request);
    }
    if (allowed) {
        answerSerialised(invocation, getVolumes(), "failed_get_volumes");
    } else {
        VRLOG_WARN("NOT_AUTHORIZED!!!");
        invocation->answer("ERROR", "action_not_authorized");
    }
    VRLOG_INFO("GET_VOLUMES WAMP SIGNAL realization EXIT");
}

void RemoteFileBrowserWorker::handleSearchObjects(vemra_wamp_invocation invocation)
{
    VRLOG_INFO("SEARCH WAMP SIGNAL realization ENTER");
    const std::string url = invocation->kwArgumentOr<std::string>("url", std::string());
    const QString path = qs(invocation->argument<std::string>(0));
    const QString pattern = qs(invocation->argument<std::string>(1));
    const QString folder = FileSystemBrowser::canonicalPath(path);
    const nlohmann::json request{{"uri", "rmm.os.filesystem.search"},
                                 {"authorization", url},
                                 {"resource", folder.toStdString()},
                                 {"action", "SEARCH"}};
    if (!askServer(invocation, request)) {
        VRLOG_WARN("NOT AUTHORIZED");
        invocation->answer("ERROR", "action_not_authorized");
        return;
    }
    answerSerialised(invocation, searchFileSystemObjects(folder, pattern), "failed_get_volumes");
}

QByteArray RemoteFileBrowserWorker::getVolumes()
{
    VRLOG_INFO("RFB: Getting volumes");
    return Corvanta::Common::QtMsgPack::pack(QJsonObject{{QStringLiteral("volumes"), FileSystemBrowser::getVolumes()}});
}

QByteArray RemoteFileBrowserWorker::searchFileSystemObjects(const QString& path, const QString& pattern)
{
    QStringList matches;
    FileSystemBrowser::findFilesRecursively(path, pattern, matches);
    const QJsonObject document{{QStringLiteral("search_result"), QJsonArray::fromStringList(matches)}};
    VRLOG_INFO("Search Done");
    return Corvanta::Common::QtMsgPack::pack(document);
}

QString RemoteFileBrowserWorker::storeListing(const QString& caller, const QString& folder, QList<QFileInfo> entries)
{
    // A fresh listing replaces the caller's earlier one of the same folder;
    // past the limit the oldest stored listing goes.
    for (auto it = listingCache.begin(); it != listingCache.end();) {
        if (it->caller == caller && it->folder == folder)
            it = listingCache.erase(it);
        else
            ++it;
    }
    while (listingCache.size() >= kMaxStoredListings) {
        auto oldest = listingCache.begin();
        for (auto it = listingCache.begin(); it != listingCache.end(); ++it)
            if (it->serial < oldest->serial)
                oldest = it;
        listingCache.erase(oldest);
    }
    QString cursor;
    do
        cursor = randomCursor();
    while (listingCache.contains(cursor));
    listingCache.insert(cursor, StoredListing{caller, folder, std::move(entries), ++listingSerial_});
    return cursor;
}

QByteArray RemoteFileBrowserWorker::getDirectoryListing(const QString& path, quint32 offset, quint32 count,
                                                        const QString& cursor, bool showFiles, bool showDirs,
                                                        bool showHidden, bool showLinks, const QString& caller,
                                                        const QString& givenFolder)
{
    VRLOG_INFO("Received dir listing signal");
    const QString folder = givenFolder.isEmpty() ? FileSystemBrowser::canonicalPath(path) : givenFolder;

    // A cursor serves only the caller and the folder it was handed out for;
    // any other cursor starts a fresh listing.
    QString current;
    const auto stored = listingCache.constFind(cursor);
    if (!cursor.isEmpty() && stored != listingCache.constEnd() && stored->caller == caller && stored->folder == folder)
        current = cursor;
    else
        current = storeListing(caller, folder,
                               FileSystemBrowser::getDirectoryListing(folder, showFiles, showDirs, showHidden, showLinks));
    const QList<QFileInfo> entries = listingCache.value(current).entries;

    const quint64 total = static_cast<quint64>(entries.size());
    QJsonObject document{{QStringLiteral("path"), path},
                         {QStringLiteral("count"), QString::number(total)},
                         {QStringLiteral("offset"), QString::number(offset)},
                         {QStringLiteral("limit"), QString::number(count)}};
    if (offset >= total)
        return {};
    quint64 pageSize = count;
    if (count == 0 || count > total - offset) {
        pageSize = total - offset;
        listingCache.remove(current); // nobody can page it any further
    } else {
        document.insert(QStringLiteral("cursor"), current);
    }

    QJsonArray files;
    QJsonArray folders;
    for (quint64 i = offset; i < offset + pageSize; ++i) {
        const QFileInfo& entry = entries.at(static_cast<int>(i));
        QJsonObject item{{QStringLiteral("name"), entry.fileName()},
                         {QStringLiteral("modified"), static_cast<double>(entry.lastModified().toMSecsSinceEpoch())},
                         {QStringLiteral("hash"), sha1Hex(path + entry.fileName())}};
        if (entry.isDir()) {
            item.insert(QStringLiteral("hasSubDirs"), FileSystemBrowser::hasSubDirectories(entry.absoluteFilePath()));
            folders.append(item);
        } else {
            item.insert(QStringLiteral("size"), QString::number(entry.size()));
            files.append(item);
        }
    }
    document.insert(QStringLiteral("files"), files);
    document.insert(QStringLiteral("folders"), folders);
    const QByteArray out = Corvanta::Common::QtMsgPack::pack(document);
    VRLOG_INFO("Done");
    return out;
}
