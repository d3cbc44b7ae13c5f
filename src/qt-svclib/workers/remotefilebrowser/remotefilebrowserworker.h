#pragma once
// The remote file browser: the server's procedures that list the machine's
// volumes and folders, search for files, and (answering that they are not
// implemented) copy and move. Handlers run in this worker's thread, one at a
// time; every one asks the server whether the caller may act on the resource.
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

#include "qt-svclib/workers/base/base_worker.h"

#include <QByteArray>
#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>

#include "agent-common/interfaces/wamp_invocation_wrapper.h"

namespace Corvanta::Common::Interfaces {
class IWampRegistrator;
}

class RemoteFileBrowserWorker : public BaseWorker {
    Q_OBJECT

public:
    static constexpr int kAuthorizedLifetimeSeconds = 10800;
    static constexpr int kPurgeIntervalMs = 900000;
    static constexpr int kMaxStoredListings = 64;

    RemoteFileBrowserWorker(ManagerPtr manager,
                            std::shared_ptr<Corvanta::Common::Interfaces::IWampRegistrator> wampRegistrator,
                            int heartBeatInterval, QObject* parent = nullptr);
    ~RemoteFileBrowserWorker() override;

    // The agent's debug switch: every listing and volumes call asks the server.
    void setDebug(bool debug) { debug_ = debug; }

    // The procedures' handlers (registered by registerWampHandlers).
    void handleCopyObject(vemra_wamp_invocation invocation);
    void handleMoveObject(vemra_wamp_invocation invocation);
    void handleGetDirList(vemra_wamp_invocation invocation);
    void handleGetVolumes(vemra_wamp_invocation invocation);
    void handleSearchObjects(vemra_wamp_invocation invocation);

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
    QByteArray searchFileSystemObjects(const QString& path, const QString& pattern);
    void purgeCheck();

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    struct StoredListing {
        QString caller;
        QString folder;
        QList<QFileInfo> entries;
        quint64 serial = 0;
    };

    bool askServer(const vemra_wamp_invocation& invocation, const nlohmann::json& request);
    void copyOrMove(const vemra_wamp_invocation& invocation, const char* uri, const char* action);
    static QString cacheKey(const QString& caller, const QString& action, const QString& resource);
    QString storeListing(const QString& caller, const QString& folder, QList<QFileInfo> entries);
    void armPurgeTimer();

    QHash<QString, StoredListing> listingCache;
    QHash<QString, QDateTime> authorizedCallers;
    std::shared_ptr<Corvanta::Common::Interfaces::IWampRegistrator> wampRegistrator;
    const QString archiveFileName = QStringLiteral("vr_archive.zip");
    const QString tempFolderPrefix = QStringLiteral("vr-temp-");
    quint64 listingSerial_ = 0;
    bool debug_ = false;
};
