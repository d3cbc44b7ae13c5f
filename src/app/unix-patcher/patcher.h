#pragma once
// The updater program: one start is one run. It reads the agent's settings
// files, asks the server's version manifest which version is published, and
// when that differs from its own or from the installed agent's (or a program
// is missing) it downloads, verifies and installs the agent and then itself,
// ends the running agent so that the service manager starts the new one, and
// keeps the previous programs until the restarted agent has come up; a
// release that does not come up is rolled back (the previous programs put
// back and restarted, the package remembered, a distress signal left for the
// agent). A run ended during that watch leaves a record, and the next run
// finishes the watch before anything else. It makes sure the agent's service
// runs and sweeps the installation tree's directory modes.
//
// Every fixed path is resolved under the install root (CORVANTA_ROOT), every
// external program runs through the process-wide command runner, /proc is
// read through the host-file reader, and waits go through the process clock.

#include "agent-common/server/answer_bound.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace Corvanta::Patcher {

inline constexpr const char* kAgentProgram = "corvanta-dadezozo";
inline constexpr const char* kPatcherProgram = "corvanta-dadezozo-patcher";
inline constexpr const char* kVersionEndpoint = "/ws/agent/version";

// ---- Program start (patcher.cpp) ---------------------------------------------

// main(): the exit code.
int patcherMain(int argc, char** argv);
// The information switches and "-upgrade-from-old-macagent" as first
// argument: answered on out, true when one matched (the program then ends
// with 0).
bool handleSwitches(int argc, char** argv, std::ostream& out);
// The version text up to its first "-".
QString appVersionText(const QString& version);
// The run after the switches: logging, the run lock, the manifest, the
// update. The exit code.
int runPatcher();

// Sets up the log once: the log folder (created 0755 when missing), the
// logger's files "CorvantaPatcher*.log", the console with SCREENDUPLICATE.
void setLogDirectory(const QString& directory);
void initPatcherLog();

// "/ws/agent/version" -> "ws.agent.version_last.json"
QString lastJsonFileName(const QString& endpoint);
// "<program files>/<name>"
QString installedProgramPath(const QString& name);
// What the installed program prints for "-app-version", trimmed; empty when
// it is missing (or a symbolic link).
QString installedProgramVersion(const QString& name);
// Service definitions of the older macOS agent; this build carries none, so
// it fails at the first entry.
bool upgradePlists(const QStringList& files);

// The manifest's path below the server ("/ws/agent/version/LINUX/<ClientUID>/<NodeId or 0>"),
// its address (the server address the agent uses, with its port) and its
// local copy in the data folder's "jsoninput".
QString versionPath();
QString manifestUrl();
QString manifestFilePath();

enum class UpdateDecision {
    UpToDate,   // published = own = installed agent, both programs there
    Redownload, // published = own, but the agent differs or a program is missing
    NewVersion, // published differs from the own version
};
UpdateDecision decideUpdate(const QString& serverVersion, const QString& ownVersion);

// Everything after the manifest was read: the version check (unless
// IGNORE_VERSION_MISMATCH is 1), a version rolled back before left alone,
// the installations, the restart and the watch over the restarted agent
// (with the rollback), the service check and the sweep. The exit code.
int applyManifest(const QJsonObject& manifest, const QString& ownVersion);

// One run at a time: an exclusive lock on a file in the data folder, held
// until the process ends (or the object goes). False when another run holds it.
class RunLock {
public:
    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    bool acquire();
    static QString path();

private:
    int fd_ = -1;
};

// ---- Manifest and downloads (patcher_download.cpp) ----------------------------

// The names of a run's own files in the data folder's private temporary
// folder: a download file is the prefix and six characters, a folder where
// a package's program is looked at the same.
inline constexpr const char* kDownloadFilePrefix = "patcher_download_";
inline constexpr const char* kCheckFolderPrefix = "patcher_check_";
// Removes what ended runs left there of their own files (only those names,
// no link followed, through the held folder). Under the run lock, so no
// other run's download is among them. How many entries went.
int removeDownloadLeftovers();

// Up to four tries with a wait after each failed one; an HTTP status of 400
// or more is a failed try, and so is an answer larger than maximumBytes
// (refused on its announced length, or at the first byte over). The file is
// created anew (never through a link).
bool curlDownload(const QString& url, const QString& filePath,
                  std::int64_t maximumBytes = Common::kMaximumPackageBytes);
// 1 to 19 seconds (10 instead of 0), through the process clock.
void waitBeforeRetry();
// The URL and digest of the machine's processor class (from "uname -m").
bool selectAgentPackage(QString& url, QString& sha256, const QJsonObject& manifest);
bool selectPatcherPackage(QString& url, QString& sha256, const QJsonObject& manifest);
// The URL as it may be logged: without user information and query.
QString loggableUrl(const QString& url);

// ---- Verification, installation and restart (patcher_install.cpp) --------------

// Why a package was not installed; the run's summary line names it
// ("Fail on update agent: <cause>").
enum class InstallFailure {
    None,
    Download,     // the transfer failed, or the download file cannot be made or read
    Hash,         // no published digest, or the package has another one
    Archive,      // not a readable archive (damaged, cut short), or a wrong number of members
    Member,       // no program file of the right name in it
    BinaryType,   // a program for another processor class
    AccessDenied, // the storage's refusal page instead of a package
    Permissions,  // the installed program cannot be kept or replaced
    Install,      // the installer refused it (its own line says why)
    Start,        // the new agent did not come up
};
const char* installFailureText(InstallFailure failure);

// Downloads the package into downloadFile (which lives in a private folder)
// and installs it over the target (installPackageFile).
bool downloadAndInstall(const QString& url, const QString& downloadFile, const QString& targetPath,
                        const QString& expectedSha256, InstallFailure* failure = nullptr);
// The checks and the installation of a downloaded package: the digest first;
// only then the archive, type and member checks, on a private folder next to
// the file. *failure (when given) says why it was refused.
bool installPackageFile(const QString& url, const QString& downloadFile, const QString& targetPath,
                        const QString& expectedSha256, InstallFailure* failure = nullptr);

// A file as the kernel knows it (device and inode), to recognise a running
// program after its file was replaced.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool valid = false;
};
FileIdentity identityOf(const QString& path);

// Ends every process whose program (/proc/<pid>/exe) is the installed agent:
// its path, with or without " (deleted)", or the file `previousAgent` that
// was installed before the update. Returns how many were signalled; their
// ids go to `signalled` when given.
int restartAgent(const FileIdentity& previousAgent = FileIdentity(), std::vector<pid_t>* signalled = nullptr);
// How the updater signals processes (default ::kill); nullptr restores it.
using SignalSender = std::function<int(pid_t, int)>;
void setSignalSender(SignalSender sender);
int sendProcessSignal(pid_t pid, int signal);

void fixScriptPermissions();
void ensureAgentServiceRunning();
bool checkInstallDirectoryPermissions();
// Every directory below path that group or others may write into gets mode
// 0755, except "vrbar" and "vrdialog" (neither changed nor entered); private
// directories and files keep their modes; links are never followed.
void fixDirectoryPermissions(const QString& path);

// ---- The way back (patcher_rollback.cpp) -------------------------------------------

// The programs an update replaces stay beside the new ones as
// "<name>.previous" until the restarted agent is seen healthy.
class PreviousPrograms {
public:
    PreviousPrograms() = default;
    // Removes the kept copies that were neither restored nor discarded.
    ~PreviousPrograms();
    PreviousPrograms(const PreviousPrograms&) = delete;
    PreviousPrograms& operator=(const PreviousPrograms&) = delete;

    // Keeps the installed program (a hard link, or a copy where links are
    // impossible); true also when none is installed (restore then removes
    // the new one). False when an installed program cannot be kept.
    bool keep(const QString& target);
    // Takes over a copy an interrupted run kept ("<target>.previous"): true
    // when there is one. hadProgram false: nothing was installed before, so
    // restore removes the target.
    bool adopt(const QString& target, bool hadProgram = true);
    // Puts every kept program back, the last kept first; false when one
    // could not be put back.
    bool restore();
    // The update stays: the kept copies go.
    void discard();
    bool empty() const { return kept_.empty(); }
    // The file names of the kept programs and whether one was installed
    // before, in the order they were kept.
    std::vector<std::pair<QString, bool>> keptPrograms() const;

private:
    struct Kept {
        QString target;
        QString backup; // empty: nothing was installed
    };
    std::vector<Kept> kept_;
};

// How long the restarted agent is given. Production uses the defaults; the
// environment (CORVANTA_UPDATE_STOP_TIMEOUT_MS, CORVANTA_UPDATE_START_TIMEOUT_MS,
// CORVANTA_UPDATE_GRACE_MS, CORVANTA_UPDATE_PREVIOUS_START_TIMEOUT_MS,
// milliseconds) shortens them for tests.
struct HealthOptions {
    // The ended agent's processes must be gone within this.
    std::chrono::milliseconds stopTimeout{120000};
    // Then a process of the new program must have reached its login (its
    // start-up mark, either stage) within this.
    std::chrono::milliseconds startTimeout{300000};
    // And that process must still run the new program this long after it was first seen.
    std::chrono::milliseconds grace{60000};
    // After a rollback, the previous agent must complete a start (a granted
    // login) within this for the release to be blamed.
    std::chrono::milliseconds previousStartTimeout{300000};
    std::chrono::milliseconds poll{250};
};
HealthOptions healthOptions();

struct HealthResult {
    bool healthy = false;
    pid_t pid = 0;  // the process of the new program that was followed (0: none)
    QString reason; // why it is not healthy
};
// Waits (through the process clock) until the ended processes are gone
// (killing those still there after the stop time-out), makes sure the
// agent's service runs, and then until a process of the new program has
// reached its login (start-up mark of either stage) and has run for the
// grace period; not healthy as soon as that process ends, or when the times
// run out. A login the server refuses or cannot answer is no failed start.
HealthResult watchRestartedAgent(const FileIdentity& newAgent, const std::vector<pid_t>& endedProcesses,
                                 const HealthOptions& options);
// Processes whose program (/proc/<pid>/exe) is that file.
std::vector<pid_t> processesRunning(const FileIdentity& program);
// Every process of the machine (/proc under the host root) but this one.
std::vector<pid_t> otherProcesses();
// SIGTERM to every process of the program, SIGKILL to those still there
// after the stop time-out. Returns how many there were.
int endProcessesOf(const FileIdentity& program, const HealthOptions& options);
// The same for these processes.
int endProcesses(const std::vector<pid_t>& pids, const HealthOptions& options);
// Clears a failed state of the agent's service and starts it when it is not running.
void restartPreviousAgent();
// Whether a process of that program completes a start (start-up mark of
// stage "started": the server granted its login) within the previous-start
// time-out.
bool previousAgentLogsIn(const FileIdentity& program, const HealthOptions& options);

// The versions rolled back on this machine, each with the digest of the
// agent package that failed: the next runs do not install that package
// again, but the same version published with another digest is tried. An
// entry without a digest (written by an earlier updater) holds the version
// whatever the digest. At most kMaxRolledBack entries, the oldest go first.
inline constexpr int kMaxRolledBack = 32;
struct RolledBackRelease {
    QString version;
    QString sha256;
    QString reason;
};
QString rollbackRecordPath();
std::vector<RolledBackRelease> rolledBackReleases();
// The newest entry's version (empty: none).
QString rolledBackVersion();
// Whether that package of that version was rolled back here.
bool isRolledBack(const QString& version, const QString& sha256);
bool recordRollback(const QString& version, const QString& reason, const QString& sha256 = QString());
// The version came up here: its entries go (with a digest: only that
// package's entry).
void forgetRollback(const QString& version, const QString& sha256 = QString());
void clearRollbackRecord();

// An update between the restart of the agent and the end of its watch: what
// a run that was ended meanwhile (killed, or the machine shut down) leaves
// for the next run, which finishes it before anything else.
struct UpdateInProgress {
    QString version;
    QString sha256; // of the agent package
    bool rollingBack = false;
    // The rollback's distress signal was left (it is not left twice).
    bool signalled = false;
    // Program file names and whether one was installed before, as kept.
    std::vector<std::pair<QString, bool>> programs;
};
QString updateInProgressPath();
bool recordUpdateInProgress(const UpdateInProgress& update);
std::optional<UpdateInProgress> updateInProgress();
void clearUpdateInProgress();

// What a run found of an interrupted one.
enum class InterruptedUpdate {
    None,       // nothing left behind
    Kept,       // the installed release came up: the kept programs went
    Restored,   // ended before the agent was restarted: the previous programs are back, nothing was tried
    RolledBack, // the installed release did not come up: the previous programs are back
};
// Finishes what an interrupted run left: the record above and/or kept
// "<name>.previous" programs. The installed release is watched like a
// restarted one and rolled back when it does not come up.
InterruptedUpdate finishInterruptedUpdate();

// The way back from a release that did not come up: the package held
// first (so that a run ended on the way back never installs it again), the
// previous programs put back, the distress signal left (unless `signalled`),
// the new agent's processes ended, the previous agent restarted; the package
// stays held only when the previous agent then completes a start.
void rollBack(PreviousPrograms& previous, const FileIdentity& newAgent, const QString& version,
              const QString& sha256, const QString& reason, const HealthOptions& options, bool signalled = false);
// Writes the distress signal "update rolled back <version>" into the agent's
// output folder as pending: the agent posts it once its start completed.
bool leaveRollbackSignal(const QString& version);

} // namespace Corvanta::Patcher
