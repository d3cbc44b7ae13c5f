// The engine wrapper against the engine's stand-in program, run for real:
// reports, crashes, missing and broken output files, and a time-out.

#include "qt-svclib/patchmanagement/shared/system_command_executer.h"
#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"

#include "agent-common/process/command_runner.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <unistd.h>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

const json ScanReport = json::parse(R"({"os_patch_scan_report": {"data": [
    {"identifier": "bash-5.2.15-2+b7", "productIdentifier": "bash", "name": "bash", "title": "bash 5.2.15-2+b7",
     "impact": "security", "severity": "High", "type": "PATCH", "cveNumbers": ["CVE-2022-3715"],
     "status": "APPROVED", "reboot": "false", "releaseDate": "1700000000123"},
    {"identifier": "linux-image-6.1.0-18", "productIdentifier": "linux-image-amd64", "name": "linux-image",
     "title": "Linux kernel", "impact": "security", "severity": "Critical", "type": "PATCH", "cveNumbers": [],
     "status": "MANUAL", "reboot": "true"}]}})");

bool processGone(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    const std::string stat = Corvanta::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TrelmPatchManagementSDK::resetSettingsForTests();
        const std::string engine = TrelmPatchManagementSDK::enginePath();
        engineDir = engine.substr(0, engine.rfind('/'));
        Corvanta::Test::makeDirs(engineDir);
        ASSERT_EQ(::symlink(TRELM_STANDIN_PATH, engine.c_str()), 0);
        outputDir = defaultTrelmOutputDirectory();
        outputEnv = std::make_unique<Corvanta::Test::ScopedEnv>("TRELM_STANDIN_OUTPUT_DIR", outputDir.c_str());
        sdk = std::make_unique<TrelmPatchManagementSDK>(std::make_shared<SystemCommandExecuter>(), nullptr, outputDir);
    }
    void TearDown() override { TrelmPatchManagementSDK::resetSettingsForTests(); }

    void scenario(const json& steps)
    {
        std::ofstream(engineDir + "/scenario.json") << steps.dump();
    }
    std::vector<json> calls() const
    {
        std::vector<json> out;
        std::ifstream in(engineDir + "/calls.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }

    Corvanta::Test::ScopedSettings settings;
    Corvanta::Test::ScopedDistress distress;
    std::string engineDir;
    std::string outputDir;
    std::unique_ptr<Corvanta::Test::ScopedEnv> outputEnv;
    std::unique_ptr<TrelmPatchManagementSDK> sdk;
};

} // namespace

TEST_F(StandinTest, OsScanOutcomes)
{
    const struct {
        const char* name;
        json step;
        std::size_t records;
        TrelmError error;
    } cases[] = {
        {"report", {{"report", ScanReport}}, 2, {}},
        {"crash after a valid file", {{"report", ScanReport}, {"crash", true}}, 2, {}},
        {"error exit with a valid file", {{"report", ScanReport}, {"exit", 1}, {"stderr", "apt is locked\n"}}, 2, {}},
        {"no file", {{"output", "none"}}, 0, {1, "Failed to run Trelm"}},
        {"invalid JSON", {{"output", "invalid"}}, 0, {1, "Failed to run Trelm"}},
        {"stale monTime", {{"report", ScanReport}, {"monTimeOffset", -1}}, 0, {1, "Failed to run Trelm"}},
        {"loader complaint",
         {{"report", ScanReport}, {"exit", 1}, {"stderr", "VemraTrelm: version `GLIBC_2.38' not found\n"}}, 0,
         {1, "Patching failed to start due to a missing or incompatible system package required by the agent. "
             "Package(s): {glibc}"}},
        {"no scenario entry", json::object(), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scenario(c.step.empty() ? json{{"os-apply", json::object()}} : json{{"os-scan", c.step}});
        const TrelmOsScanReport report = sdk->OsScan("deb", 10000);
        EXPECT_EQ(report.patches.size(), c.records);
        EXPECT_EQ(report.error.code, c.error.code);
        EXPECT_EQ(report.error.message, c.error.message);
    }
    const TrelmOsScanReport report = [&] {
        scenario({{"os-scan", {{"report", ScanReport}}}});
        return sdk->OsScan("deb", 10000);
    }();
    const TrelmOsScanPatch& kernel = report.patches.at("linux-image-6.1.0-18");
    EXPECT_EQ(kernel.status, TrelmApprovalStatus::MANUAL);
    EXPECT_EQ(kernel.reboot, "true");
    EXPECT_EQ(kernel.releaseDate, "");
    EXPECT_EQ(report.patches.at("bash-5.2.15-2+b7").releaseDate, "2023-11-14T22:13:20Z");
}

TEST_F(StandinTest, TimeOutLeavesNoEngineBehind)
{
    scenario({{"os-scan", {{"sleepMs", 20000}}}});
    LogCapture log;
    const TrelmOsScanReport report = sdk->OsScan("deb", 400);
    EXPECT_EQ(report.error.code, 2);
    EXPECT_EQ(report.error.message, "Timeout reached while waiting for scan to complete.");
    EXPECT_THAT(log.text(), HasSubstr("Wait for finished operation timed out ["));
    const auto logged = calls();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(processGone(static_cast<pid_t>(logged[0]["pid"].get<long long>())));
}

TEST_F(StandinTest, OsApplyStepsOnePerRun)
{
    json both = ScanReport;
    both["os_patch_apply_report"] = json::parse(R"({"data": [
        {"identifier": "bash-5.2.15-2+b7", "productIdentifier": "bash", "name": "bash", "title": "bash",
         "impact": "security", "severity": "High", "type": "PATCH", "cveNumbers": [], "status": "INSTALLED",
         "installDate": "1700000100"}]})");
    json missingScan = both;
    missingScan.erase("os_patch_scan_report");
    scenario({{"os-apply", json::array({{{"report", both}, {"crash", true}},
                                        {{"report", missingScan}},
                                        {{"sleepMs", 20000}}})}});

    const TrelmOsApplyResult first = sdk->OsApply("deb", 10000);
    EXPECT_EQ(first.apply.error.code, 0);
    ASSERT_EQ(first.apply.patches.size(), 1u);
    EXPECT_EQ(first.apply.patches.begin()->second.status, TrelmInstallStatus::INSTALLED);
    EXPECT_EQ(first.scan.patches.size(), 2u);

    const TrelmOsApplyResult second = sdk->OsApply("deb", 10000);
    EXPECT_TRUE(second.apply.patches.empty());
    EXPECT_EQ(second.apply.error.message, "Failed to run Trelm");
    EXPECT_EQ(second.scan.error.message, "Failed to run Trelm");

    const TrelmOsApplyResult third = sdk->OsApply("deb", 300);
    EXPECT_EQ(third.apply.error.code, 2);
    EXPECT_EQ(third.apply.error.message, "Timeout reached while waiting for update to complete.");

    const auto logged = calls();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0]["argv"][1], "os-apply");
    EXPECT_EQ(logged[0]["argv"][4], "--os-distribution");
    EXPECT_EQ(logged[0]["argv"][5], "deb");
    EXPECT_TRUE(processGone(static_cast<pid_t>(logged[2]["pid"].get<long long>())));
}

TEST(TrelmStandin, BlackBox)
{
    Corvanta::Test::TempDir out;
    Corvanta::Common::CommandOptions options;
    options.mergeChannels = false;
    options.environment = {{QStringLiteral("TRELM_STANDIN_OUTPUT_DIR"), QString::fromStdString(out.path())},
                           {QStringLiteral("TRELM_STANDIN_SCENARIO"), QString::fromStdString(out.file("none.json"))}};
    Corvanta::Common::SystemCommandRunner runner;
    const auto ok = runner.run(QStringLiteral(TRELM_STANDIN_PATH),
                               {"os-scan", "--mon-time", "123", "--os-distribution", "deb"}, 10000, options);
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_FALSE(ok.crashed);
    const json document = json::parse(out.read("Trelm-os-scan-output.json"));
    EXPECT_EQ(document["monTime"], 123);
    EXPECT_TRUE(document["os_patch_scan_report"]["data"].empty());

    const struct {
        QStringList args;
    } bad[] = {
        {{"os-scan", "--mon-time", "123"}},
        {{"os-scan", "--os-distribution", "deb", "--mon-time", "123"}},
        {{"scan", "--mon-time", "x1"}},
        {{"apply", "--mon-time", "1", "--force-close"}},
        {{"list", "--mon-time", "1"}},
        {{"remove", "--mon-time", "1"}},
        {{}},
    };
    for (const auto& c : bad) {
        const auto r = runner.run(QStringLiteral(TRELM_STANDIN_PATH), c.args, 10000, options);
        EXPECT_EQ(r.exitCode, 64) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.standardError.startsWith("trelm-standin: unsupported command line:"))
            << r.standardError.toStdString();
    }
    // The accepted forms with their optional flags.
    for (const QStringList& args : {QStringList{"apply", "--force-close", "--mon-time", "1", "--dbg"},
                                    QStringList{"download", "--mon-time", "1", "--clear-cache"},
                                    QStringList{"list", "--enable-winget", "--mon-time", "1"},
                                    QStringList{"upgrade", "--mon-time", "1"}}) {
        EXPECT_EQ(runner.run(QStringLiteral(TRELM_STANDIN_PATH), args, 10000, options).exitCode, 0)
            << args.join(' ').toStdString();
    }
}
