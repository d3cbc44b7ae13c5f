// Decisions of the daemon start: updater schedule, monitoring interval and
// the variables scripts see.

#include "qt-svclib/daemon/start_rules.h"
#include "qt-svclib/daemon/worker_table.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace Corvanta::Daemon;

namespace {

TEST(StartRules, UpdaterTimerChoiceTable)
{
    struct Case {
        const char* label;
        TimerInputs in;
        bool deploy, systemd, changed;
        const char* logLine;
    } cases[] = {
        {"forced on", {false, true, true, true, false, nullptr}, false, false, false, "Systemd feature forced on, flag setting is on"},
        {"forced off", {true, false, true, false, false, nullptr}, false, false, false, "Systemd feature forced off, flag setting is off"},
        {"not saved", {false, false, false, true, false, nullptr}, false, false, false, ""},
        {"flag on, first time", {false, false, true, true, false, nullptr}, true, true, true, "setting is now on"},
        {"flag on, unchanged", {false, false, true, true, true, nullptr}, true, true, false, ""},
        {"flag off, cron present", {false, false, true, false, false, [] { return QByteArray("/usr/bin/crontab\n"); }}, true, false, false, ""},
        {"flag off, cron missing", {false, false, true, false, false, [] { return QByteArray(); }}, true, true, true, "cron is unvailable"},
        {"flag off, which says no", {false, false, true, false, true, [] { return QByteArray("no crontab in (/bin)"); }}, true, true, false, "cron is unvailable"},
    };
    for (const auto& c : cases) {
        Corvanta::Test::LogCapture log;
        const TimerChoice out = chooseUpdaterTimer(c.in);
        EXPECT_EQ(out.deploy, c.deploy) << c.label;
        if (out.deploy) {
            EXPECT_EQ(out.systemd, c.systemd) << c.label;
            EXPECT_EQ(out.changed, c.changed) << c.label;
        }
        if (*c.logLine)
            EXPECT_TRUE(log.contains(c.logLine)) << c.label << ": " << log.text();
    }
}

TEST(StartRules, MonitoringIntervalTable)
{
    auto props = [](const char* interval) {
        QMap<QString, QMap<QString, QString>> p;
        if (interval)
            p["monitor"]["interval"] = interval;
        return p;
    };
    struct Case {
        const char* interval;
        bool debug;
        const char* custom;
        int expected;
    } cases[] = {
        {nullptr, false, "", 60}, {"30", false, "", 60},  {"abc", false, "", 60}, {"90", false, "", 90},
        {" +120x", false, "", 120}, {"90", true, "", 20}, {"90", true, "5", 5},   {"90", false, "0", 90},
        {"90", false, "x", 90},   {"99999999999", false, "", 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitoringIntervalSeconds(props(c.interval), c.debug, c.custom), c.expected)
            << (c.interval ? c.interval : "none") << " debug=" << c.debug << " custom=" << c.custom;
}

TEST(StartRules, EmptyScriptVariablesAreNotExported)
{
    ScriptVariables v;
    v.organizationName = "Org";
    v.nodeId = "42";
    const auto vars = scriptVariables(v, "1.0.0");
    std::vector<QString> names;
    for (const auto& [name, value] : vars)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<QString>{"VEMRA_ORGANIZATION_NAME", "VEMRA_EXECUTING_PATH", "VEMRA_PATCHER_VERSION_INSTALLED",
                                           "VEMRA_DATA_PATH", "VEMRA_AGENT_NODE_ID"}));
    EXPECT_TRUE(buildServesWorker("WORKER_NETNG"));
    EXPECT_FALSE(buildServesWorker("WORKER_UNKNOWN"));
    EXPECT_EQ(optionalWorkerRows().size(), 17u);
}

} // namespace
