#pragma once
// What the OS patch integration programs share: the patch engine stand-in
// published as the component the server offers, the server's patch job-list
// documents and the queries of the job reports the server took.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <string>

namespace Corvanta::Test {

class DevServer;
class TempDir;

namespace Patch {

// Constants (no dynamic initialisation: other files' statics may copy them).
inline constexpr char kConfigPath[] = "/ws/agent/config/patchmanagement";
inline constexpr char kJobsPath[] = "/ws/agent/job/patch_management";
inline constexpr char kScan[] = "16c45430-0d74-4405-be7a-8db1f27fe927";  // the scan job's source
inline constexpr char kApply[] = "9b55c184-cb84-4133-9df1-53150deee3fd"; // the apply job's source

QString compact(const QJsonObject& object);

// The server's document at `path`, answered as JSON.
void setDocument(DevServer& server, const QString& path, const QString& body);

// A zip holding the engine stand-in (`standin`, the built program) as
// "VemraTrelm", written at `zipPath`; empty when it cannot be made.
QByteArray enginePackage(const std::string& standin, const std::string& zipPath);
// The engine stand-in as the component the server offers (its zip in
// `files`, served at /files/trelm-standin-<version>.zip); false when its zip
// could not be made (nothing is offered).
bool publishEngine(DevServer& server, TempDir& files, const std::string& standin, const char* version = "1.0.0");
// Where the server serves the engine package of `version`.
QString enginePackagePath(const char* version = "1.0.0");

// A pending job of the server's patch list.
QJsonObject patchJob(const QString& uid, const char* kind, const char* status = "START_REQUESTED");
// The server's patch job list: a whole list of `jobs`.
void listJobs(DevServer& server, const QJsonArray& jobs);
// The list answered as `document` is (any shape: no "jobs" member, a "jobs"
// that is no list...).
void listDocument(DevServer& server, const QJsonObject& document);

// Every entry the server took for the job of `node`, in the order it took them.
QList<QJsonObject> jobReports(DevServer& server, int node, const QString& uid);
// "STARTED/", "COMPLETED/SUCCESS", ... of those entries.
QStringList reportStates(DevServer& server, int node, const QString& uid);
// The same for every job of `node`, by uid.
QMap<QString, QStringList> allReportStates(DevServer& server, int node);

} // namespace Patch
} // namespace Corvanta::Test
