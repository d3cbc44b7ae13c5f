#pragma once
// Static helpers shared by the agent's workers: running system commands,
// moving date-times and payloads in and out of JSON, and small text and
// directory operations. The class holds no state.
//
// Commands run through the process-wide runner of
// agent-common/process/command_runner.h; Utils::runCommand adds the log lines
// and the failed flag that every caller relies on. Tests replace the runner,
// not this class.

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "qt-shared/os_info.h"

#include <QtCore/qcontainerfwd.h>

#include <functional>
#include <string>

class QDate;
class QDateTime;
class QNetworkProxy;
class QNetworkProxyQuery;
class QTextCodec;
class QVersionNumber;

class Utils {
public:
    // --- Running external commands -----------------------------------------

    // Runs the program (no shell) with LC_ALL=C and returns its output:
    // standard output, with standard error interleaved when mergeChannels is
    // set (otherwise standard error is dropped). Empty when the program could
    // not be started or did not end within timeoutMs (-1: no limit, 0: no
    // wait); on time-out the child is killed. *failed (if given) is true after
    // a start failure, a time-out or a non-zero exit code; *processId (if
    // given) receives the child's id, 0 when none was created.
    static QByteArray runCommand(const QString& program, const QStringList& arguments, int timeoutMs = 60000,
                                 qint64* processId = nullptr, bool mergeChannels = true, bool* failed = nullptr);

    // Separate-channel twin: the outputs split at "\n" (empty pieces kept).
    // True when the program started, ended in time, normally, with code 0.
    // A start failure puts the reason into errorLines; after a time-out both
    // lists are left as they were.
    static bool runCommandSeparateChannels(const QString& program, const QStringList& arguments,
                                           QList<QByteArray>& outputLines, QList<QByteArray>& errorLines,
                                           int timeoutMs);

    // --- Ordered JSON for the server ---------------------------------------

    // Serialises a payload ({"nodes": [...]}) with the keys of the first node
    // and of its data sets, data points, jobs (and their action status) and
    // activities in the order the server expects; every other object keeps
    // the writer's code-unit order. Only the first node is kept. With
    // emptyTextAsNull, an empty text under one of the ordered keys of those
    // lists is written as null.
    static QByteArray toOrderedJson(const QJsonDocument& document, bool emptyTextAsNull = false,
                                    QJsonDocument::JsonFormat format = QJsonDocument::Compact);

    // Stores value at a dotted path such as "nodes[0].submitTime". A final
    // "name[i]" step replaces the whole member "name".
    static void setJsonValueByPath(QJsonDocument& document, const QString& path, const QJsonValue& value);
    static void setJsonSubValueByPath(QJsonValue& target, const QString& path, const QJsonValue& value);

    // --- Date-times in JSON -------------------------------------------------

    // ISO text, or a number of seconds (low 32 bits, unsigned) or milliseconds
    // since the epoch; invalid when unreadable (other value types also log a
    // warning).
    static QDateTime dateTimeFromJson(const QJsonValue& value, bool inMilliseconds);
    // Null for an invalid date-time. Milliseconds that are a multiple of 10000
    // are written one larger.
    static QJsonValue dateTimeToJson(const QDateTime& dateTime, bool asText, bool inMilliseconds, bool dateOnly = false);
    static QJsonValue dateToJson(const QDate& date, bool asText, bool inMilliseconds);
    // Reads ISO text or seconds, adds seconds, writes milliseconds.
    static QJsonValue dateTimeJsonRoundTrip(const QJsonValue& value, int addSeconds);
    // Now (from the process clock), as UTC.
    static QDateTime currentDateTimeUtc();
    // "2024-05-01T10:20:30Z" -> "2024-05-01 10:20:30"
    static QByteArray isoToSpaceSeparated(const QByteArray& iso);
    // "yyyy-MM-ddThh:mm:ssZ" plus a positive "hh:mm:ss" duration.
    static QString addDurationToIsoText(const QString& dateTimeText, const QString& durationText);
    // Cuts a fraction and writes "yyyy-MM-ddThh:mm:ssZ" (no shift of the time).
    static QString isoTextToUtcText(const QString& text);

    // --- Text and JSON helpers ----------------------------------------------

    // Names of the set permission bits (QFileDevice::Permission values).
    static QStringList permissionsToString(int permissions);
    static bool jsonObjectToString(const QJsonObject& object, QString& text);
    static bool parseJsonObject(const QString& text, QJsonObject& object);
    // Walks a "."-separated path through nested objects.
    static QVariant jsonValueAtPath(const QJsonObject& object, const QString& path, const QVariant& defaultValue);
    static int jsonValueToInt(const QJsonValue& value);
    static QString appendRequiresReboot(const QString& name);
    static QString escapeNonPrintable(const QByteArray& bytes);
    static QString yesNo(bool value);
    static QString ordinalName(int position);
    static QString monthNameToNumber(const QString& month);
    static QString quotedTimeText(int hours, int minutes);
    // low + 1 + random % (high - low); low when the range is empty.
    static unsigned randomInRange(unsigned low, unsigned high);
    static QString lowerWithoutLastChar(const QString& text);

    // --- Self-maintenance -----------------------------------------------------

    // Installs a new program file from a .tar.gz package held in memory: the
    // package's SHA-256 must equal expectedSha256 (lower-case hex) before
    // anything is unpacked; only the regular member named like the target
    // (and its ".manifest") is taken out, next to the target, and renamed
    // over it; the old file's mode is kept (0755 for a new one).
    static bool replaceExecutable(const QString& targetPath, const QByteArray& package, const QString& expectedSha256);
    // Hands the agent's removal to the operating system: deploys the
    // package family's scheduler and uninstall scripts (and the one-shot
    // unit in systemd mode) and runs the scheduler.
    static void installUninstallService(const QString& executablePath);

    // Puts the built-in CA bundle into <data>/download (always) and beside the
    // program (when it differs); removes the old "curl-ca-bundle.crt".
    // programDirectory defaults to the running executable's folder.
    static void updateCaBundle(const QString& dataDirectory, const QString& programDirectory = QString());
    // Keeps <data>/tzdata equal to the built-in time-zone archive.
    static bool deployTzData();
    // The same for a given archive and live folder (tests and deployTzData).
    static bool deployTzDataFrom(const QByteArray& archive, const QString& liveDirectory);
    // Test seam: the rename used while swapping the tzdata folders.
    static void setTzDataRenameFunction(int (*renameFn)(const char*, const char*));

    // --- Proxy detection --------------------------------------------------------

    // Copies the system-wide proxy variables (http, https, ftp, all, no; both
    // spellings), as "sudo env" reports them, into the agent's environment
    // variables (AgentEnvVariables, for the programs it starts) and into its
    // own process environment (read by the system proxy query); an https://
    // value is given as http://. True when at least one was found; variables
    // sudo did not report are removed. When sudo is missing, fails or reports
    // nothing, both are left as they are.
    static bool getEnvironmentProxy();
    // The system's proxy for the server ("Host" of the in-memory settings),
    // after refreshing the environment: the first HTTP proxy (or a named "no
    // proxy" entry) of the system's answer. The proxy factory's use of the
    // system configuration, and the application proxy, are as before.
    static bool getSystemProxy(QNetworkProxy& proxy);
    // The desktop user's proxies: none can be found on this platform; true
    // only when the list already holds an entry.
    static bool getUserProxyInfo(QList<QNetworkProxy>& proxies);
    // Makes the two above the proxy handler's detection (once at start-up).
    static void installProxyDetection();

    // Test seams. The system's answer for a query (default: the framework's
    // QNetworkProxyFactory::systemProxyForQuery), and where the proxy
    // variables go (default: AgentEnvVariables and the process environment;
    // an empty value removes the variable). nullptr restores the default.
    using SystemProxyQuery = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery&)>;
    static void setSystemProxyQuery(SystemProxyQuery query);
    using EnvironmentWriter = std::function<void(const QString& name, const QString& value)>;
    static void setProxyEnvironmentWriter(EnvironmentWriter writer);

    // --- Directories ----------------------------------------------------------

    static void removeDirectory(const QString& path);
    static bool removeDirectoryTree(const QString& path);
    static bool removeDirectoryContents(const QString& path, const QString& nameFilter);

    // --- Operating system ----------------------------------------------------
    // (utils_os.cpp) /etc/os-release is read through the host-file reader.

    static OsInfo getOsInfo();
    // True for the Debian family only.
    static bool isDebBasedSystem();
    // Bit 0: rpm found, bit 1: dpkg-query found.
    static int detectPackageManager();
    // Where systemd unit files go: /lib/systemd/system, or
    // /usr/lib/systemd/system on SUSE (under the install root).
    static QString getSystemdUnitDir();

    // --- Pending reboot (utils_reboot.cpp) -------------------------------------

    // Once a pending reboot was seen, the answer stays true for the process.
    static bool isRebootPending();
    // The Debian flag file: true and its status-change time (seconds since
    // the epoch) when it is a regular file; the out value is untouched otherwise.
    static bool rebootRequiredFlagExists(qint64& statusChangeTime);

    // --- Hardware and platform facts (utils_hardware.cpp) ----------------------

    class RegistryOperationResult {
    public:
        virtual ~RegistryOperationResult() = default;
        int resultCode = 0; // 0 read, 2 no such key
        QString resultText;
        QVariant resultValue;
    };

    // "DESKTOP", "LAPTOP" or "UNKNOWN".
    static QString getChassisType();
    static QString chassisTypeFromDmidecode();
    static QString chassisTypeFromSysfs();
    static QString chassisTypeName(int smbiosType);
    static bool isRaspberryPi();
    // "amd64", "arm64", "armhf" (32-bit ARM) or "undefined".
    static QString getArchitectureName();
    static QString architectureNameFor(const QString& cpuArchitecture);
    static bool isNativeArm64();
    static bool isWindowsHost();
    static bool isDebugBuild();
    static bool ignoreVersionMismatch();
    static QByteArray getSystemLanguage();
    static QString getCurrentUserName();
    // The agent setting "NodeId"; empty while the agent has none.
    static QString getNodeId();
    static RegistryOperationResult readRegistryValue(const QString& filePath, const QString& key);
    static void writeRegistryValue(const QString& filePath, const QString& key, const QVariant& value);
    static qint64 getLargeFileUploadThresh();
    static bool isInstalledByAgent(const QString& productName);
    static void setInstalledByAgent(const QString& productName, bool installed);
    static QTextCodec* getOemCodePageCodec();
    static QString getRealProcessorArchitecture();

    // --- Logged-on users and idle time (utils_users.cpp) ---------------------

    // Smallest idle time (seconds) per logged-on user from `w` and the
    // desktop's idle monitor; the number of users found (0 leaves the map as it was).
    static int getUsersIdleTime(QMap<QString, int>& usersIdleTime);
    static int listLoggedOnUsers(QStringList& users);
    // Idle seconds of the user's graphical session, -1 when unknown.
    static qint64 runDbusIdleTimeScript(const QString& userName);
    static int isProcessRunning(const QString& processNamePattern);
    static QVersionNumber getGuiAppVersion(const QString& programPath);
    static QString getLoggedOnUser();
    // Seconds of one idle text of `w` ("2days", "12.00s", "1:05m", "3:07");
    // 4294967295 for a text that cannot be read, so it never wins a minimum.
    static qint64 parseIdleText(const QString& idleText);

    // --- Process and time probes (utils_probes.cpp) ----------------------------

    static bool isBootTimeRecent(const std::string& bootTime);
    static bool bootTimesMatch(const std::string& time1, const std::string& time2);
    static void purgeExpiredAuthIds(const int& lifetimeSeconds, QHash<QString, QDateTime>& authIds);
    static void delaySeconds(const int& seconds);
    static void waitMs(int milliseconds);
    // Process id -> command line for the process and its ancestors (0: ourselves).
    static QMap<qint64, QString> readProcessInfo(qint64 processId);
    static qint64 residentMemoryBytes();
    static QString toQuotedList(const QStringList& items);

    // --- Agent paths and file writing (utils_files.cpp) ---------------------

    // "<base>/<subDirectory>/<fileName>", creating the folder (0700) when
    // missing.
    // In the name, ".ws." becomes the agent setting "BasePath" with "/"
    // turned into "." (when that setting is not empty) and one leading "." is
    // dropped; "{datetime}" in the result becomes the local time of the
    // process clock as "ddMMyyyy_HH.mm.ss".
    static QString buildAgentPath(const QString& fileName, const QString& subDirectory, const QString& baseDirectory);

    struct WriteResult {
        bool ok = false;
        QString path; // the path written or tried; empty when the name was refused
    };
    // Replaces the file at buildAgentPath(...) as a whole (temporary file and
    // rename). Names that are empty or contain "/", ".." or NUL are refused.
    // Never writes anywhere else than the named folder.
    static WriteResult writeToFile(const QByteArray& data, const QString& fileName, const QString& subDirectory,
                                   const QString& baseDirectory);
    // Bytes the dated copies of one stem may hold together: the newest is
    // always kept, older ones only while they all fit.
    static constexpr qint64 DatedCopiesBytes = 64LL * 1024 * 1024;
    // writeToFile of "<stem>_{datetime}.json", then the files of that stem in
    // the folder beyond the newest `keep` (by the time in their names), or
    // beyond DatedCopiesBytes, are removed.
    static WriteResult writeDatedCopy(const QByteArray& data, const QString& stem, const QString& subDirectory,
                                      const QString& baseDirectory, int keep);
    // Removes the files "<stem>_{datetime}.json" of the folder beyond the
    // newest `keep` (by the time in their names) and those that would make
    // the copies kept hold more than DatedCopiesBytes, as writeDatedCopy does
    // after writing; for copies written by other means.
    static void keepNewestDatedCopies(const QString& stem, const QString& subDirectory, const QString& baseDirectory,
                                      int keep);
    // Whole names (ECMAScript) of the dated copies and dumps the workers
    // leave in the data folders: a name with "{datetime}" in it as written
    // ("<stem>_ddMMyyyy_HH.mm.ss.json", with a kind after the stamp as in
    // "..._prev.json"), and "<stem>_yyyyMMddHHmmss.json". The trims of those
    // folders count these alone: a state file kept beside them (an
    // inventory the server accepted, a pending signal, an index) never
    // matches.
    static constexpr char DatedCopyNames[] = R"(.+_(\d{8}_\d{2}\.\d{2}\.\d{2}|\d{14})(_[A-Za-z]+)*\.json)";
    // The text of a kept copy of a JSON document: indented for reading,
    // unless the indentation would make it more than four times as large as
    // the compact text (it grows with the square of the nesting depth: a few
    // hundred kilobytes nested some hundred levels deep would become
    // gigabytes); then compact.
    static QByteArray jsonCopyText(const QJsonDocument& document);
    // The same rule for a copy written in the server's key order
    // (toOrderedJson).
    static QByteArray orderedJsonCopyText(const QJsonDocument& document, bool emptyTextAsNull = false);
    // The rule of jsonCopyText for a compact JSON text: true when its
    // indented form stays within four times its size and the text is at most
    // IndentedCopyBytes (a larger document, of many small values, would grow
    // several times over once indented: its copy stays compact).
    static constexpr int IndentedCopyBytes = 1024 * 1024;
    static bool indentationFits(const QByteArray& compactJson);
    // Replaces the file at the path as a whole (a new file gets 0600, a
    // replaced one its owner's permissions only); false when that failed.
    static bool writeFile(const QString& path, const QByteArray& data);
    // Whole content of one of the agent's own files (readOwnFile: a special
    // file in its place is moved aside); empty when the file cannot be read
    // or holds more than ReadFileBytes.
    static constexpr std::size_t ReadFileBytes = 64 * 1024 * 1024;
    static QByteArray readFile(const QString& path);
    // Raw digest of the file's content; empty when it cannot be read.
    static QByteArray fileHash(const QString& path, QCryptographicHash::Algorithm algorithm);
    // Removes the named file from the data folder; true only when it existed
    // and is gone.
    static bool removeFlagFile(const QString& name);
    static bool dataFileExists(const QString& name);
    // False for a symbolic link, whatever it points to.
    static bool fileExists(const QString& path);
    // Removal that only warns when an existing file stays.
    static void removeFileQuiet(const QString& path);
    static void removeFile(const QString& path);
    // The daemon's private temporary folder: "tmp" in the data folder, owned
    // by this process's user with mode 0700 (created or narrowed here).
    // Empty, with an error line, when it cannot be had.
    static std::string getTempDir();
    // Moves the agent log to "CorvantaAgent_uninstall_log" files in the
    // agent's log folder, for the uninstall run.
    static void initUninstallLog();

    // --- Deploying files from resources (utils_resources.cpp) ---------------
    //
    // Resource names that begin with ":" are resource paths; others are taken
    // from ":/scripts/". Files are compared by SHA-256 and copied byte for byte.

    // Keeps the target equal to the resource: writes it when missing,
    // rewrites it when its digest differs (then sets `replaced`), keeps any
    // existing file while the agent setting "FileCheckOverride" is true.
    // True when the target is in place.
    static bool deployScriptFromResources(const QString& resourceName, const QString& targetPath, bool& replaced);
    // Replaces the target with the resource's bytes, mode 0755.
    static bool extractResourceFile(const QString& resourceName, const QString& targetPath);
    // Writes ":/scripts/<name>.<extension>" ("sh" when empty) as a new file
    // of mode 0700 in the private temporary folder, with every key of the map
    // replaced by its value as one single-quoted shell word (values with
    // control characters are refused). Empty on failure.
    static QString unpackScript(const QString& name, const QMap<QString, QString>& replacements,
                                const QString& extension = QString());
    // Copies ":/scripts/<name>.<extension>" unchanged as a new file (mode
    // 0444) into the directory (the private temporary folder when empty) and
    // checks its digest. Empty on failure.
    static QString unpackScriptToDir(const QString& name, const QString& extension = QString(),
                                     const QString& directory = QString());
    // Entry name -> lower-case hexadecimal SHA-256 of its content, for an
    // archive held in memory. An entry that cannot be read to its end has no
    // digest; an archive that cannot be opened gives an empty map.
    static QMap<QString, QString> readZipToMap(const QByteArray& archive);

    // --- Running script files (utils_scripts.cpp) ----------------------------

    // Runs the file itself as the program (its "#!" line decides), with the
    // agent's environment unchanged and standard error merged, and puts the
    // output split at "\n" into outputLines. True only when the script ran
    // to its end with exit code 0. False when the file is missing, the type
    // is "ps1", it could not start, it crashed (the file is then kept), it
    // outlived timeoutMs (it is killed) or it exited with another code (its
    // output lines are still given). *exitCode, when asked for, receives the
    // exit code of a script that ended, -1 otherwise. The file is removed
    // after a run unless VR_DEBUG is set.
    static bool executeScript(const QString& path, QList<QByteArray>& outputLines, int timeoutMs, const QString& type,
                              bool logOutput, int* exitCode = nullptr);
    // PowerShell does not exist here: always false, nothing run.
    static bool executePowerShellScript(const QString& path, QList<QByteArray>& outputLines, int timeoutMs,
                                        const QString& type, bool logOutput);
};
