#pragma once
// The files the GravityZone worker needs before it can install the endpoint:
// the tool files the component manifest lists for this machine's
// architecture (kept present and verified under
// components/gravityzone/<arch>), and the installation kit whose address the
// installers configuration carries (components/gravityzone/kits).
//
// Transfers go through a FileFetcher that returns only when the transfer has
// ended; the one built on the HTTP worker spins a nested event loop in the
// calling thread, so that thread keeps serving its queued calls meanwhile.

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

class INetWorker;
class QObject;

namespace Corvanta::Common::GravityZone {

class Eps;

// Downloads `url` to `destination` (replacing it) and answers the HTTP status
// of the answer (-1 when none came). The file is written only for status 200.
// securedAddress: the address carries a vendor's token (an installer link);
// it never reaches a log.
using FileFetcher = std::function<int(const QString& url, const QString& destination, bool securedAddress)>;

// A fetcher on the HTTP worker: one GETFILE job with 10 retries, answered
// into `receiver`'s thread (the calling thread), waited for in a nested loop.
FileFetcher netWorkerFetcher(std::shared_ptr<INetWorker> net, QObject* receiver);

class Downloads {
public:
    Downloads(Eps& eps, FileFetcher fetch, QString dataDirectory, QString architecture);

    // True when every tool file of this architecture is present and verified;
    // sets the tool's path and digest from the "eps.rmm" entry. A manifest
    // without an entry for this machine is emptied (so it is fetched again).
    bool checkAndDownloadSDKTools(QJsonObject& manifest, bool force);
    // True when the kit lies ready. A 404 on the kit address sets
    // `regenerateInstallerLinks`.
    bool checkAndDownloadInstaller(const QJsonObject& serverConfig, bool& regenerateInstallerLinks);

    // The file exists and its SHA-256 equals `expectedHash` (hex, any case);
    // "none" accepts any existing file.
    static bool checkGZoneFile(const QString& path, const QString& expectedHash);
    // The URL's last path segment, percent-decoded; empty unless it is a plain
    // file name that stays inside its folder.
    static QString fileNameOf(const QString& url);

    QString toolFolder() const;
    QString kitFolder() const;

private:
    Eps& eps_;
    FileFetcher fetch_;
    QString dataDirectory_;
    QString architecture_;
};

} // namespace Corvanta::Common::GravityZone
