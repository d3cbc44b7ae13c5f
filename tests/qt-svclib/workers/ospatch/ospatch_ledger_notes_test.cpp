// The OS patch worker's notes in its run ledger that storage refused: kept,
// and written by the next retry round once storage takes writes again.

#include "ospatch_fixture.h"

#include "agentlib/core/awptree.h"

#include "agent-common/storage/run_ledger.h"
#include "base/clock.h"
#include "support/immutable_flag.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace Corvanta::Test::OsPatch {
namespace {

using Common::PatchManagement::PatchManagementJob;

std::shared_ptr<PatchManagementJob> scanJob(const char* uid)
{
    const nlohmann::json j{{"jobUid", uid},
                           {"jobType", "PATCH_MANAGEMENT"},
                           {"jobStatus", "START_REQUESTED"},
                           {"sourceUid", OSPatchWorkerPrivate::ScanSourceUid}};
    return std::make_shared<PatchManagementJob>(VR_TRACER("test"), j);
}

class OsPatchLedgerNotes : public OsPatchFixture {
protected:
    void SetUp() override
    {
        OsPatchFixture::SetUp();
        giveConfig(configAnswer(true));
        internet->clear();
    }
};

TEST_F(OsPatchLedgerNotes, AnEndStorageRefusedIsWrittenByTheNextRetryRoundOnce)
{
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scopedClock(clock);
    Common::RunLedger* ledger = d().runLedger();
    ASSERT_NE(ledger, nullptr);
    auto job = scanJob("noted");
    ASSERT_TRUE(ledger->markStarted("noted")); // as the pass records it before the engine starts
    d().UpdateJob(job, "started", "STARTED", "", "");

    // Storage refuses every write while the job ends and the server takes
    // its final: both notes wait, in memory, as one owed slot.
    {
        ImmutableUntilScopeEnd immutable(d().runLedgerPath());
        if (!immutable.error().empty())
            GTEST_SKIP() << "no immutable flag here: " << immutable.error();
        d().UpdateJob(job, "done", "COMPLETED", "SUCCESS", "");
        EXPECT_EQ(ledger->find("noted")->state, Common::RunLedger::State::FinalTaken);
        EXPECT_EQ(ledger->pendingNotes(), 1u);
        EXPECT_GE(d().pendingFinalReports(), 1u) << "nothing keeps the retry rounds going";
        clock->advance(std::chrono::seconds(5));
        d().retryFinalReports();
        EXPECT_EQ(ledger->pendingNotes(), 1u);
    }
    clock->advance(std::chrono::seconds(5));
    d().retryFinalReports();
    EXPECT_EQ(ledger->pendingNotes(), 0u);
    EXPECT_EQ(d().pendingFinalReports(), 0u);

    // On the disk: what a restart reads, so no short final goes again.
    std::string why;
    auto reread = Common::RunLedger::open(d().runLedgerPath(), 16384, &why);
    ASSERT_TRUE(reread) << why;
    ASSERT_TRUE(reread->find("noted"));
    EXPECT_EQ(reread->find("noted")->state, Common::RunLedger::State::FinalTaken);
    std::size_t finals = 0;
    for (const auto& update : internet->jobUpdates())
        finals += update["jobUid"] == "noted" && update["jobStatus"] == "COMPLETED";
    EXPECT_EQ(finals, 1u);
}

} // namespace
} // namespace Corvanta::Test::OsPatch
