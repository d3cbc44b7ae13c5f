#include "qt-svclib/workers/remotefilebrowser/remotefilebrowserworker.h"
#include "qt-svclib/workers/remotefilebrowser/transfer_leftovers.h"

#include "agent-common/url_helpers.h"

#include "agent-common/msgpack/qt_msgpack.h"
#include "agent-common/settings/proxy_data_handler.h"
#include "agent-common/server/answer_bound.h"
#include "agent-common/ziputils.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/filesystembrowser/filesystembrowser.h"
#include "qt-svclib/filesystembrowser/fs_internal.h"
#include "qt-svclib/filesystembrowser/held_path.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "qt-svclib/workers/remotefilebrowser/components/largefileuploader/largefileuploader.h"
#include "qt-svclib/workers/remotefilebrowser/deleteobjectslongtimeop.h"
#include "qt-svclib/workers/remotefilebrowser/held_archive.h"
#include "qt-svclib/workers/wamp/wamp_call_reading.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <nlohmann/json.hpp>

#include <limits>

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QHttpMultiPart>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QFile>
#include <QTemporaryFile>
#include <QPointer>
#include <QUuid>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>

#include <map>
#include <stdexcept>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::FsDetail::HeldEntry;
using Corvanta::Common::HeldFolder;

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

// The archive lands in the folder of "archive folder" + name: the folder
// itself when the text ends in "/", else beside it.
QString archiveLanding(const QString& archiveFolder)
{
    // The archive's own path read as the kernel reads it: a ".." after a
    // link leaves the folder the link leads to, so the archive lands where
    // its name (the folder text and the file name) leads.
    const QString archivePath = FileSystemBrowser::withoutDots(archiveFolder + QStringLiteral("x"));
    return FileSystemBrowser::canonicalPath(QFileInfo(archivePath).path());
}

std::shared_ptr<const HeldFolder> holdFolder(const QString& folder)
{
    return std::make_shared<const HeldFolder>(HeldFolder::open(FileSystemBrowser::nativePath(folder).toStdString()));
}

} // namespace

RemoteFileBrowserWorker::RemoteFileBrowserWorker(
    ManagerPtr manager, std::shared_ptr<Corvanta::Common::Interfaces::IWampRegistrator> registrator,
    int heartBeatInterval, QObject* parent)
    : BaseWorker(QStringLiteral("RFBWRK"), std::move(manager), parent, heartBeatInterval),
      wampRegistrator(std::move(registrator)), searches_(std::make_unique<Searches>())
{
}

// The searches running now, each on the thread of its own call.
struct RemoteFileBrowserWorker::Searches {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::shared_ptr<std::atomic<bool>>> running; // their stop flags
    bool stopping = false;
};

RemoteFileBrowserWorker::~RemoteFileBrowserWorker()
{
    stopSearches();
}

void RemoteFileBrowserWorker::stopSearches(const std::function<void()>& meanwhile)
{
    std::unique_lock<std::mutex> lock(searches_->mutex);
    searches_->stopping = true;
    for (const auto& stop : searches_->running)
        *stop = true;
    lock.unlock();
    if (meanwhile)
        meanwhile();
    lock.lock();
    searches_->ended.wait(lock, [this] { return searches_->running.empty(); });
}

void RemoteFileBrowserWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event); // no periodic work of its own
}

void RemoteFileBrowserWorker::stop()
{
    // Running searches are told first, then everybody else; then the
    // searches are waited for (each ends at its next entry).
    stopSearches([this] { emit worker_stopped(); });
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
    wamp->registerWorkerHandler(".rmm.xfer.upload.file", this, bind(&RemoteFileBrowserWorker::handleUploadFile));
    wamp->registerWorkerHandler(".rmm.xfer.download.file", this, bind(&RemoteFileBrowserWorker::handleDownloadFile));
    wamp->registerWorkerHandler(".rmm.os.filesystem.volumes", this, bind(&RemoteFileBrowserWorker::handleGetVolumes));
    wamp->registerWorkerHandler(".rmm.os.filesystem.dirlist", this, bind(&RemoteFileBrowserWorker::handleGetDirList));
    wamp->registerWorkerHandler(".rmm.os.filesystem.createfolder", this,
                                bind(&RemoteFileBrowserWorker::handleCreateFolder));
    wamp->registerWorkerHandler(".rmm.os.filesystem.renameobject", this,
                                bind(&RemoteFileBrowserWorker::handleRenameObject));
    wamp->registerWorkerHandler(".rmm.os.filesystem.moveobject", this, bind(&RemoteFileBrowserWorker::handleMoveObject));
    wamp->registerQtAsyncHandler(".rmm.os.filesystem.deleteobject", bind(&RemoteFileBrowserWorker::handleDeleteObject));
    wamp->registerWorkerHandler(".rmm.os.filesystem.copyobject", this, bind(&RemoteFileBrowserWorker::handleCopyObject));
    // A search runs on a thread of its own: a long walk never holds the
    // worker's thread, and the other procedures keep answering.
    wamp->registerAsyncHandler(".rmm.os.filesystem.search", bind(&RemoteFileBrowserWorker::handleSearchObjects));
    wamp->registerWorkerHandler(".rmm.os.filesystem.compress", this,
                                bind(&RemoteFileBrowserWorker::handleCompressFiles));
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
    const HeldFolder held = HeldFolder::open(FileSystemBrowser::nativePath(folder).toStdString());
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
    if (allowed && held.valid() && !held.stillAtItsPath()) {
        VRLOG_WARN("{} changed after it was authorised: refused", folder);
        allowed = false;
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
    const HeldFolder held = HeldFolder::open(FileSystemBrowser::nativePath(folder).toStdString());
    const nlohmann::json request{{"uri", "rmm.os.filesystem.search"},
                                 {"authorization", url},
                                 {"resource", folder.toStdString()},
                                 {"action", "SEARCH"}};
    if (!askServer(invocation, request) || (held.valid() && !held.stillAtItsPath())) {
        VRLOG_WARN("NOT AUTHORIZED");
        invocation->answer("ERROR", "action_not_authorized");
        return;
    }
    // The walk runs on this call's own thread, beside the worker's thread:
    // other procedures keep answering while it goes on, and a stop of the
    // worker ends it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    QString refusal;
    {
        std::lock_guard<std::mutex> lock(searches_->mutex);
        if (searches_->stopping)
            refusal = QStringLiteral("the agent is stopping: this search did not run");
        else if (searches_->running.size() >= static_cast<std::size_t>(kMaxRunningSearches))
            refusal = QStringLiteral("%1 searches are already running: this search did not run")
                          .arg(searches_->running.size());
        else
            searches_->running.push_back(stop);
    }
    if (!refusal.isEmpty()) {
        VRLOG_WARN("Search of {} not started: {}", folder, refusal);
        const QJsonObject none{{QStringLiteral("search_result"), QJsonArray()},
                               {QStringLiteral("truncated"), true},
                               {QStringLiteral("note"), refusal}};
        answerSerialised(invocation, Corvanta::Common::QtMsgPack::pack(none), "failed_get_volumes");
        return;
    }
    answerSerialised(invocation, searchDocument(folder, pattern, stop.get()), "failed_get_volumes");
    std::lock_guard<std::mutex> lock(searches_->mutex);
    auto& running = searches_->running;
    running.erase(std::remove(running.begin(), running.end(), stop), running.end());
    searches_->ended.notify_all();
}

QByteArray RemoteFileBrowserWorker::getVolumes()
{
    VRLOG_INFO("RFB: Getting volumes");
    return Corvanta::Common::QtMsgPack::pack(QJsonObject{{QStringLiteral("volumes"), FileSystemBrowser::getVolumes()}});
}

QByteArray RemoteFileBrowserWorker::searchFileSystemObjects(const QString& path, const QString& pattern)
{
    return searchDocument(path, pattern, nullptr);
}

QByteArray RemoteFileBrowserWorker::searchDocument(const QString& path, const QString& pattern,
                                                   const std::atomic<bool>* stop)
{
    QStringList matches;
    FileSystemBrowser::SearchLimits limits;
    limits.stop = stop;
    const FileSystemBrowser::SearchOutcome outcome = FileSystemBrowser::findFiles(path, pattern, matches, limits);
    QJsonObject document{{QStringLiteral("search_result"), QJsonArray::fromStringList(matches)}};
    QString note;
    switch (outcome.end) {
    case FileSystemBrowser::SearchEnd::Complete:
        break;
    case FileSystemBrowser::SearchEnd::TimeBudget:
        note = QStringLiteral("search stopped after %1 s").arg(limits.time.count() / 1000);
        break;
    case FileSystemBrowser::SearchEnd::EntryBudget:
        note = QStringLiteral("search stopped after %1 entries").arg(limits.entries);
        break;
    case FileSystemBrowser::SearchEnd::MatchLimit:
        note = QStringLiteral("search stopped at %1 matches").arg(limits.matches);
        break;
    case FileSystemBrowser::SearchEnd::Stopped:
        note = QStringLiteral("search stopped because the agent is stopping");
        break;
    }
    if (outcome.tooDeep)
        note += QStringLiteral("%1folders deeper than %2 levels were not searched")
                    .arg(note.isEmpty() ? QString() : QStringLiteral("; "))
                    .arg(limits.depth);
    if (!note.isEmpty()) {
        note += QStringLiteral(": the results are incomplete");
        document.insert(QStringLiteral("truncated"), true);
        document.insert(QStringLiteral("note"), note);
        VRLOG_WARN("Search of {} cut short after {} entries: {}", path, outcome.entries, note);
    }
    VRLOG_INFO("Search Done");
    return Corvanta::Common::QtMsgPack::pack(document);
}

QString RemoteFileBrowserWorker::storeListing(const QString& caller, const QString& folder, QList<FileEntry> entries,
                                             bool cut)
{
    // A fresh listing replaces the caller's earlier one of the same folder;
    // past either limit the oldest stored listings go.
    for (auto it = listingCache.begin(); it != listingCache.end();) {
        if (it->caller == caller && it->folder == folder)
            it = listingCache.erase(it);
        else
            ++it;
    }
    qint64 held = 0;
    for (const StoredListing& stored : listingCache)
        held += stored.entries.size();
    while (!listingCache.isEmpty() &&
           (listingCache.size() >= kMaxStoredListings || held + entries.size() > maxStoredEntries_)) {
        auto oldest = listingCache.begin();
        for (auto it = listingCache.begin(); it != listingCache.end(); ++it)
            if (it->serial < oldest->serial)
                oldest = it;
        held -= oldest->entries.size();
        listingCache.erase(oldest);
    }
    QString cursor;
    do
        cursor = randomCursor();
    while (listingCache.contains(cursor));
    listingCache.insert(cursor, StoredListing{caller, folder, std::move(entries), ++listingSerial_, cut});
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
    else {
        bool cut = false;
        QList<FileEntry> listed = FileSystemBrowser::getDirectoryListing(
            folder, showFiles, showDirs, showHidden, showLinks,
            static_cast<int>(std::min<qint64>(maxListingEntries_, maxStoredEntries_)), &cut);
        if (cut)
            VRLOG_WARN("Listing of {} cut at {} entries", folder, listed.size());
        current = storeListing(caller, folder, std::move(listed), cut);
    }
    const StoredListing listing = listingCache.value(current);
    const QList<FileEntry>& entries = listing.entries;
    const bool cut = listing.cut;

    const quint64 total = static_cast<quint64>(entries.size());
    QJsonObject document{{QStringLiteral("path"), path},
                         {QStringLiteral("count"), QString::number(total)},
                         {QStringLiteral("offset"), QString::number(offset)},
                         {QStringLiteral("limit"), QString::number(count)}};
    if (cut) {
        document.insert(QStringLiteral("truncated"), true);
        document.insert(QStringLiteral("note"),
                        QStringLiteral("the folder holds more entries than one listing may show; only the first %1 "
                                       "are listed")
                            .arg(total));
    }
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
        const FileEntry& entry = entries.at(static_cast<int>(i));
        QJsonObject item{{QStringLiteral("name"), entry.name},
                         {QStringLiteral("modified"), static_cast<double>(entry.modifiedMs)},
                         {QStringLiteral("hash"), sha1Hex(path + entry.name)}};
        if (entry.dir) {
            item.insert(QStringLiteral("hasSubDirs"), FileSystemBrowser::hasSubDirectories(entry.path));
            folders.append(item);
        } else {
            item.insert(QStringLiteral("size"), QString::number(entry.size));
            files.append(item);
        }
    }
    document.insert(QStringLiteral("files"), files);
    document.insert(QStringLiteral("folders"), folders);
    const QByteArray out = Corvanta::Common::QtMsgPack::pack(document);
    VRLOG_INFO("Done");
    return out;
}

// ---- activities and paths --------------------------------------------------------------

void RemoteFileBrowserWorker::reportActivity(const QString& status, const QString& text,
                                             const LocalizedMessage& message)
{
    sendActivityStatus(status, text, message, QStringLiteral("REMOTE_TOOLS"));
}

namespace {

LocalizedMessage message(const char* key, std::initializer_list<std::pair<const char*, QString>> params)
{
    LocalizedMessage m;
    m.key = key;
    for (const auto& [name, value] : params)
        m.addParam(name, value.toStdString());
    return m;
}

// A "|"-joined resource cannot name a path that holds the bar itself.
bool joinable(const QStringList& paths)
{
    for (const QString& p : paths)
        if (p.contains(QLatin1Char('|')))
            return false;
    return true;
}

// Whether the "archive folder" text names an existing folder, looked at in
// the held folder the archive lands in: that folder itself for a text that
// ends in "/", else the text's last component there (a link to a folder
// counts, as it always has).
bool namesFolderIn(const HeldFolder& landing, const QString& archiveFolder)
{
    if (!landing.valid())
        return false;
    if (archiveFolder.endsWith(QLatin1Char('/')))
        return true;
    QByteArray folder;
    QByteArray name;
    Corvanta::FsDetail::splitNative(FileSystemBrowser::nativePath(archiveFolder), folder, name);
    struct stat st {};
    return !name.isEmpty() && ::fstatat(landing.fd(), name.constData(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool existsAt(const QString& path)
{
    struct stat st {};
    const QByteArray native = FileSystemBrowser::nativePath(path);
    return !native.isEmpty() && ::lstat(native.constData(), &st) == 0;
}

// Whether what was held when the server was asked has changed since: its
// folder no longer lies where the path leads (a folder along it swapped for
// a link or another folder) or the entry is another one. An entry whose
// folder could not be reached at all is left to the operation's own
// "not found" answer.
bool changedSince(const HeldEntry& held)
{
    if (!held.reached() || held.unchanged())
        return false;
    VRLOG_WARN("{} changed after it was authorised: refused", FileSystemBrowser::textOf(held.native));
    return true;
}

bool folderChangedSince(const HeldEntry& held)
{
    if (!held.reached() || held.folder->stillAtItsPath())
        return false;
    VRLOG_WARN("The folder of {} changed after it was authorised: refused", FileSystemBrowser::textOf(held.native));
    return true;
}

// What a held entry is now (looked at in its held folder, a link itself).
bool nodeNow(const HeldEntry& held, Corvanta::FsDetail::Node& node)
{
    return held.reached() && !held.name.isEmpty() &&
           Corvanta::FsDetail::nodeAt(held.folder->fd(), held.name.constData(), AT_SYMLINK_NOFOLLOW, node);
}

} // namespace

QString RemoteFileBrowserWorker::givenEntryPath(const QString& path)
{
    return path.isEmpty() ? path : FileSystemBrowser::withoutDots(path);
}

QString RemoteFileBrowserWorker::canonicalEntryPath(const QString& path)
{
    return readEntryPath(path).entry;
}

RemoteFileBrowserWorker::EntryPath RemoteFileBrowserWorker::readEntryPath(const QString& path)
{
    EntryPath read;
    if (path.isEmpty())
        return read;
    // The dots as the kernel reads them, once: the given form names the
    // path, and the entry is where that very form leads (its folder's links
    // resolved, its own name kept).
    read.given = FileSystemBrowser::withoutDots(path);
    const QFileInfo info(read.given);
    const QString name = info.fileName();
    if (name.isEmpty() || read.given == QLatin1String("/")) {
        read.entry = read.given;
        return read;
    }
    const QString parent = FileSystemBrowser::canonicalPath(info.path());
    read.entry = parent.endsWith(QLatin1Char('/')) ? parent + name : parent + QLatin1Char('/') + name;
    return read;
}

QString RemoteFileBrowserWorker::archiveTimeText()
{
    return QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs())
        .toLocalTime()
        .toString(QStringLiteral("yyyyMMdd'T'HHssmm"));
}

// ---- rename and new folder ---------------------------------------------------------------

void RemoteFileBrowserWorker::handleRenameObject(vemra_wamp_invocation invocation)
{
    const msgpack::object args = invocation->arguments();
    if (args.type != msgpack::type::ARRAY || args.via.array.size < 3) {
        invocation->answer("ERROR", "invalid_num_arguments");
        return;
    }
    const QString source = qs(invocation->argument<std::string>(0));
    const QString target = qs(invocation->argument<std::string>(1));
    const EntryPath sourceRead = readEntryPath(source);
    const EntryPath targetRead = readEntryPath(target);
    const QString& sourceEntry = sourceRead.entry;
    const QString& targetEntry = targetRead.entry;
    // Held before the server is asked: what it approves is what is renamed.
    const HeldEntry from = HeldEntry::hold(sourceEntry);
    const HeldEntry to = HeldEntry::hold(targetEntry);
    // Both ends are asked about: a rename writes the target as much as it
    // takes the source away.
    for (const QString& resource : {sourceEntry, targetEntry}) {
        const nlohmann::json request{
            {"uri", "rmm.os.filesystem.renameobject"}, {"resource", resource.toStdString()}, {"action", "RENAME"}};
        if (!askServer(invocation, request)) {
            VRLOG_WARN("NOT_AUTHORIZED!!!");
            invocation->answer("ERROR", "action_not_authorized");
            return;
        }
    }
    if (changedSince(from) || folderChangedSince(to)) {
        invocation->answer("ERROR", "action_not_authorized");
        return;
    }
    const QString user = qs(WampWorkerNG::callerAppUserId(invocation));
    const QString type = qs(invocation->argument<std::string>(2));
    const QByteArray code = renameHeld(sourceRead.given, targetRead.given, type, user, from, to);
    if (code.isEmpty())
        invocation->answer("OK");
    else
        invocation->answer("ERROR", code.toStdString());
}

QByteArray RemoteFileBrowserWorker::renameFileSystemObject(const QString& source, const QString& target,
                                                           const QString& type, const QString& user,
                                                           const QString& sourceEntry, const QString& targetEntry)
{
    const EntryPath sourceRead = readEntryPath(source);
    const EntryPath targetRead = readEntryPath(target);
    const QString from = sourceEntry.isEmpty() ? sourceRead.entry : sourceEntry;
    const QString to = targetEntry.isEmpty() ? targetRead.entry : targetEntry;
    return renameHeld(sourceRead.given, targetRead.given, type, user, HeldEntry::hold(from), HeldEntry::hold(to));
}

QByteArray RemoteFileBrowserWorker::renameHeld(const QString& source, const QString& target, const QString& type,
                                               const QString& user, const HeldEntry& from, const HeldEntry& to)
{
    bool ok = false;
    if (type.compare(QLatin1String("file"), Qt::CaseInsensitive) == 0)
        ok = FileSystemBrowser::renameEntry(from, to, false);
    else if (type.compare(QLatin1String("folder"), Qt::CaseInsensitive) == 0)
        ok = FileSystemBrowser::renameEntry(from, to, true);
    if (ok) {
        reportActivity(QStringLiteral("REMOTE_TOOLS_MODIFY_OBJECT_SUCCESS"),
                       tr("%1 modified object %2/%3").arg(user, source, target),
                       message("agent_rfb_modify_object", {{"user_uid", user}, {"src_obj", source}, {"dst_obj", target}}));
        return {};
    }
    reportActivity(QStringLiteral("REMOTE_TOOLS_MODIFY_OBJECT_FAILED"),
                   tr("%1 failed renamed %2 to %3").arg(user, source, target),
                   message("agent_rfb_rename_object_error", {{"user_uid", user}, {"source", source}, {"target", target}}));
    return QByteArrayLiteral("failed_rename_object");
}

void RemoteFileBrowserWorker::handleCreateFolder(vemra_wamp_invocation invocation)
{
    const msgpack::object args = invocation->arguments();
    if (args.type != msgpack::type::ARRAY || args.via.array.size < 1) {
        invocation->answer("ERROR", "invalid_num_arguments");
        return;
    }
    const QString folder = qs(invocation->argument<std::string>(0));
    if (folder.isEmpty()) {
        invocation->answer("ERROR", "empty_folder_name");
        return;
    }
    const EntryPath read = readEntryPath(folder);
    const QString& entry = read.entry;
    const HeldEntry held = HeldEntry::hold(entry);
    const nlohmann::json request{
        {"uri", "rmm.os.filesystem.createfolder"}, {"resource", entry.toStdString()}, {"action", "NEWFOLDER"}};
    if (!askServer(invocation, request) || folderChangedSince(held)) {
        VRLOG_WARN("NOT_AUTHORIZED!!!");
        invocation->answer("ERROR", "action_not_authorized");
        return;
    }
    const QString user = qs(WampWorkerNG::callerAppUserId(invocation));
    const QByteArray code = createHeldFolder(folder, read.given, user, held);
    if (code.isEmpty())
        invocation->answer("OK");
    else
        invocation->answer("ERROR", code.toStdString());
}

QByteArray RemoteFileBrowserWorker::createFileSystemFolder(const QString& folder, const QString& user,
                                                           const QString& folderEntry)
{
    const EntryPath read = readEntryPath(folder);
    const QString entry = folderEntry.isEmpty() ? read.entry : folderEntry;
    return createHeldFolder(folder, read.given, user, HeldEntry::hold(entry));
}

QByteArray RemoteFileBrowserWorker::createHeldFolder(const QString& folder, const QString& named,
                                                     const QString& user, const HeldEntry& held)
{
    const QString failed = QStringLiteral("REMOTE_TOOLS_CREATE_DIRECTORY_FAILED");
    QString last = folder;
    if (last.endsWith(QLatin1Char('/')))
        last.chop(1);
    last = last.section(QLatin1Char('/'), -1);
    if (last == QLatin1String(".") || last == QLatin1String("..")) {
        reportActivity(failed, tr("%1 failed created folder: %2. Invalid folder name.").arg(user, folder),
                       message("agent_rfb_create_invalid_folder_error", {{"user_uid", user}, {"folder", folder}}));
        return QByteArrayLiteral("invalid_folder_name");
    }
    // Named as given (made absolute, its dots taken out as the kernel reads
    // them, in the reading that was held); the refused name above is named
    // as it came, dots and all.
    // A folder there (or a link to one) is an existing folder.
    struct stat st {};
    if (held.reached() && !held.name.isEmpty() && ::fstatat(held.folder->fd(), held.name.constData(), &st, 0) == 0 &&
        S_ISDIR(st.st_mode)) {
        reportActivity(failed, tr("%1 failed created folder: %2. Folder exists.").arg(user, named),
                       message("agent_rfb_create_folder_exists_error", {{"user_uid", user}, {"folder", named}}));
        return QByteArrayLiteral("folder_already_exist");
    }
    if (FileSystemBrowser::createFolder(held)) {
        reportActivity(QStringLiteral("REMOTE_TOOLS_CREATE_DIRECTORY_SUCCESS"), tr("%1 created folder: %2").arg(user, named),
                       message("agent_rfb_create_folder", {{"user_uid", user}, {"folder", named}}));
        return {};
    }
    reportActivity(failed, tr("%1 failed created folder: %2 ").arg(user, named),
                   message("agent_rfb_create_folder_error", {{"user_uid", user}, {"folder", named}}));
    return QByteArrayLiteral("failed_create_folder");
}

// ---- delete --------------------------------------------------------------------------------

void RemoteFileBrowserWorker::handleDeleteObject(vemra_wamp_invocation invocation)
{
    if (invocation->kwArgumentCount() == 0) {
        invocation->answer("ERROR", "invalid_num_arguments");
        return;
    }
    // Keyword arguments: name -> list of maps; anything else throws.
    using Entries = std::vector<std::map<std::string, msgpack::object>>;
    const auto all = invocation->kwArguments().as<std::map<std::string, Entries>>();
    QMap<QString, QString> objects;
    std::map<QString, HeldEntry> held; // taken before the server is asked
    HeldEntry::Folders folders;
    QStringList paths;
    QString resource;
    const auto found = all.find("objects");
    if (found != all.end()) {
        for (const auto& element : found->second) {
            const auto type = element.find("type");
            const auto path = element.find("path");
            if (type == element.end() || path == element.end())
                throw std::out_of_range("delete object without type or path");
            const QString typeText = qs(type->second.as<std::string>());
            const QString pathText = qs(path->second.as<std::string>());
            paths << pathText;
            // The server is asked about the entry acted on; the answer and
            // the activity name the path as it was given.
            const EntryPath read = readEntryPath(pathText);
            const QString& entry = read.entry;
            resource += entry + QLatin1Char('|');
            if (!pathText.isEmpty()) {
                const QString& given = read.given;
                objects.insert(given, typeText);
                held.erase(given);
                held.emplace(given, HeldEntry::hold(entry, &folders));
            }
        }
    }
    const nlohmann::json request{
        {"uri", "rmm.os.filesystem.deleteobject"}, {"resource", resource.toStdString()}, {"action", "DELETE"}};
    bool allowed = joinable(paths) && askServer(invocation, request);
    for (auto it = held.begin(); allowed && it != held.end(); ++it)
        allowed = !changedSince(it->second);
    if (!allowed) {
        VRLOG_WARN("NOT_AUTHORIZED!!!");
        invocation->answer("ERROR", "action_not_authorized");
        return;
    }
    const QString user = qs(WampWorkerNG::callerAppUserId(invocation));
    const QString opId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto op = std::make_shared<DeleteObjectsLongTimeOp>(opId, DeleteObjectsLongTimeOp::kOperationType, objects,
                                                        std::move(held));

    QEventLoop loop;
    QObject here; // the handler's thread: the completion runs inside the loop below
    // Stopping only clears a flag: safe from the stopping thread directly.
    connect(this, &RemoteFileBrowserWorker::worker_stopped, op.get(), [op] { op->stop(); }, Qt::DirectConnection);
    // Progress goes out from the handler's thread as well: one queue keeps
    // every progress result ahead of the finish and the answer.
    connect(op.get(), &LongTimeOperationThread::execute_operation, &here,
            [invocation](const QString& id, short pct) { invocation->progressExecute(id.toStdString(), pct); },
            Qt::QueuedConnection);
    connect(op.get(), &LongTimeOperationThread::finished, &here,
            [&, invocation, user, opId] {
                invocation->progressFinish(opId.toStdString());
                const QString failedObjects = op->failedObjects();
                if (!failedObjects.isEmpty()) {
                    // A refusal says why after the list ("/", mount points).
                    const QString notes = op->notes();
                    QString text = QStringLiteral("%1 failed deleted: %2").arg(user, failedObjects);
                    if (!notes.isEmpty()) {
                        text += QStringLiteral(" (%1)").arg(notes);
                        VRLOG_WARN("Delete refused: {}", notes);
                    }
                    invocation->answer("ERROR", text.toStdString());
                    reportActivity(QStringLiteral("REMOTE_TOOLS_DELETE_OBJECT_FAILED"), text,
                                   message("agent_rfb_delete_objects_failed",
                                           {{"user_uid", user}, {"objects", failedObjects}}));
                } else {
                    const QString list = op->description();
                    invocation->answer("OK");
                    reportActivity(QStringLiteral("REMOTE_TOOLS_DELETE_OBJECT_SUCCESS"),
                                   QStringLiteral("%1 deleted: %2").arg(user, list),
                                   message("agent_rfb_delete_objects", {{"user_uid", user}, {"objects", list}}));
                }
                loop.quit();
            },
            Qt::QueuedConnection);
    op->start();
    loop.exec();
    op->stop();
    op->wait();
    disconnect(this, nullptr, op.get(), nullptr);
}

// ---- download ------------------------------------------------------------------------------

void RemoteFileBrowserWorker::handleDownloadFile(vemra_wamp_invocation invocation)
{
    VRLOG_INFO("file download message: ");
    const QString url = qs(invocation->kwArgumentOr<std::string>("url", std::string()));
    const QString fileSpec = qs(invocation->kwArgumentOr<std::string>("file_spec", std::string()));
    const EntryPath read = readEntryPath(fileSpec);
    const QString& entry = read.entry;
    const HeldEntry held = HeldEntry::hold(entry); // the folder the server approves is the one written
    const nlohmann::json request{{"uri", "rmm.xfer.download.file"},
                                 {"authorization", url.toStdString()},
                                 {"resource", entry.toStdString()},
                                 {"action", "DOWNLOAD"}};
    QByteArray code;
    if (!askServer(invocation, request) || folderChangedSince(held)) {
        VRLOG_WARN("NOT AUTHORIZED");
        code = QByteArrayLiteral("action_not_authorized");
    } else {
        const QString user = qs(WampWorkerNG::callerAppUserId(invocation));
        const msgpack::object kw = invocation->kwArguments();
        if (kw.type == msgpack::type::MAP)
            for (std::uint32_t i = 0; i < kw.via.map.size; ++i)
                if (kw.via.map.ptr[i].key.type == msgpack::type::STR)
                    VRLOG_INFO("download keyword: {}", kw.via.map.ptr[i].key.as<std::string>());
        const QString overwrite = qs(invocation->kwArgumentOr<std::string>("overwrite", std::string()));
        const quint64 fileSize = invocation->kwArgumentOr<std::uint64_t>("file_size", 0);
        (void)fileSize;
        code = prepareDownload(fileSpec, read.given, url, overwrite, user, held);
    }
    if (!code.isEmpty()) {
        VRLOG_WARN("Error: {}", code.toStdString());
        invocation->answer("ERROR", code.toStdString());
    } else {
        invocation->answer("CONNECTED");
    }
}

QByteArray RemoteFileBrowserWorker::prepareToDownloadFile(const QString& files_spec, const QString& url,
                                                          const QString& /*transfer_id*/, const QString& overwrite,
                                                          quint64 /*file_size*/, const QString& qsUserUid)
{
    const EntryPath read = readEntryPath(files_spec);
    return prepareDownload(files_spec, read.given, url, overwrite, qsUserUid, HeldEntry::hold(read.entry));
}

QByteArray RemoteFileBrowserWorker::prepareDownload(const QString& files_spec, const QString& named,
                                                    const QString& url, const QString& overwrite,
                                                    const QString& qsUserUid, const HeldEntry& held)
{
    const QString failed = QStringLiteral("REMOTE_TOOLS_FILE_TRANSFER_FAILED");
    Corvanta::FsDetail::Node there;
    if (overwrite == QLatin1String("no") && nodeNow(held, there)) {
        reportActivity(failed, tr("%1: failed transfer file: %2. File exists.").arg(qsUserUid, files_spec),
                       message("agent_rfb_download_file_exists_error", {{"user_uid", qsUserUid}, {"file", files_spec}}));
        return QByteArrayLiteral("file_already_exist");
    }
    if (!held.reached() || held.name.isEmpty()) {
        reportActivity(failed, tr("%1: failed transfer file: %2. Folder not found.").arg(qsUserUid, files_spec),
                       message("agent_rfb_download_folder_not_found_error",
                               {{"user_uid", qsUserUid}, {"file", files_spec}}));
        return QByteArrayLiteral("folder_not_found");
    }
    QMetaObject::invokeMethod(
        this, [this, named, url, qsUserUid, held] { downloadHeld(named, url, qsUserUid, held); },
        Qt::QueuedConnection);
    return {};
}

namespace {

// A download's own file: made exclusively (0600) beside the target in the
// target's folder, written by the HTTP worker while the data arrives, then
// renamed over the target. Every step names the entries through the open
// folder, so a link at the target is replaced, never followed; what is not
// placed is removed again.
class DownloadFile {
public:
    explicit DownloadFile(const HeldEntry& target) : folder_(target.folder), name_(target.name)
    {
        if (!target.reached() || name_.isEmpty())
            return;
        folderFd_ = folder_->fd();
        // "." and the target's name, or a fixed stem for a name too long.
        const QByteArray stem = name_.size() + 8 <= NAME_MAX ? "." + name_ + "." : QByteArray(".vrxdownload.");
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            temp_ = stem + QByteArray::number(QRandomGenerator::system()->generate64() & 0xffffffffffULL, 36);
            // On record before it exists: a kill during the download leaves
            // it to the next start, which removes it (transfer_leftovers.h).
            recorded_ = Corvanta::RemoteFileBrowser::noteDownloadTemporary(folder_->path(), folder_->identity(),
                                                                           temp_.toStdString());
            fd_ = ::openat(folderFd_, temp_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            const int openError = errno;
            if (fd_ < 0 && recorded_) {
                Corvanta::RemoteFileBrowser::forgetDownloadTemporary(folder_->path(), temp_.toStdString());
                recorded_ = false;
            }
            if (fd_ < 0 && openError != EEXIST)
                break;
        }
        if (fd_ < 0)
            return;
        file_ = std::make_shared<QFile>();
        if (!file_->open(fd_, QIODevice::WriteOnly, QFileDevice::DontCloseHandle))
            file_.reset();
    }
    ~DownloadFile()
    {
        if (file_)
            file_->close();
        if (fd_ >= 0) {
            ::close(fd_);
            if (!placed_)
                ::unlinkat(folderFd_, temp_.constData(), 0);
            if (recorded_)
                Corvanta::RemoteFileBrowser::forgetDownloadTemporary(folder_->path(), temp_.toStdString());
        }
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Open for writing, at its start; null when it could not be made.
    const std::shared_ptr<QFile>& file() const { return file_; }

    // Puts the complete file in place of the target, in the folder held since
    // the server was asked, and only while that folder still lies where its
    // path leads. A regular file that is replaced hands its owner, group and
    // mode on to the new one.
    bool place()
    {
        // The HTTP worker may have closed its side already (the descriptor
        // stays ours).
        if (!file_ || (file_->isOpen() && !file_->flush()) || ::fsync(fd_) != 0)
            return false;
        if (!folder_->stillAtItsPath()) {
            VRLOG_WARN("The folder of {} changed during the download: not placed", FileSystemBrowser::textOf(QByteArray::fromStdString(folder_->path())));
            return false;
        }
        struct stat old {};
        if (::fstatat(folderFd_, name_.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
            // The owner first: a change of owner clears the set-id bits.
            if (::fchown(fd_, old.st_uid, old.st_gid) != 0 || ::fchmod(fd_, old.st_mode & 07777) != 0)
                return false;
        }
        if (::renameat(folderFd_, temp_.constData(), folderFd_, name_.constData()) != 0)
            return false;
        placed_ = true;
        return true;
    }

private:
    std::shared_ptr<const HeldFolder> folder_;
    int folderFd_ = -1;
    int fd_ = -1;
    QByteArray name_;
    QByteArray temp_;
    std::shared_ptr<QFile> file_;
    bool placed_ = false;
    bool recorded_ = false;
};

} // namespace

bool RemoteFileBrowserWorker::downloadFile(const QString& file_spec, const QString& url, const QString& qsUserUid)
{
    const EntryPath read = readEntryPath(file_spec);
    return downloadHeld(read.given, url, qsUserUid, HeldEntry::hold(read.entry));
}

bool RemoteFileBrowserWorker::downloadHeld(const QString& named, const QString& url, const QString& qsUserUid,
                                           const HeldEntry& held)
{
    // Named as the server gave it, in the reading that was held; written
    // through the folder held.
    const QString& target = named;
    const auto report = [this, qsUserUid, target](bool placed) {
        if (placed)
            reportActivity(QStringLiteral("REMOTE_TOOLS_FILE_TRANSFER_SUCCESS"),
                           tr("%1: transfer complete: %2").arg(qsUserUid, target),
                           message("agent_rfb_download_file", {{"user_uid", qsUserUid}, {"file", target}}));
        else
            reportActivity(QStringLiteral("REMOTE_TOOLS_FILE_TRANSFER_FAILED"),
                           tr("%1: failed transfer file: %2").arg(qsUserUid, target),
                           message("agent_rfb_download_file_error", {{"user_uid", qsUserUid}, {"file", target}}));
    };
    // Shared with the completion, which may come after this call has ended
    // (the worker's thread quit while the download ran).
    struct State {
        explicit State(const HeldEntry& target) : file(target) {}
        DownloadFile file;
        bool result = false;
        QPointer<QEventLoop> loop;
    };
    auto state = std::make_shared<State>(held);
    if (!state->file.file()) {
        VRLOG_WARN("No file can be made beside {} for the download", target);
        report(false);
        return false;
    }
    QEventLoop loop;
    state->loop = &loop;
    NetJobCallback completion = [state, report, target](NetJobPtr job) {
        bool placed = false;
        if (job && job->success) {
            VRLOG_INFO("Downloaded {} bytes for {}", job->bytesCollected, target);
            placed = state->file.place();
            VRLOG_INFO("{}", placed ? "true" : "false");
        } else if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("a file"))) {
            VRLOG_WARN(" Failed to download file jobID#{}", job ? job->id : 0);
        }
        state->result = placed;
        report(placed);
        if (state->loop)
            state->loop->quit();
    };
    int jobId = 0;
    if (downloadStarter_) {
        jobId = downloadStarter_(url, 3, completion, this, state->file.file());
    } else if (auto net = manager ? manager->get<NetWorkerNG>(QStringLiteral("WORKER_NETNG")) : nullptr) {
        jobId = net->downloadFile(url, 3, completion, this, state->file.file());
    }
    if (jobId == 0) {
        VRLOG_WARN("Download of {} was not queued", url);
        report(false);
        return false;
    }
    loop.exec();
    return state->result;
}

// ---- compression ---------------------------------------------------------------------------

void RemoteFileBrowserWorker::handleCompressFiles(vemra_wamp_invocation invocation)
{
    VRLOG_INFO("COMPRESS WAMP SIGNAL realization ENTER ");
    QString archiveFolder;
    try {
        archiveFolder = qs(invocation->kwArgumentOr<std::string>("archive_folder", std::string()));
    } catch (const msgpack::type_error&) {
        archiveFolder.clear();
    }
    if (archiveFolder.isEmpty()) {
        invocation->answer("ERROR", "archive_folder_param_empty");
        return;
    }
    // The folder the archive lands in is held from here on and checked
    // through its descriptor (the walk has no limit of path length).
    const QString landing = archiveLanding(archiveFolder);
    const auto landingFolder = holdFolder(landing);
    if (!namesFolderIn(*landingFolder, archiveFolder)) {
        invocation->answer("ERROR", "archive_folder_not_exist");
        return;
    }
    const msgpack::object* objects = invocation->findKwArgument("objects");
    bool listOfMaps = objects && objects->type == msgpack::type::ARRAY && objects->via.array.size > 0;
    for (std::uint32_t i = 0; listOfMaps && i < objects->via.array.size; ++i)
        listOfMaps = objects->via.array.ptr[i].type == msgpack::type::MAP;
    if (!listOfMaps) {
        invocation->answer("ERROR", "empty_files_list");
        return;
    }
    QStringList files;
    QStringList received;
    std::string type;
    std::string path;
    // A file named twice is held, asked about and archived once.
    Corvanta::WAMP::MergedList named(std::numeric_limits<std::size_t>::max());
    for (std::uint32_t i = 0; i < objects->via.array.size; ++i) {
        const msgpack::object& element = objects->via.array.ptr[i];
        // A key that is missing keeps the value of the entry before.
        for (std::uint32_t j = 0; j < element.via.map.size; ++j) {
            const msgpack::object_kv& kv = element.via.map.ptr[j];
            if (kv.key.type != msgpack::type::STR)
                continue;
            const std::string key = kv.key.as<std::string>();
            if (key == "type")
                type = kv.val.as<std::string>();
            else if (key == "path")
                path = kv.val.as<std::string>();
        }
        if (!path.empty() && type == "file" && named.add(path)) {
            received << qs(path);
            files << FileSystemBrowser::canonicalPath(qs(path));
        }
    }
    // Held before the server is asked: the files it approves are the ones
    // read, the folder it approves (the landing, asked about as well) the
    // one written.
    const std::vector<HeldEntry> held = HeldEntry::holdAll(files);
    QByteArray code;
    bool allowed = joinable(received);
    for (const QString& resource : {files.join(QLatin1Char('|')), landing}) {
        if (!allowed)
            break;
        const nlohmann::json request{
            {"uri", "rmm.os.filesystem.compress"}, {"action", "COMPRESS"}, {"resource", resource.toStdString()}};
        allowed = askServer(invocation, request);
    }
    for (std::size_t i = 0; allowed && i < held.size(); ++i)
        allowed = !changedSince(held[i]);
    if (allowed && landingFolder->valid() && !landingFolder->stillAtItsPath()) {
        VRLOG_WARN("The archive folder {} changed after it was authorised: refused", landing);
        allowed = false;
    }
    if (!allowed) {
        VRLOG_WARN("NOT AUTHORIZED");
        code = QByteArrayLiteral("action_not_authorized");
    } else {
        code = prepareArchive(files, held, archiveFolder, landingFolder);
    }
    if (!code.isEmpty()) {
        VRLOG_WARN("Error: {}", code.toStdString());
        invocation->answer("ERROR", code.toStdString());
    } else {
        invocation->answer("OK");
    }
}

QByteArray RemoteFileBrowserWorker::PrepareToArchiveFiles(const QStringList& files_list, const QString& archive_folder)
{
    return prepareArchive(files_list, HeldEntry::holdAll(files_list), archive_folder,
                          holdFolder(archiveLanding(archive_folder)));
}

QByteArray RemoteFileBrowserWorker::prepareArchive(const QStringList& files_list, const std::vector<HeldEntry>& held,
                                                   const QString& archive_folder,
                                                   const std::shared_ptr<const HeldFolder>& landing)
{
    const QString failed = QStringLiteral("REMOTE_TOOLS_COMPRESS_FILE_FAILED");
    for (int i = 0; i < files_list.size(); ++i) {
        const QString& file = files_list[i];
        if (!held[static_cast<std::size_t>(i)].existed) {
            reportActivity(failed, tr("Failed compress file: %1. File not found.").arg(file),
                           message("agent_rfb_compress_file_not_found_error", {{"file", file}}));
            return QByteArrayLiteral("file_not_found");
        }
        // Only a regular file is read: a folder, a FIFO, a socket or a
        // device is refused here, never opened.
        QString why;
        const int fd = held[static_cast<std::size_t>(i)].openForReading(&why);
        if (fd < 0) {
            VRLOG_WARN("{} is not archived: {}", file, why);
            reportActivity(failed, tr("Failed compress file: %1. Access denied.").arg(file),
                           message("agent_rfb_compress_file_access_denied_error", {{"file", file}}));
            return QByteArrayLiteral("access_denied");
        }
        ::close(fd);
    }
    // A failed check has been answered and reported; nothing is archived then.
    QMetaObject::invokeMethod(
        this, [this, held, archive_folder, landing] { archiveHeld(held, archive_folder, landing); },
        Qt::QueuedConnection);
    return {};
}

void RemoteFileBrowserWorker::ArchiveFiles(const QStringList& files_list, const QString& archive_folder)
{
    archiveHeld(HeldEntry::holdAll(files_list), archive_folder, holdFolder(archiveLanding(archive_folder)));
}

void RemoteFileBrowserWorker::archiveHeld(const std::vector<HeldEntry>& files, const QString& archive_folder,
                                          const std::shared_ptr<const HeldFolder>& landing)
{
    const QString archive =
        QStringLiteral("%1%2_%3%4").arg(archive_folder, QStringLiteral("VemraCompressedFile"), archiveTimeText(),
                                        QStringLiteral(".zip"));
    VRLOG_DEBUG("Archive file path: {}", archive);
    QByteArray folder;
    QByteArray name;
    Corvanta::FsDetail::splitNative(FileSystemBrowser::nativePath(archive), folder, name);
    std::string error;
    if (Corvanta::RemoteFileBrowser::writeHeldArchive(files, *landing, name, error)) {
        reportActivity(QStringLiteral("REMOTE_TOOLS_COMPRESS_FILE_SUCCESS"),
                       tr("Successfully created compressed file: %1").arg(archive),
                       message("agent_rfb_compress_file_success", {{"file", archive}}));
    } else {
        VRLOG_ERROR("Error compress files: {}", error);
        reportActivity(QStringLiteral("REMOTE_TOOLS_COMPRESS_FILE_FAILED"),
                       tr("Failed to create compressed file: %1.").arg(archive),
                       message("agent_rfb_failed_compress_file", {{"file", archive}}));
    }
}

bool RemoteFileBrowserWorker::zipFile(const QString& contentFolder, QString& out)
{
    QDir content(contentFolder);
    if (!content.exists() ||
        content.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty()) {
        VRLOG_ERROR("Content folder: {}  not exist or empty", contentFolder);
        return false;
    }
    QDir parent(contentFolder);
    if (!parent.cdUp())
        return false;
    const QString archive = QStringLiteral("%1/%2").arg(parent.path(), archiveFileName);
    const bool ok = Corvanta::Common::zipFile(archive.toStdString(), contentFolder.toStdString());
    out = archive;
    VRLOG_INFO("ZipFile: {}", archive);
    return ok;
}

// ---- upload --------------------------------------------------------------------------------

namespace {

// What an upload reads: the entry each path (in its given form) leads to
// now, links followed.
QStringList resolvedPaths(const QStringList& paths)
{
    QStringList resolved;
    for (const QString& path : paths)
        resolved << (path.isEmpty() ? path : FileSystemBrowser::canonicalPath(path));
    return resolved;
}

// What an upload's activities name: each path as the server gave it (as the
// result of a file transfer names its destination). The file sent is still
// the one resolved and held when the server was asked.
QStringList givenPaths(const QStringList& paths)
{
    QStringList given;
    for (const QString& path : paths)
        given << RemoteFileBrowserWorker::givenEntryPath(path);
    return given;
}

} // namespace

void RemoteFileBrowserWorker::handleUploadFile(vemra_wamp_invocation invocation)
{
    VRLOG_INFO("file upload message: ");
    const QString url = qs(invocation->kwArgumentOr<std::string>("url", std::string()));
    const QString fileSpec = qs(invocation->kwArgumentOr<std::string>("file_spec", std::string()));
    QStringList sources;
    bool fromObjects = false;
    if (const msgpack::object* objects = invocation->findKwArgument("objects");
        objects && objects->type == msgpack::type::ARRAY && objects->via.array.size > 0) {
        fromObjects = true;
        // A file named twice is held, asked about and sent once.
        Corvanta::WAMP::MergedList named(std::numeric_limits<std::size_t>::max());
        for (std::uint32_t i = 0; i < objects->via.array.size; ++i) {
            const auto entry = objects->via.array.ptr[i].as<std::map<std::string, std::string>>();
            const auto type = entry.find("type");
            const auto path = entry.find("path");
            if (type == entry.end() || path == entry.end() || type->second != "file" || path->second.empty() ||
                !named.add(path->second))
                continue;
            sources << qs(path->second);
        }
    }
    if (!fromObjects)
        sources << fileSpec;
    // Each path is resolved once and held at once, before the server is
    // asked; the question names exactly what was resolved and held, and the
    // transfer reads through that hold. Resolving a path a second time
    // would let a local user who swaps a folder meanwhile get another file
    // sent than the one the server approved.
    // The dots are read once: what is resolved and held is where the named
    // form leads.
    const QStringList given = givenPaths(sources);
    const QStringList resolved = resolvedPaths(given);
    const std::vector<HeldEntry> held = HeldEntry::holdAll(resolved);
    QString resource;
    if (fromObjects) {
        for (const QString& path : resolved)
            resource += path + QLatin1Char('|');
    } else {
        resource = resolved.first();
    }
    const nlohmann::json request{{"uri", "rmm.xfer.upload.file"},
                                 {"authorization", url.toStdString()},
                                 {"action", "UPLOAD"},
                                 {"resource", resource.toStdString()}};
    QByteArray code;
    bool allowed = (!fromObjects || (joinable(sources) && joinable(resolved))) && askServer(invocation, request);
    for (std::size_t i = 0; allowed && i < held.size(); ++i)
        allowed = !changedSince(held[i]);
    if (!allowed) {
        VRLOG_WARN("NOT AUTHORIZED");
        code = QByteArrayLiteral("action_not_authorized");
    } else {
        const QString user = qs(WampWorkerNG::callerAppUserId(invocation));
        code = prepareUpload(given, held, url, user);
    }
    if (!code.isEmpty()) {
        VRLOG_WARN("Error: {}", code.toStdString());
        invocation->answer("ERROR", code.toStdString());
    } else {
        invocation->answer("CONNECTED");
    }
}

QByteArray RemoteFileBrowserWorker::prepareToUploadFiles(const QStringList& files_list, const QString& url,
                                                         const QString& /*transfer_id*/, const QString& qsUserUid)
{
    const QStringList given = givenPaths(files_list);
    return prepareUpload(given, HeldEntry::holdAll(resolvedPaths(given)), url, qsUserUid);
}

QByteArray RemoteFileBrowserWorker::prepareUpload(const QStringList& files_list, const std::vector<HeldEntry>& held,
                                                  const QString& url, const QString& qsUserUid)
{
    const QString failed = QStringLiteral("REMOTE_TOOLS_FILE_TRANSFER_FAILED");
    qint64 total = 0;
    for (int i = 0; i < files_list.size(); ++i) {
        const QString& path = files_list[i];
        const HeldEntry& source = held[static_cast<std::size_t>(i)];
        if (!source.existed) {
            reportActivity(failed, tr("%1 failed transfered file: %2. File not found.").arg(qsUserUid, path),
                           message("agent_rfb_upload_file_not_found_error", {{"user_uid", qsUserUid}, {"file", path}}));
            return QByteArrayLiteral("file_not_found");
        }
        // Only a regular file is sent: a folder, a FIFO, a socket or a
        // device is refused here, never opened.
        QString why;
        const int fd = source.openForReading(&why);
        if (fd < 0) {
            VRLOG_WARN("{} is not uploaded: {}", path, why);
            reportActivity(failed, tr("%1 failed transfered file: %2. Access denied.").arg(qsUserUid, path),
                           message("agent_rfb_upload_file_access_denied_error",
                                   {{"user_uid", qsUserUid}, {"file", path}}));
            return QByteArrayLiteral("access_denied");
        }
        ::close(fd);
        total += source.node.size;
    }
    // The transfers take the entries held here (by the path as given), not
    // new ones.
    for (int i = 0; i < files_list.size(); ++i)
        heldSources_.emplace(files_list[i], held[static_cast<std::size_t>(i)]);
    // A failed check has been answered and reported; nothing is sent then.
    const qint64 threshold = Utils::getLargeFileUploadThresh();
    if (files_list.size() != 1 || (threshold != -1 && total >= threshold))
        QMetaObject::invokeMethod(this, "largeFileUpload", Qt::QueuedConnection, Q_ARG(QStringList, files_list),
                                  Q_ARG(QString, url), Q_ARG(QString, qsUserUid));
    else
        QMetaObject::invokeMethod(this, "uploadFile", Qt::QueuedConnection, Q_ARG(QString, files_list.first()),
                                  Q_ARG(QString, url), Q_ARG(QString, qsUserUid));
    return {};
}

HeldEntry RemoteFileBrowserWorker::takeHeldSource(const QString& path)
{
    const auto found = heldSources_.find(path);
    if (found == heldSources_.end())
        return HeldEntry::hold(FileSystemBrowser::canonicalPath(path));
    HeldEntry held = found->second;
    heldSources_.erase(found);
    return held;
}

bool RemoteFileBrowserWorker::copySourcesToTempFolder(const QStringList& sources, QString& workFolder,
                                                      QString& contentFolder)
{
    workFolder.clear();
    contentFolder.clear();
    // The sources held when the server was asked, taken before anything can fail.
    std::vector<HeldEntry> held;
    for (const QString& source : sources)
        held.push_back(takeHeldSource(source));
    const std::string base = Utils::getTempDir();
    if (base.empty())
        return false;
    const QString work = QString::fromStdString(base) + QLatin1Char('/') + tempFolderPrefix +
                         QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (::mkdir(FileSystemBrowser::nativePath(work).constData(), 0700) != 0)
        return false;
    workFolder = work;
    const QString content = work + QStringLiteral("/content");
    if (::mkdir(FileSystemBrowser::nativePath(content).constData(), 0700) != 0)
        return false;
    contentFolder = content;
    bool ok = !sources.isEmpty();
    for (int i = 0; i < sources.size(); ++i) {
        const QString& source = sources[i];
        if (!existsAt(source)) {
            VRLOG_ERROR("Source file not exist: {}", source);
            ok = false;
            break;
        }
        const QString name = QFileInfo(source).fileName();
        if (name.isEmpty()) {
            VRLOG_ERROR("Source file name is empty");
            ok = false;
            break;
        }
        const QString destination = content + QLatin1Char('/') + name;
        const int in = held[static_cast<std::size_t>(i)].openForReading();
        // The work folder is the agent's own (private, made just now).
        const int into = ::open(FileSystemBrowser::nativePath(content).constData(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool copied = in >= 0 && into >= 0 &&
                            Corvanta::Common::copyIntoNewFileAt(in, into, FileSystemBrowser::nativePath(name).toStdString(), 0600);
        if (in >= 0)
            ::close(in);
        if (into >= 0)
            ::close(into);
        if (!copied) {
            VRLOG_ERROR("Error copy file: {} to {}", source, destination);
            ok = false;
            break;
        }
    }
    VRLOG_INFO("Target Folder for files: {}", content);
    return ok;
}

bool RemoteFileBrowserWorker::removeTempUploadFolder(const QFileInfo& dataFile, const QString& workFolder)
{
    const QString folder = dataFile.absolutePath();
    VRLOG_DEBUG("dataFile.absolutePath: {}", folder);
    VRLOG_INFO("Temp dir: {}, file name: {}", folder, dataFile.fileName());
    if (workFolder.isEmpty() || folder != workFolder || dataFile.fileName() != archiveFileName ||
        !folder.contains(tempFolderPrefix))
        return false;
    const bool ok = FileSystemBrowser::removeFolder(folder);
    if (ok)
        VRLOG_INFO("Temp dir {} sucessfuly removed", folder);
    else
        VRLOG_ERROR("Error while removing Temp dir {}", folder);
    return ok;
}

bool RemoteFileBrowserWorker::largeFileUpload(const QStringList& files_list, const QString& url,
                                              const QString& qsUserId)
{
    QString dataFile;
    QString workFolder;
    HeldEntry source; // one file: the one held when the server was asked
    if (files_list.size() == 1) {
        dataFile = files_list.first();
        source = takeHeldSource(dataFile);
    } else {
        QString content;
        if (!copySourcesToTempFolder(files_list, workFolder, content)) {
            VRLOG_ERROR("Error while copy sources files to temp folder");
        } else {
            QString archive;
            if (zipFile(content, archive))
                dataFile = archive;
            else
                VRLOG_ERROR("Error while compress folder content");
        }
    }
    const QString shown = dataFile.isEmpty() ? QString() : QFileInfo(dataFile).absoluteFilePath();
    auto failure = [&] {
        reportActivity(QStringLiteral("REMOTE_TOOLS_FILE_TRANSFER_FAILED"),
                       tr("%1: transfer failed: %2").arg(qsUserId, shown),
                       message("agent_rfb_upload_file_failed", {{"user_uid", qsUserId}, {"file", shown}}));
    };
    bool result = false;
    if (!dataFile.isEmpty() && !source.folder) // the archive of several files, the agent's own
        source = HeldEntry::hold(FileSystemBrowser::canonicalPath(dataFile));
    if (dataFile.isEmpty() || !Corvanta::LargeFileUploader::diskCapacitySufficient(source)) {
        failure();
    } else {
        Corvanta::LargeFileUploader uploader;
        connect(this, &RemoteFileBrowserWorker::worker_stopped, &uploader, &Corvanta::LargeFileUploader::worker_stopped,
                Qt::DirectConnection);
        connect(&uploader, &Corvanta::LargeFileUploader::uploadError, &uploader, [&] { result = false; },
                Qt::DirectConnection);
        connect(&uploader, &Corvanta::LargeFileUploader::uploadCompleted, &uploader, [&] { result = true; },
                Qt::DirectConnection);
        uploader.upload(dataFile, url, source);
        if (result)
            reportActivity(QStringLiteral("REMOTE_TOOLS_FILE_TRANSFER_SUCCESS"),
                           tr("%1: transfer complete: %2").arg(qsUserId, shown),
                           message("agent_rfb_upload_file", {{"user_uid", qsUserId}, {"file", shown}}));
        else
            failure();
    }
    // Whatever happened, the work folder this transfer made goes.
    if (!workFolder.isEmpty() && !removeTempUploadFolder(QFileInfo(dataFile), workFolder))
        FileSystemBrowser::removeFolder(workFolder);
    return result;
}

bool RemoteFileBrowserWorker::uploadFile(const QString& file_spec, const QString& url, const QString& qsUserUid)
{
    VRLOG_INFO("Start uploadFile: {}", file_spec);
    const HeldEntry heldSource = takeHeldSource(file_spec);
    const QString shown = QFileInfo(file_spec).absoluteFilePath();
    const auto failed = [&] {
        reportActivity(QStringLiteral("REMOTE_TOOLS_FILE_TRANSFER_FAILED"), tr("%1: transfer failed: %2").arg(qsUserUid, shown),
                       message("agent_rfb_upload_file_failed", {{"user_uid", qsUserUid}, {"file", shown}}));
        return false;
    };
    // A transfer that does not start is a failure the server hears of too.
    if (!Corvanta::LargeFileUploader::diskCapacitySufficient(heldSource))
        return failed();
    bool result = false;
    const std::string base = Utils::getTempDir();
    // Private folder, made exclusively: two uploads of one name never meet.
    QTemporaryFile copy(
        Corvanta::LargeFileUploader::copyTemplate(QString::fromStdString(base), QFileInfo(file_spec).fileName()));
    QFile source;
    const int sourceFd = heldSource.openForReading();
    bool copied = !base.empty() && copy.open() && sourceFd >= 0 &&
                  source.open(sourceFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (sourceFd >= 0 && !source.isOpen())
        ::close(sourceFd);
    if (copied) {
        QByteArray chunk;
        while (copied && !(chunk = source.read(1 << 20)).isEmpty())
            copied = copy.write(chunk) == chunk.size();
        copied = copied && source.error() == QFileDevice::NoError && copy.flush() && copy.seek(0);
    }
    source.close();
    if (!copied) {
        VRLOG_WARN("Failed to copy to temp file for upload!!! {} to {}", file_spec, copy.fileName());
    } else {
        VRLOG_INFO("Open successful: {}", copy.fileName());
        const QString target = QStringLiteral("%1?filesize=%2").arg(url).arg(copy.size());
        // By the name only: the file is read through its hold, never by its path.
        const QString mime = QMimeDatabase().mimeTypeForFile(file_spec, QMimeDatabase::MatchExtension).name();
        const QString name = QFileInfo(file_spec).fileName();
        auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentTypeHeader, mime);
        part.setHeader(QNetworkRequest::ContentLengthHeader, copy.size());
        // The name as the file system holds it, escaped so that no name can
        // end the quoted text or add header lines.
        part.setRawHeader("Content-Disposition",
                          QByteArray::fromStdString(Corvanta::Common::formDataDisposition(
                              "file", FileSystemBrowser::nativePath(name).toStdString())));
        part.setBodyDevice(&copy);
        multi->append(part);
        VRLOG_INFO("Mime is {} Filename is {}", mime, name);
        VRLOG_INFO("Sending to {}", target);

        QNetworkRequest request{QUrl(target)};
        request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        request.setRawHeader("Connection", "keep-alive");
        QNetworkAccessManager network;
        const Corvanta::Common::ProxyData proxy = Corvanta::Common::ProxyDataHandler::instance()->currentProxy();
        network.setProxy(proxy.toNetworkProxy(false));
        VRLOG_INFO("Upload proxy set: {}", network.proxy().type() != QNetworkProxy::NoProxy);

        QEventLoop loop;
        std::unique_ptr<QNetworkReply> reply(network.post(request, multi));
        multi->setParent(reply.get());
        // The answer is not used, only bounded: a server that keeps talking
        // ends the upload as failed instead of growing the agent.
        Corvanta::Common::BoundedReply answer(reply.get(), Corvanta::Common::kMaximumIgnoredAnswerBytes, nullptr);
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        connect(this, &RemoteFileBrowserWorker::worker_stopped, reply.get(), &QNetworkReply::abort);
        loop.exec();
        answer.finish();
        VRLOG_INFO("Finished!!!");
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (answer.bound().refused())
            VRLOG_WARN("The answer to the upload is larger than {} bytes ({}), failed the upload!",
                       answer.bound().limit(), answer.bound().reason());
        if (answer.bound().refused() || reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
            VRLOG_WARN("Network ERROR detected: {} ({}),  failed the upload!", reply->errorString(), status);
        } else {
            result = true;
            reportActivity(QStringLiteral("REMOTE_TOOLS_FILE_TRANSFER_SUCCESS"),
                           tr("%1: transfer complete: %2").arg(qsUserUid, shown),
                           message("agent_rfb_upload_file", {{"user_uid", qsUserUid}, {"file", shown}}));
        }
    }
    copy.close();
    return result || failed();
}
