#pragma once
// What a file transfer of the file browser leaves when the agent is killed
// during it (a stop lets each transfer remove its own), and its removal at
// the next start:
//
//   upload of one file      its private copy, "vrxFile_upload_..." in the
//                           agent's private temporary folder
//   upload of several files its work folder, "vr-temp-<uuid>" there
//   download                its hidden file beside the target, in the
//                           target's folder (a user's folder, too), noted in
//                           the record below before it is made
//
// The record (storage/rfb-download-temporaries.json, 0600) names each
// download's folder (path and identity) and hidden file while the download
// runs; at most kMaxRecorded at once (past that a download still runs,
// unrecorded, and says so once). At a start, a recorded file is removed only
// when its folder, walked from "/" without following a link, is still the
// folder recorded, and the name there is a regular file of the agent's own
// user with a single link: never another user's file, never through a link.
// Uploads' leftovers are found by their names in the agent's private
// temporary folder, which only the agent can write.

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace Corvanta::Common {
struct FileIdentity;
}

namespace Corvanta::RemoteFileBrowser {

inline constexpr std::size_t kMaxRecorded = 64;
inline constexpr char kUploadCopyPrefix[] = "vrxFile_upload_";
inline constexpr char kUploadWorkFolderPrefix[] = "vr-temp-";

// <data directory>/storage/rfb-download-temporaries.json
std::string downloadRecordPath();

// Notes the hidden file `name` about to be made in the folder (its path and
// identity); false (logged once per outage) when the record cannot take it.
bool noteDownloadTemporary(const std::string& folder, const Common::FileIdentity& identity, const std::string& name);
// The file was placed or removed: its note goes.
void forgetDownloadTemporary(const std::string& folder, const std::string& name);

// At the start, before any transfer: removes what transfers of earlier runs
// left (see above) and empties the record. Returns how many entries went.
std::size_t removeTransferLeftovers();

} // namespace Corvanta::RemoteFileBrowser
