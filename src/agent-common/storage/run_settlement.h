#pragma once
// What becomes, at a start, of a job an earlier run of the agent left without
// a final the server is known to have taken. One decision for both job
// workers (scripts and OS patches): never run again (whatever the outcome),
// report it interrupted, send what is held of it (its stored reports, or its
// final, or the short final the ledger's note of its end makes), wait, or drop
// it as settled with the server.
//
// The evidence: the run ledger's entry (none, started, ended, final taken,
// or unread: the ledger could not be opened because storage refuses it), the
// running-jobs record's entry (none, running, ended: its end noted, or every
// action of it with its result, as a kill before the end's note leaves it),
// whether reports of the
// job are held (and whether one of them is its final), whether the job is the
// agent's own run (a schedule, a tray automation, a pre/post script, an
// alert's job: the server lists none of them) and what the server's whole
// job lists since the start said of it. The state of storage decides nothing
// of its own: a note the outcome calls for and storage refuses is owed to the
// disk (the ledger keeps it) and a ledger that cannot be read leaves the
// record's word alone, which never reports a job of the server interrupted.
//
// A job list is "whole" when the server answered it with "resultCode"
// SUCCESS and a "jobs" member that is a list; any other answer (no "jobs"
// member, one that is not a list, an error) is a failed list and tells
// nothing. What whole lists said:
//   no list yet   no whole list came since the start
//   waiting       the latest whole list names the job in a state other than
//                 COMPLETED or CANCELLED (the server waits for its end)
//   done          the latest whole list names it COMPLETED or CANCELLED
//   left out      whole lists leave it out, short of the ledger's forgetting
//                 rule (one short or empty list is never the server forgetting)
//   gone          left out of whole lists per the ledger's forgetting rule
//                 (at least 5 consecutive lists spanning at least an hour)
//
// Outcomes (the job never runs again in any of them):
//   Wait                    nothing is sent; held reports stay held; the
//                           worker asks for the next list
//   SendHeld                the held reports go, its held final last
//   SendHeldThenShortFinal  the held reports go, then the short final the
//                           ledger's (or record's) note of the end makes
//   SendHeldThenInterrupted the held reports go, then the interrupted report
//                           (its open action closed first)
//   Settled                 the server has its end: the ledger notes the final
//                           taken (owed when storage refuses), the record's
//                           entry goes, held reports are dropped unsent
//
// The table (first matching row wins; "-" is any value):
//
//  own | ledger      | record  | held final | lists said        | outcome
//  ----+-------------+---------+------------+-------------------+------------------------
//   -  | final taken |    -    |     -      |        -          | Settled (already noted)
//  yes | -           |    -    |    yes     |        -          | SendHeld
//  yes | ended       |    -    |    no      |        -          | SendHeldThenShortFinal
//  yes | -           |  ended  |    no      |        -          | SendHeldThenShortFinal
//  yes | started,    | running,|    no      |        -          | SendHeldThenInterrupted
//      | none, unread| none    |            |                   |
//  no  | -           |    -    |     -      | done              | Settled
//  no  | -           |    -    |     -      | gone              | Settled
//  no  | unread      |    -    |     -      | -                 | Wait (see below)
//  no  | -           |    -    |     -      | no list yet       | Wait
//  no  | -           |    -    |     -      | left out          | Wait
//  no  | -           |    -    |    yes     | waiting           | SendHeld (its real end)
//  no  | ended       |    -    |    no      | waiting           | SendHeldThenShortFinal
//  no  | -           |  ended  |    no      | waiting           | SendHeldThenShortFinal
//  no  | started,    | running,|    no      | waiting           | SendHeldThenInterrupted
//      | none        | none    |            |                   |
//
// A held final is the job's own end as it happened, never an interruption
// or a short final. Of the agent's own runs it goes at once. Of a server's
// job it waits for a whole list, as the rest of the job does: the server
// may have taken it while storage refused both the ledger's note and the
// row's removal. A list naming the job COMPLETED or CANCELLED (or the
// forgetting rule) drops it unsent; a list naming the job otherwise sends
// it. Cells that cannot happen: a
// server job the ledger cannot read is never judged by a list (a list is only
// taken while the ledger is open, and then the ledger is read): "unread" with
// a list is impossible, and the record's word alone waits. "gone" needs a ledger entry (the forgetting rule counts
// entries): with none, the record's job is entered as started first. An
// own run with ledger none and record none and no held final has nothing to
// tell but held reports of a run that did not end: it is interrupted (its
// end, had it come, would be noted in one of the three).

namespace Corvanta::Common {

struct SettlementEvidence {
    enum class Ledger { None, Started, Ended, FinalTaken, Unread };
    enum class Record { None, Running, Ended };
    enum class Lists { NoListYet, Waiting, Done, LeftOut, Gone };

    bool own = false;
    Ledger ledger = Ledger::None;
    Record record = Record::None;
    bool heldFinal = false;
    Lists lists = Lists::NoListYet;
};

enum class Settlement { Wait, SendHeld, SendHeldThenShortFinal, SendHeldThenInterrupted, Settled };

Settlement settleEarlierJob(const SettlementEvidence& evidence);

// What one whole list says of a job it names with `status` (listed) or
// leaves out; `gone`: the ledger's forgetting rule holds for the job.
SettlementEvidence::Lists listsSaid(bool listed, const char* status, bool gone);

// The outcome's name, for log lines and test messages.
const char* settlementName(Settlement settlement);

} // namespace Corvanta::Common
