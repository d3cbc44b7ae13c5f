// The start's settlement of an earlier run's job, one row per kind of
// evidence: what the server's lists said rules a job of the server, never a
// list that leaves it out; the agent's own runs are never judged by a list.

#include "agent-common/storage/run_settlement.h"

#include <gtest/gtest.h>

using Corvanta::Common::listsSaid;
using Corvanta::Common::settleEarlierJob;
using Corvanta::Common::Settlement;
using Corvanta::Common::settlementName;
using E = Corvanta::Common::SettlementEvidence;

TEST(RunSettlement, EachKindOfEvidenceHasItsOutcome)
{
    const struct {
        const char* name;
        E evidence;
        Settlement outcome;
    } rows[] = {
        // A job of the server's lists.
        {"running, no list yet", {false, E::Ledger::Started, E::Record::Running, false, E::Lists::NoListYet},
         Settlement::Wait},
        {"running, left out by a short list", {false, E::Ledger::Started, E::Record::Running, false, E::Lists::LeftOut},
         Settlement::Wait},
        {"running, listed as waiting", {false, E::Ledger::Started, E::Record::Running, false, E::Lists::Waiting},
         Settlement::SendHeldThenInterrupted},
        {"running, listed done", {false, E::Ledger::Started, E::Record::Running, false, E::Lists::Done},
         Settlement::Settled},
        {"running, gone per the forgetting rule", {false, E::Ledger::Started, E::Record::Running, false, E::Lists::Gone},
         Settlement::Settled},
        {"started, no record entry, waiting", {false, E::Ledger::Started, E::Record::None, false, E::Lists::Waiting},
         Settlement::SendHeldThenInterrupted},
        {"record only, waiting", {false, E::Ledger::None, E::Record::Running, false, E::Lists::Waiting},
         Settlement::SendHeldThenInterrupted},
        {"ledger unread, record running", {false, E::Ledger::Unread, E::Record::Running, false, E::Lists::NoListYet},
         Settlement::Wait},
        {"ended, final held, waiting", {false, E::Ledger::Ended, E::Record::Ended, true, E::Lists::Waiting},
         Settlement::SendHeld},
        // A held final of a server job may be one the server took while
        // storage refused to note it: only a list naming the job sends it.
        {"ended, final held, no list yet", {false, E::Ledger::Ended, E::Record::None, true, E::Lists::NoListYet},
         Settlement::Wait},
        {"ended, final held, left out", {false, E::Ledger::Ended, E::Record::None, true, E::Lists::LeftOut},
         Settlement::Wait},
        {"ended, final held, ledger unread", {false, E::Ledger::Unread, E::Record::Ended, true, E::Lists::NoListYet},
         Settlement::Wait},
        {"started, final held, waiting", {false, E::Ledger::Started, E::Record::Running, true, E::Lists::Waiting},
         Settlement::SendHeld},
        {"started, final held, listed done", {false, E::Ledger::Started, E::Record::Running, true, E::Lists::Done},
         Settlement::Settled},
        {"ended, final held, gone", {false, E::Ledger::Ended, E::Record::Ended, true, E::Lists::Gone},
         Settlement::Settled},
        {"ended, final lost, left out", {false, E::Ledger::Ended, E::Record::Ended, false, E::Lists::LeftOut},
         Settlement::Wait},
        {"ended, final held, done", {false, E::Ledger::Ended, E::Record::None, true, E::Lists::Done},
         Settlement::Settled},
        {"ended in the ledger, final lost, waiting", {false, E::Ledger::Ended, E::Record::None, false, E::Lists::Waiting},
         Settlement::SendHeldThenShortFinal},
        {"ended in the record only, waiting", {false, E::Ledger::Started, E::Record::Ended, false, E::Lists::Waiting},
         Settlement::SendHeldThenShortFinal},
        {"final taken", {false, E::Ledger::FinalTaken, E::Record::Running, false, E::Lists::Waiting},
         Settlement::Settled},
        // The agent's own runs: the lists say nothing of them.
        {"own, running", {true, E::Ledger::None, E::Record::Running, false, E::Lists::LeftOut},
         Settlement::SendHeldThenInterrupted},
        {"own, running, ledger unread", {true, E::Ledger::Unread, E::Record::Running, false, E::Lists::NoListYet},
         Settlement::SendHeldThenInterrupted},
        {"own, ended, final held", {true, E::Ledger::Ended, E::Record::Ended, true, E::Lists::Gone},
         Settlement::SendHeld},
        {"own, ended, final held, no list yet", {true, E::Ledger::Ended, E::Record::None, true, E::Lists::NoListYet},
         Settlement::SendHeld},
        {"own, final held, ledger unread", {true, E::Ledger::Unread, E::Record::Ended, true, E::Lists::NoListYet},
         Settlement::SendHeld},
        {"own, ended, final lost", {true, E::Ledger::Ended, E::Record::None, false, E::Lists::LeftOut},
         Settlement::SendHeldThenShortFinal},
        {"own, ended in the record, ledger unread", {true, E::Ledger::Unread, E::Record::Ended, false, E::Lists::NoListYet},
         Settlement::SendHeldThenShortFinal},
        {"own, final taken", {true, E::Ledger::FinalTaken, E::Record::None, false, E::Lists::LeftOut},
         Settlement::Settled},
    };
    for (const auto& row : rows)
        EXPECT_EQ(settleEarlierJob(row.evidence), row.outcome)
            << row.name << ": " << settlementName(settleEarlierJob(row.evidence));
}

TEST(RunSettlement, ALeftOutJobIsGoneOnlyByTheForgettingRule)
{
    EXPECT_EQ(listsSaid(false, nullptr, false), E::Lists::LeftOut);
    EXPECT_EQ(listsSaid(false, nullptr, true), E::Lists::Gone);
    EXPECT_EQ(listsSaid(true, "COMPLETED", false), E::Lists::Done);
    EXPECT_EQ(listsSaid(true, "CANCELLED", false), E::Lists::Done);
    for (const char* waiting : {"STARTED", "START_REQUESTED", "CANCEL_REQUESTED", "PAUSED", "", static_cast<const char*>(nullptr)})
        EXPECT_EQ(listsSaid(true, waiting, true), E::Lists::Waiting) << (waiting ? waiting : "(none)");
}
