// Reboot handling after patching: the decision matrix, prompt texts, the
// pending flags and the pending-apply log.

#include "qt-svclib/patchmanagement/pm_reboot.h"

#include "base/host_files.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::AgentLib::Policy::AutoRebootAction;
using Corvanta::AgentLib::Policy::RebootAction;
using Corvanta::AgentLib::Policy::ScheduleType;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::LogCapture;
using ::testing::HasSubstr;

namespace {

constexpr std::int64_t Now = 1767258000; // 2026-01-01T09:00:00Z

struct Shown {
    std::int32_t count;
    std::string unit;
    std::int64_t wait;
    bool force;
    bool notify;
    std::int32_t promptNumber;
    std::int32_t maxPrompts;
    bool operator==(const Shown& o) const
    {
        return count == o.count && unit == o.unit && wait == o.wait && force == o.force && notify == o.notify &&
               promptNumber == o.promptNumber && maxPrompts == o.maxPrompts;
    }
};

void PrintTo(const Shown& s, std::ostream* out)
{
    *out << s.count << " " << s.unit << " wait=" << s.wait << " force=" << s.force << " notify=" << s.notify << " #"
         << s.promptNumber << "/" << s.maxPrompts;
}

class RebootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFinalRebootOverrideForTests();
        RebootSeams::setPromptFunction([this](const RebootDialogSettings&, std::int32_t count, const QString& unit,
                                              std::int64_t wait, bool force, bool notify, std::int32_t number,
                                              std::int32_t max) {
            shown.push_back({count, unit.toStdString(), wait, force, notify, number, max});
            return answer;
        });
    }
    void TearDown() override
    {
        RebootSeams::setPromptFunction(nullptr);
        RebootSeams::setLoggedOnUsersSource(nullptr);
        resetFinalRebootOverrideForTests();
    }
    QVariant flag(const char* key) { return settings.settings().get(SettingsType::Agent, key); }

    Corvanta::Test::ScopedSettings settings;
    int answer = -1;
    std::vector<Shown> shown;
};

PMRebootSettings withActions(AutoRebootAction out, RebootAction in)
{
    PMRebootSettings s;
    s.loggedOut.rebootAction = out;
    s.loggedIn.rebootAction = in;
    s.loggedIn.waitMinutes = 30;
    return s;
}

constexpr char Minute[] = "/CommonPrompts/common_minute"; // no translations loaded

} // namespace

TEST_F(RebootTest, DecisionMatrix)
{
    using T = RebootScheduleType;
    using U = RebootUserState;
    PMRebootSettings forced1 = withActions(AutoRebootAction::DONOTREBOOT, RebootAction::PROMPT);
    forced1.loggedIn.forceReboot = {true, 1};
    PMRebootSettings forced3 = forced1;
    forced3.loggedIn.forceReboot.prompts = 3;
    PMRebootSettings scheduled = withActions(AutoRebootAction::ONSCHEDULE, RebootAction::NONE);
    scheduled.loggedOut.rebootSchedule.scheduleType = ScheduleType::DAILY;
    scheduled.loggedOut.rebootSchedule.scheduleHour = 9;
    scheduled.loggedOut.rebootSchedule.timeZone = "UTC";

    struct Case {
        const char* name;
        PMRebootSettings settings;
        bool userLoggedIn;
        int answer;
        RebootPromptState previous;
        T type;
        U state;
        std::int64_t time;
        std::int32_t promptNumber;
        std::int32_t maxPrompts;
        std::vector<Shown> shown;
        const char* pending; // "1", "0", or "" (not written)
        const char* line;
    };
    const Case cases[] = {
        {"both off: skipped, flag untouched", withActions(AutoRebootAction::DONOTREBOOT, RebootAction::NONE), true, 1,
         {}, T::NONE_SCHEDULED, U::NO_REBOOT_SCHEDULED, -1, -1, -1, {}, "",
         "Skipping reboot scheduling as config has it disabled for both logged in and logged out users."},
        {"logged out immediately", withActions(AutoRebootAction::IMMEDIATELY, RebootAction::NONE), false, -1, {},
         T::AUTONOUSER, U::LOGGEDOUT_USER, Now, -1, -1, {}, "1", "ScheduleRebootTime Scheduled type: AUTONOUSER"},
        {"logged out on schedule: counted from a minute before now", scheduled, false, -1, {}, T::AUTONOUSER,
         U::LOGGEDOUT_USER, Now, -1, -1, {}, "1", nullptr},
        {"logged out do-not-reboot with a logged-in action", withActions(AutoRebootAction::DONOTREBOOT, RebootAction::PROMPT),
         false, -1, {}, T::ROLLBACK, U::LOGGEDOUT_USER, -1, -1, -1, {}, "0",
         "Logged Out User: Could Not Schedule Reboot Due To Policy Configuration: DONOTREBOOT"},
        {"logged in auto reboot", withActions(AutoRebootAction::DONOTREBOOT, RebootAction::AUTOREBOOT), true, -1, {},
         T::AUTOWITHUSER, U::LOGGEDIN_USER, Now + 1800, -1, -1, {}, "1", nullptr},
        {"logged in none with a logged-out action", withActions(AutoRebootAction::IMMEDIATELY, RebootAction::NONE),
         true, -1, {}, T::ROLLBACK, U::LOGGEDIN_USER, -1, -1, -1, {}, "0",
         "Logged In User: Could Not Schedule Reboot Due To Policy Configuration: NONE"},
        {"logged in unknown action", withActions(AutoRebootAction::DONOTREBOOT, static_cast<RebootAction>(9)), true, 1,
         {}, T::ROLLBACK, U::LOGGEDIN_USER, -1, -1, -1, {}, "0", "Could Not Schedule Reboot"},
        {"prompt, no force, no answer: the final wait shown, nothing decided",
         withActions(AutoRebootAction::DONOTREBOOT, RebootAction::PROMPT), true, -1, {}, T::ROLLBACK, U::LOGGEDIN_USER,
         -1, -1, -1, {{5, Minute, 1800, false, false, -1, -1}}, "0",
         "ScheduleRebootTime Waiting For User Condition To Change."},
        {"prompt, no force, unanswered", withActions(AutoRebootAction::DONOTREBOOT, RebootAction::PROMPT), true, 2, {},
         T::PROMPT_NOTIFY, U::LOGGEDIN_USER, Now + 1800, -1, -1, {{5, Minute, 1800, false, false, -1, -1}}, "1",
         "User did not respond to dialog. Will check again at configured time"},
        {"prompt, no force, declined", withActions(AutoRebootAction::DONOTREBOOT, RebootAction::PROMPT), true, 0, {},
         T::PROMPT_NOTIFY, U::LOGGEDIN_USER, Now + 1800, -1, -1, {{5, Minute, 1800, false, false, -1, -1}}, "1",
         "User declined reboot."},
        {"prompt accepted", withActions(AutoRebootAction::DONOTREBOOT, RebootAction::PROMPT), true, 1, {},
         T::AUTOWITHUSER, U::LOGGEDIN_USER, Now, -1, -1, {{5, Minute, 1800, false, false, -1, -1}}, "1",
         "User confirmed reboot message rebooting at time"},
        {"forced, one prompt, closed: final wait", forced1, true, 0, {}, T::AUTOWITHUSER, U::LOGGEDIN_USER, Now + 300,
         1, 1, {{5, Minute, 1800, true, false, 1, 1}}, "1", "User closed last reboot prompt. Rebooting unit at"},
        {"forced, one prompt, unanswered: now", forced1, true, 2, {}, T::AUTOWITHUSER, U::LOGGEDIN_USER, Now, 1, 1,
         {{5, Minute, 1800, true, false, 1, 1}}, "1", "User ignored last reboot message, rebooting at time"},
        {"forced, first of three, closed: ask again, wait in minutes", forced3, true, 0, {}, T::PROMPT_NOTIFY,
         U::LOGGEDIN_USER, Now + 1800, 1, 3, {{30, Minute, 1800, true, false, 1, 3}}, "1", nullptr},
        {"forced, third of three after two", forced3, true, 2, {2, 3}, T::AUTOWITHUSER, U::LOGGEDIN_USER, Now, 3, 3,
         {{5, Minute, 1800, true, false, 3, 3}}, "1", nullptr},
        {"notify, no answer", withActions(AutoRebootAction::DONOTREBOOT, RebootAction::NOTIFY), true, -1, {},
         T::AUTOWITHUSER, U::LOGGEDIN_USER, Now + 1800, -1, -1, {{30, Minute, 1800, false, true, 0, 0}}, "1",
         "User failed to respond to dialog or closed it. Rebooting unit at time"},
        {"notify acknowledged", withActions(AutoRebootAction::DONOTREBOOT, RebootAction::NOTIFY), true, 1, {},
         T::AUTOWITHUSER, U::LOGGEDIN_USER, Now, -1, -1, {{30, Minute, 1800, false, true, 0, 0}}, "1",
         "User acknowledged dialog. Rebooting unit at time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.settings().remove(SettingsType::Agent, "pmPendingReboot");
        shown.clear();
        answer = c.answer;
        LogCapture log;
        const RebootDecision d = ScheduleRebootTime(Now, c.settings, c.userLoggedIn, true, c.previous);
        EXPECT_EQ(d.scheduleType, c.type);
        EXPECT_EQ(d.userState, c.state);
        if (std::string(c.name).find("on schedule") != std::string::npos)
            EXPECT_EQ(d.rebootTime, Now) << "09:00 is still the run one minute before now";
        else
            EXPECT_EQ(d.rebootTime, c.time);
        EXPECT_EQ(d.promptNumber, c.promptNumber);
        EXPECT_EQ(d.maxPrompts, c.maxPrompts);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(flag("pmPendingReboot").toString().toStdString(), c.pending);
        EXPECT_FALSE(settings.settings().contains(SettingsType::Agent, "3PPPendingReboot"));
        if (c.line)
            EXPECT_THAT(log.text(), HasSubstr(c.line));
    }

    // The other pending flag for software from other vendors.
    ScheduleRebootTime(Now, withActions(AutoRebootAction::IMMEDIATELY, RebootAction::NONE), false, false, {});
    EXPECT_TRUE(isPendingReboot(false));
}

TEST_F(RebootTest, FinalRebootOverrideInTheLastPrompt)
{
    settings.settings().set(SettingsType::Agent, "VemraConfigFinalRebootInMinutes", 12);
    PMRebootSettings forced = withActions(AutoRebootAction::DONOTREBOOT, RebootAction::PROMPT);
    forced.loggedIn.forceReboot = {true, 1};
    answer = 0;
    const RebootDecision d = ScheduleRebootTime(Now, forced, true, true, {});
    EXPECT_EQ(d.rebootTime, Now + 720);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].count, 12);
}

TEST_F(RebootTest, DurationTexts)
{
    EXPECT_EQ(durationDisplayString(11591), "1 week(s) 1 day(s) 1 hour(s) 11 minute(s)");
    EXPECT_EQ(durationDisplayString(60), "1 hour(s)");
    EXPECT_EQ(durationDisplayString(10080 + 5), "1 week(s) 5 minute(s)");
    EXPECT_EQ(durationDisplayString(0), "");

    const struct {
        std::int32_t minutes;
        std::int32_t count;
        const char* unit;
    } cases[] = {
        {59, 59, "/CommonPrompts/common_minute"},
        {60, 1, "/CommonPrompts/common_hour"},
        {1439, 23, "/CommonPrompts/common_hour"},
        {1440, 1, "/CommonPrompts/common_day"},
        {4000, 2, "/CommonPrompts/common_day"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        std::int32_t count = -7;
        QString unit;
        promptDurationText(c.minutes, count, unit);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(unit.toStdString(), c.unit);
    }
}

TEST_F(RebootTest, PendingFlags)
{
    EXPECT_FALSE(isPendingReboot(true));
    EXPECT_FALSE(isPostScanAfterReboot());
    setPendingReboot(true, true);
    setPostScanAfterReboot(true);
    EXPECT_TRUE(isPendingReboot(true));
    EXPECT_FALSE(isPendingReboot(false));
    EXPECT_EQ(flag("pmPendingReboot").toString(), "1");
    EXPECT_TRUE(isPostScanAfterReboot());
    setPostScanAfterReboot(false);
    EXPECT_EQ(flag("pmPostScanAfterReboot").toString(), "0");
    EXPECT_FALSE(isPostScanAfterReboot());
    settings.settings().set(SettingsType::Agent, "3PPPendingReboot", "true"); // only "1" counts
    EXPECT_FALSE(isPendingReboot(false));
    EXPECT_EQ(pendingRebootSettingName(false), "3PPPendingReboot");
}

TEST_F(RebootTest, UserPresenceIgnoresTheAgentsOwnAccount)
{
    Corvanta::Test::ScopedEnv user("USER", "root");
    Corvanta::Test::ScopedEnv username("USERNAME", "root");
    {
        Corvanta::Test::ScopedFakeCommands fake;
        fake->on("who", {"-q"}, FakeAnswer::output(""));
        EXPECT_FALSE(isUserLoggedIn());
        EXPECT_TRUE(fake->wasCalled("who", {"-q"}));
    }
    {
        Corvanta::Test::ScopedFakeCommands fake;
        fake->on("who", {"-q"}, FakeAnswer::output("alice bob\n# users=2\n"));
        LogCapture log;
        EXPECT_TRUE(isUserLoggedIn());
        EXPECT_THAT(log.text(), HasSubstr("Current User Is Logged In"));
    }
    // A monitoring worker's data set takes precedence; no count is no user.
    RebootSeams::setLoggedOnUsersSource([] { return std::optional<int>(1); });
    EXPECT_TRUE(isUserLoggedIn());
    RebootSeams::setLoggedOnUsersSource([] { return std::optional<int>(); });
    EXPECT_FALSE(isUserLoggedIn());
}

TEST_F(RebootTest, PendingApplyLog)
{
    Corvanta::Test::TempDir dir;
    dir.write("etc/os-release", "ID=debian\n");
    Corvanta::Common::ScopedHostRoot host(dir.path());
    PatchData::resetOsIdentifierForTests();
    const std::string path = dir.file("pending.json");
    PatchData::SoftwarePatchData a;
    a.identifier = "a";
    a.name = "alpha";
    PatchData::SoftwarePatchData b;
    b.identifier = "b";
    b.name = "beta";

    // Removing from a missing log leaves no file.
    removePendingApplyPatch(a, path);
    EXPECT_FALSE(std::filesystem::exists(path));

    LogCapture log;
    addPendingApplyPatch(a, path);
    EXPECT_THAT(log.text(), HasSubstr("Patch alpha | a got added to pending apply patches log"));
    log.reset();
    addPendingApplyPatch(a, path); // repeat: nothing
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("got added")));
    addPendingApplyPatch(b, path);
    auto ids = [&path] {
        std::vector<std::string> out;
        const nlohmann::json document = nlohmann::json::parse(Corvanta::Test::readFile(path));
        for (const auto& row : document["data"])
            out.push_back(row["identifier"]);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
    removePendingApplyPatch(a, path);
    EXPECT_EQ(ids(), std::vector<std::string>{"b"});
    removePendingApplyPatch(a, path);
    EXPECT_EQ(ids(), std::vector<std::string>{"b"});
    removePendingApplyPatch(b, path); // the last one: the file goes
    EXPECT_FALSE(std::filesystem::exists(path));
    PatchData::resetOsIdentifierForTests();
}
