// The schedules of the policy as the server sends them: the tolerant reader
// of the patch and maintenance schedules (ScheduleEx) with its next-run
// computation in the schedule's time zone around daylight-saving changes,
// its key and its written form; and the action-set schedule reader (Schedule),
// whose document errors reach its caller.
//
// Input: one schedule object.

#include "fuzz_support.h"

#include "agent-common/json_document.h"

#include "agentlib/policy/schedule.h"
#include "agentlib/serialize/serialize_schedule.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace Corvanta::AgentLib::Policy;
namespace Serialize = Corvanta::Common::Serialize;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const nlohmann::json document = Corvanta::Common::readJson(Corvanta::Fuzz::bytesText(data, size), "schedule");
    if (document.is_discarded())
        return 0;

    ScheduleEx schedule;
    Serialize::serialize_from<nlohmann::json, ScheduleEx>(document, schedule);
    const std::string key = GetScheduleKey(schedule);
    // Around a spring and an autumn change of European and American zones,
    // the end of a month, a leap day and the end of 32-bit time.
    static const std::int64_t moments[] = {1711846800, 1730595600, 1709164800, 1709251199, 2147483000};
    for (const std::int64_t now : moments) {
        (void)GetNextScheduleTime(schedule, now, 0, false);
        (void)GetNextScheduleTime(schedule, now, 60, true);
    }

    // The written form reads back as a schedule with the same key.
    nlohmann::json written;
    Serialize::serialize_to<nlohmann::json, ScheduleEx>(written, schedule);
    ScheduleEx again;
    Serialize::serialize_from<nlohmann::json, ScheduleEx>(written, again);
    if (GetScheduleKey(again) != key)
        std::abort(); // the stored form loses a timing setting

    Schedule actionSet;
    try {
        Serialize::serialize_from<nlohmann::json, Schedule>(document, actionSet);
    } catch (const std::exception&) {
        // reaches the action set's reader, which drops the job
    }
    return 0;
}
