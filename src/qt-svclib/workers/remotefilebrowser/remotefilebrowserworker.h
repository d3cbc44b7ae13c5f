#pragma once
// The remote file browser: the server's procedures that list the machine's
// volumes and folders, search for files, rename, create folders, delete,
// compress and download files, and (answering that they are not
// implemented) copy and move. Handlers run in this worker's thread, one at a
// time (the delete on a pool thread); every one asks the server whether the
// caller may act on each path it touches. Changes are reported as
// "REMOTE_TOOLS" activities.
//
// Answers are ordinary results: ["ERROR", code], or ["OK"] with the reply
// document as keyword arguments. A handler that throws (an argument of the
// wrong type) leaves its answer to the WAMP worker's runtime error.
//
// The resource named to the server and the folder then read are the same
// canonical path (links, "." and ".." resolved), so a link cannot lend an
// allowed name to a refused folder. Authorised listings are remembered per
// caller, action and resource for three hours; stored listings are found by
// a random cursor that only their own caller can use.
//
// Every path a procedure reads or changes (listing, search, rename, new
// folder, delete, download, compress, upload) is held before the server is
// asked: its folder is reached from "/" without following a link and kept
// open (up to a bound per call, past which folders are found again as the
// very folder held: held_path.h). When the answer comes, a path that no longer leads to
// what was held is refused ("action_not_authorized"); the work is then done
// in the held folder, never by the path again. Only regular files are read:
// a FIFO, socket or device is refused without being opened. Archives are
// made 0600.

#include "qt-svclib/filesystembrowser/filesystembrowser.h"
#include "qt-svclib/filesystembrowser/held_path.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "agent-common/translations/localized_message.h"

namespace Corvanta::Common::Interfaces {
class IWampRegistrator;
}

class RemoteFileBrowserWorker : public BaseWorker {
    Q_OBJECT

public:
    static constexpr int kAuthorizedLifetimeSeconds = 10800;
    static constexpr int kPurgeIntervalMs = 900000;
    static constexpr int kMaxStoredListings = 64;
    // Entries held by all stored listings together; the oldest listings go
    // to make room for a new one.
    static constexpr qint64 kMaxStoredEntries = 200000;
    // Searches run on the threads of their own calls, beside the worker's
    // thread, so the other procedures keep answering; at most this many at
    // once (a further one is answered at once with a note).
    static constexpr int kMaxRunningSearches = 2;

    RemoteFileBrowserWorker(ManagerPtr manager,
                            std::shared_ptr<Corvanta::Common::Interfaces::IWampRegistrator> wampRegistrator,
                            int heartBeatInterval, QObject* parent = nullptr);
    ~RemoteFileBrowserWorker() override;

    // The agent's debug switch: every listing and volumes call asks the server.
    void setDebug(bool debug) { debug_ = debug; }
    // What one listing and all stored listings may hold (tests lower them).
    void setListingLimits(int perListing, qint64 stored)
    {
        maxListingEntries_ = perListing;
        maxStoredEntries_ = stored;
    }

    // Starts a file download (url, retries, callback, receiver, the file to
    // write) and returns its job number, 0 when not queued. Default: the
    // HTTP worker's.
    using DownloadStarter =
        std::function<int(const QString&, unsigned, NetJobCallback, QObject*, std::shared_ptr<QFile>)>;
    void setDownloadStarter(DownloadStarter starter) { downloadStarter_ = std::move(starter); }

    // The procedures' handlers (registered by registerWampHandlers).
    void handleCopyObject(vemra_wamp_invocation invocation);
    void handleMoveObject(vemra_wamp_invocation invocation);
    void handleGetDirList(vemra_wamp_invocation invocation);
    void handleGetVolumes(vemra_wamp_invocation invocation);
    // Runs on the thread of its call and returns when it has answered.
    void handleSearchObjects(vemra_wamp_invocation invocation);
    void handleRenameObject(vemra_wamp_invocation invocation);
    void handleCreateFolder(vemra_wamp_invocation invocation);
    // Runs on a pool thread and returns when the delete has ended.
    void handleDeleteObject(vemra_wamp_invocation invocation);
    void handleDownloadFile(vemra_wamp_invocation invocation);
    void handleCompressFiles(vemra_wamp_invocation invocation);
    void handleUploadFile(vemra_wamp_invocation invocation);

    // The entry a path names, for acting on the entry itself (rename,
    // delete, new folder, download target): "." and ".." resolved, the
    // parent folder's links resolved, the last component kept as it is.
    static QString canonicalEntryPath(const QString& path);
    // What the answers and activities of rename, new folder, delete,
    // download and upload name: the path as the server gave it, made
    // absolute, "." and ".." taken out as the kernel reads them (a ".."
    // after a link leaves the folder the link leads to), its other links
    // kept. It leads to the entry acted on, which is still the one resolved
    // and held when the server was asked.
    static QString givenEntryPath(const QString& path);
    // Both of the above from one reading of the path: the entry is the one
    // the given form leads to, so that a folder a user swaps meanwhile can
    // never make the name of an answer or activity differ from the entry
    // asked about, held and acted on.
    struct EntryPath {
        QString given; // givenEntryPath
        QString entry; // canonicalEntryPath
    };
    static EntryPath readEntryPath(const QString& path);
    // "yyyyMMdd'T'HHssmm" (seconds before minutes) of the process clock's local time.
    static QString archiveTimeText();

    int storedListingCount() const { return listingCache.size(); }

signals:
    void worker_stopped();

public slots:
    void stop() override;
    void registerWampHandlers();
    QByteArray getVolumes();
    // One page of the listing of path (the text as received: it is the
    // document's "path" and the base of every "hash"); folder is what is
    // read (the canonical path; empty: worked out here). Empty when offset
    // lies at or beyond the end.
    QByteArray getDirectoryListing(const QString& path, quint32 offset, quint32 count, const QString& cursor,
                                   bool showFiles, bool showDirs, bool showHidden, bool showLinks,
                                   const QString& caller = QString(), const QString& folder = QString());
    // The search document of path (what is read; the paths found start
    // with it). A search cut short by its budgets, or by stop, carries
    // "truncated": true and a "note" saying why.
    QByteArray searchFileSystemObjects(const QString& path, const QString& pattern);
    static QByteArray searchDocument(const QString& path, const QString& pattern, const std::atomic<bool>* stop);
    // The error code, empty on success. entry: the path acted on (empty:
    // worked out from the one received).
    QByteArray renameFileSystemObject(const QString& source, const QString& target, const QString& type,
                                      const QString& user, const QString& sourceEntry = QString(),
                                      const QString& targetEntry = QString());
    QByteArray createFileSystemFolder(const QString& folder, const QString& user,
                                      const QString& folderEntry = QString());
    QByteArray prepareToDownloadFile(const QString& files_spec, const QString& url, const QString& transfer_id,
                                     const QString& overwrite, quint64 file_size, const QString& qsUserUid);
    bool downloadFile(const QString& file_spec, const QString& url, const QString& qsUserUid);
    QByteArray PrepareToArchiveFiles(const QStringList& files_list, const QString& archive_folder);
    void ArchiveFiles(const QStringList& files_list, const QString& archive_folder);
    QByteArray prepareToUploadFiles(const QStringList& files_list, const QString& url, const QString& transfer_id,
                                    const QString& qsUserUid);
    // The two transfer paths, queued by prepareToUploadFiles.
    virtual bool largeFileUpload(const QStringList& files_list, const QString& url, const QString& qsUserId);
    virtual bool uploadFile(const QString& file_spec, const QString& url, const QString& qsUserUid);
    void purgeCheck();

public:
    // Packs a folder into archiveFileName beside it; out: the archive's path.
    bool zipFile(const QString& contentFolder, QString& out);
    // Makes a new private work folder ("vr-temp-" and a UUID in the private
    // temporary folder) with "content" in it and copies the sources there;
    // workFolder and contentFolder name what was made (empty when nothing).
    bool copySourcesToTempFolder(const QStringList& sources, QString& workFolder, QString& contentFolder);
    // Removes workFolder when the uploaded file is its archive: only a folder
    // this transfer made, never a user's folder of a similar name.
    bool removeTempUploadFolder(const QFileInfo& dataFile, const QString& workFolder);

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

protected:
    // One "REMOTE_TOOLS" activity (tests record them).
    virtual void reportActivity(const QString& status, const QString& text, const LocalizedMessage& message);

private:
    struct StoredListing {
        QString caller;
        QString folder;
        QList<FileEntry> entries;
        quint64 serial = 0;
        bool cut = false; // the folder held more than one listing may
    };

    bool askServer(const vemra_wamp_invocation& invocation, const nlohmann::json& request);
    // The procedures' work on what was held when the server was asked.
    QByteArray renameHeld(const QString& source, const QString& target, const QString& type, const QString& user,
                          const Corvanta::FsDetail::HeldEntry& from, const Corvanta::FsDetail::HeldEntry& to);
    // `named`: the given form of the path (readEntryPath) that was held.
    QByteArray createHeldFolder(const QString& folder, const QString& named, const QString& user,
                                const Corvanta::FsDetail::HeldEntry& held);
    QByteArray prepareDownload(const QString& files_spec, const QString& named, const QString& url,
                               const QString& overwrite, const QString& qsUserUid,
                               const Corvanta::FsDetail::HeldEntry& held);
    bool downloadHeld(const QString& named, const QString& url, const QString& qsUserUid,
                      const Corvanta::FsDetail::HeldEntry& held);
    QByteArray prepareArchive(const QStringList& files_list, const std::vector<Corvanta::FsDetail::HeldEntry>& held,
                              const QString& archive_folder,
                              const std::shared_ptr<const Corvanta::Common::HeldFolder>& landing);
    void archiveHeld(const std::vector<Corvanta::FsDetail::HeldEntry>& files, const QString& archive_folder,
                     const std::shared_ptr<const Corvanta::Common::HeldFolder>& landing);
    QByteArray prepareUpload(const QStringList& files_list, const std::vector<Corvanta::FsDetail::HeldEntry>& held,
                             const QString& url, const QString& qsUserUid);
    // The entry held for a queued upload of path (held now when none was).
    Corvanta::FsDetail::HeldEntry takeHeldSource(const QString& path);
    void copyOrMove(const vemra_wamp_invocation& invocation, const char* uri, const char* action);
    static QString cacheKey(const QString& caller, const QString& action, const QString& resource);
    QString storeListing(const QString& caller, const QString& folder, QList<FileEntry> entries, bool cut);
    void armPurgeTimer();
    // Tells the running searches to stop and lets no new one start, runs
    // `meanwhile`, then waits until the running ones have answered.
    void stopSearches(const std::function<void()>& meanwhile = {});

    QHash<QString, StoredListing> listingCache;
    QHash<QString, QDateTime> authorizedCallers;
    std::shared_ptr<Corvanta::Common::Interfaces::IWampRegistrator> wampRegistrator;
    const QString archiveFileName = QStringLiteral("vr_archive.zip");
    // What the next start looks for when a kill left a work folder
    // (transfer_leftovers.h).
    const QString tempFolderPrefix = QStringLiteral("vr-temp-");
    quint64 listingSerial_ = 0;
    int maxListingEntries_ = FileSystemBrowser::kMaxListingEntries;
    qint64 maxStoredEntries_ = kMaxStoredEntries;
    bool debug_ = false;
    DownloadStarter downloadStarter_;
    // Sources of queued uploads, held when the server was asked, by path.
    std::multimap<QString, Corvanta::FsDetail::HeldEntry> heldSources_;
    struct Searches;
    const std::unique_ptr<Searches> searches_;
};
