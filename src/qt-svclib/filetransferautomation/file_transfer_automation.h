#pragma once
// The "File transfer" script action: fetches one file from a URL, checks it
// against an expected SHA-256, places it in a destination folder (optionally
// expanding it as a zip archive) and returns a text for the action's output.
// It always runs with the agent's own rights; a "runAs" other than "system"
// is only noted in the log.
//
// Safety: the download lands in a private folder under "<data>/download";
// destinations inside the system's or the agent's own folders are refused,
// by text and by their resolved form (links followed). The destination
// folder is then held by descriptor (walked from "/" without following
// links); at placement it must still be at its path and, by device and
// inode, outside the protected folders, or nothing is placed. The new file
// reaches the held folder under a temporary name and is renamed over the
// old one, so a failed transfer never loses the file that was there. FIFOs,
// sockets and devices met on the way are never opened. A failed transfer
// leaves neither its download folder nor the empty folders it created.
//
// Life of one transfer (its HEAD request and its download) against what can
// reach it. States: H = the file information request waits (HEAD, at most
// 120 s), B = between it and the download (folders made and checked),
// D = the download waits (the HTTP worker), P = downloaded, checked and
// placed (local work only, no wait). Tests (FileTransferTest.* unless
// named): Cut = AWaitTheStopCutIsNoFailureAndLeavesNothing,
// Fail = FailureMessages, Stop = StopBoundIntegration.AFileTransferDownloadEndsWithTheStopAndTheStartIsSentOnce,
// Kill = TrayDispatch.HeartbeatRemovesTheFolderAKilledFileTransferLeftOnceADayOld,
// Url = UrlHelpers.* (the HEAD request itself).
//
//  event \ state     | H                        | B                        | D                         | P
//  -------------------+--------------------------+--------------------------+---------------------------+---------------------
//  the agent stops    | request cut within about | no download asked; ends  | the HTTP worker cuts it;  | runs to its end
//                     | a second; ends as cut,   | as cut Cut               | ends as cut, folders gone | (no wait; bounded by
//                     | not unreachable Cut Stop |                          | Cut Stop                  | the package bound)
//  kill, restart      | nothing was made yet     | the private download     | the same, with what was   | the same; the placed
//                     |                          | folder stays until the   | downloaded Kill; the job  | file stays; the job
//                     |                          | heartbeat's day-old rule | is reported interrupted   | likewise
//                     |                          | Kill                     | by the next start         |
//  answer             | name, size, time Url     | -                        | placed after the digest   | -
//                     |                          |                          | and the held folder's     |
//                     |                          |                          | checks PlacesTheFile...   |
//  refusal (an error  | "not reachable" Fail     | -                        | "failed to download" Fail | -
//  status, redirect   | (other schemes refused   |                          |                           |
//  elsewhere)         | Url)                     |                          |                           |
//  silence,           | ends at the time-out:    | -                        | the HTTP worker's         | -
//  disconnect         | "not reachable" Url      |                          | time-out: "failed to      |
//                     |                          |                          | download" Fail            |
//  full or refusing   | -                        | free space checked first | "failed to download" Fail | the old file stays
//  storage            |                          | ("no space") Fail        |                           | FailedMoveKeepsTheOldFile
//  a local user swaps | -                        | refused by the walk (a   | refused at placement      | renamed in the held
//  the destination    |                          | link is never followed)  | ADestinationSwapped...    | folder only
//                     |                          | ProtectedDestinations    |                           |
//  digest mismatch    | -                        | -                        | nothing placed Fail       | -

#include "agent-common/held_folder.h"
#include "agent-common/url_helpers.h"

#include <QProcessEnvironment>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}
namespace Corvanta::AgentLib::Credentials {
class ICredentialManager;
}

namespace Corvanta::FileTransfer {

struct FileTransferRequest {
    std::string url;
    std::string fileName;      // without extension; may be empty
    std::string fileExtension; // without the dot; may be empty
    std::string sha256;        // hexadecimal, any case; empty: no check
    std::string destination;
    std::string runAs;         // "system" or empty: the agent's own account
    bool expand = false;
};

// What the transfer takes from its surroundings.
class IFileTransferAutomationDataSource {
public:
    // The URL's file facts; nothing when the URL cannot be reached.
    virtual std::optional<Common::UrlFileInfo> getFileInfo(const FileTransferRequest& request) = 0;
    // The folder under which download folders are made.
    virtual std::string getDataPath() = 0;

protected:
    ~IFileTransferAutomationDataSource() = default;
};

class FileTransferAutomation : public IFileTransferAutomationDataSource {
public:
    FileTransferAutomation(std::shared_ptr<Common::Interfaces::IInternetAccess> internet,
                           std::shared_ptr<AgentLib::Credentials::ICredentialManager> credentials);

    // True when the file is in place; message is replaced by the result text
    // or by the failure text.
    bool transferFile(const FileTransferRequest& request, std::string& message);

    // HEAD request of the URL, trusting the server setting "ExtraCaFile" too.
    std::optional<Common::UrlFileInfo> getFileInfo(const FileTransferRequest& request) override;
    // The agent's data directory.
    std::string getDataPath() override;

    // True once the agent stops: the transfer's own requests end then (a
    // download through the HTTP worker ends with the stop anyway).
    void setStopCheck(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

    // ---- seams ----
    // Another source of the two facts (not owned; must outlive the object).
    void setDataSource(IFileTransferAutomationDataSource* source) { source_ = source; }
    // The environment used to expand the destination (default: the process's).
    void setEnvironment(const QProcessEnvironment& environment) { environment_ = environment; }
    // Attempts and pause of the move into the destination folder (3, 500 ms).
    void setMoveRetry(int attempts, unsigned delayMs)
    {
        moveAttempts_ = attempts;
        moveDelayMs_ = delayMs;
    }

private:
    // The protected folders as they are now, by device and inode.
    std::vector<Common::FileIdentity> protectedIdentities() const;

    std::shared_ptr<Common::Interfaces::IInternetAccess> internet_;
    std::shared_ptr<AgentLib::Credentials::ICredentialManager> credentials_;
    IFileTransferAutomationDataSource* source_ = nullptr;
    QProcessEnvironment environment_;
    std::vector<std::string> protectedPaths_;
    int moveAttempts_ = 3;
    unsigned moveDelayMs_ = 500;
    std::function<bool()> stopped_;
};

} // namespace Corvanta::FileTransfer
