#pragma once
// The OS patch data and history that a run built but the server has not
// taken yet, kept in a file of its own beside the two record files.
//
// A scan's or apply's history records exist only in the submission built
// from them: the history file is rewritten from the submission once the
// server took it, and no later run makes those records again. So before a
// submission is posted, the whole merged state it was built from (the patch
// data and the history, each entry with its action and whether the server
// still has to be told) is written here through the one atomic writer. The
// next submission (the next start, the worker's poll, or the next run, which
// merges its results into this state instead of into the record files) posts
// what is kept; once the server took it the record files are written from it
// and this file goes.
//
// Life of the kept state (what happens to it on each event):
//
//   state \ event   | server takes  | refusal/silence | stop before   | kill/restart  | storage refuses
//                   |  the post     |  (error answer, |  the post     |               |  writes
//                   |               |   no answer)    |               |               |
//   ----------------+---------------+-----------------+---------------+---------------+------------------
//   none            | -             | -               | -             | -             | -
//   unsent          | record files  | stays; posted   | stays (not    | stays; the    | not written: the
//   (written before | written, file | again after a   | posted); the  | next start    | post goes on
//   the post)       | removed       | back-off pause  | next start    | posts it      | without it (the
//                   |               | (5 s doubling   | posts it      |               | old behaviour;
//                   |               | to 60 s)        |               |               | logged once)
//   taken, record   | -             | -               | -             | next start    | stays marked
//   files not       |               |                 |               | writes them,  | taken; written
//   written         |               |                 |               | never posts   | at a later poll
//
// A post the server took is marked taken in the worker's memory first (never
// posted again in this run, whatever the file), then in the file: rewritten,
// or, when storage refuses a new file (full), the mark written in place. Each
// write the storage keeps refusing (the mark, the record files, the file's
// removal) is tried again under the worker's back-off and named once until
// a write succeeds.
//
// A post cut by the stop after it was sent (its answer never seen) counts as
// not taken: the next start posts the same records again, which the server
// takes as the same rows (action and identifier). A next run's results are
// merged into the unsent state, so one submission carries both. The file is
// as large as the two record files together (one entry per patch and per
// history record).

#include "qt-svclib/patchmanagement/pm_patch_log.h"
#include "qt-svclib/patchmanagement/pm_patch_mgmt_log_record.h"

#include <string>
#include <vector>

namespace Corvanta::Common::PatchManagement {

struct UnsentPatchData {
    // Every entry with its action ("insert", "update", "delete") and whether
    // the server still has to be told of it (`changed`).
    PatchMap patchData;
    std::vector<PMPatchMgmtLogRecord> history;
    bool firstRun = false;
    bool rebootPending = false;
    // The server took it; only the record files are left to write.
    bool taken = false;

    bool patchDataChanged() const;
    bool historyChanged() const;
    // What the record files hold once the server took it: the entries marked
    // "delete" of a changed collection are gone.
    PatchMap patchDataAfterTaken() const;
    std::vector<PMPatchMgmtLogRecord> historyAfterTaken() const;
    // The state the record files hold once written from a taken state and
    // read back (what a next submission starts from while storage refuses
    // to write them).
    UnsentPatchData asRecordFilesHoldIt() const;
};

enum class UnsentRead { None, Read, Unreadable };

// None when there is no file; Unreadable (with the cause) when it cannot be
// read or is not such a state.
UnsentRead readUnsentPatchData(const std::string& path, UnsentPatchData& out, std::string* error);
bool writeUnsentPatchData(const std::string& path, const UnsentPatchData& data, std::string* error);
// True when the file is gone (also when there was none).
bool removeUnsentPatchData(const std::string& path, std::string* error);
// Marks the state in the file as taken by the server, in place: the few
// bytes of its "taken" member are overwritten (and synced) within the
// file's own blocks, so that a full storage, which refuses a new file, still
// takes the mark. False (why in *error) when the file is no regular file
// written by writeUnsentPatchData or the write is refused.
bool markUnsentPatchDataTaken(const std::string& path, std::string* error);

} // namespace Corvanta::Common::PatchManagement
