#include "agent-common/storage/run_settlement.h"

#include <cstring>

namespace Corvanta::Common {

Settlement settleEarlierJob(const SettlementEvidence& e)
{
    using Ledger = SettlementEvidence::Ledger;
    using Record = SettlementEvidence::Record;
    using Lists = SettlementEvidence::Lists;
    if (e.ledger == Ledger::FinalTaken)
        return Settlement::Settled;
    const auto whatIsHeld = [&e] {
        if (e.heldFinal)
            return Settlement::SendHeld;
        if (e.ledger == Ledger::Ended || e.record == Record::Ended)
            return Settlement::SendHeldThenShortFinal;
        return Settlement::SendHeldThenInterrupted;
    };
    if (e.own)
        return whatIsHeld();
    // A job of the server's lists: only the server's own word moves it. A
    // held final may be one the server took while storage refused to note
    // that (nor to let the row go): it waits for a list that names the job,
    // as everything else of the job does.
    if (e.ledger == Ledger::Unread)
        return Settlement::Wait;
    switch (e.lists) {
    case Lists::NoListYet:
    case Lists::LeftOut:
        return Settlement::Wait;
    case Lists::Done:
    case Lists::Gone:
        return Settlement::Settled;
    case Lists::Waiting:
        return whatIsHeld();
    }
    return Settlement::Wait;
}

SettlementEvidence::Lists listsSaid(bool listed, const char* status, bool gone)
{
    using Lists = SettlementEvidence::Lists;
    if (!listed)
        return gone ? Lists::Gone : Lists::LeftOut;
    if (status && (std::strcmp(status, "COMPLETED") == 0 || std::strcmp(status, "CANCELLED") == 0))
        return Lists::Done;
    return Lists::Waiting;
}

const char* settlementName(Settlement settlement)
{
    switch (settlement) {
    case Settlement::Wait:
        return "wait";
    case Settlement::SendHeld:
        return "send held";
    case Settlement::SendHeldThenShortFinal:
        return "send held, then short final";
    case Settlement::SendHeldThenInterrupted:
        return "send held, then interrupted";
    case Settlement::Settled:
        return "settled";
    }
    return "?";
}

} // namespace Corvanta::Common
