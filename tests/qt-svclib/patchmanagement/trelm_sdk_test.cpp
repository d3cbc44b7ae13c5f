// The patch engine wrapper with the process runner replaced: command lines,
// classification of runs, output-file checks and the failure results.

#include "qt-svclib/patchmanagement/shared/system_command_executer.h"
#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"

#include "base/clock.h"
#include "logging/vr_logger.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::FakeCall;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

namespace {

constexpr std::int64_t Now = 1700000000; // the manual clock's start
const std::string NowText = std::to_string(Now);

class InternalEnvironment {
public:
    explicit InternalEnvironment(bool on) { AgentLogger::instance().setInternalEnvironment(on); }
    ~InternalEnvironment() { AgentLogger::instance().setInternalEnvironment(false); }
};

class TrelmSdkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TrelmPatchManagementSDK::resetSettingsForTests();
        engine = TrelmPatchManagementSDK::enginePath();
        Corvanta::Test::makeDirs(engine.substr(0, engine.rfind('/')));
        Corvanta::Test::writeFile(engine, "#!/bin/sh\nexit 0\n");
        outputDir = defaultTrelmOutputDirectory();
        sdk = std::make_unique<TrelmPatchManagementSDK>(std::make_shared<SystemCommandExecuter>(), nullptr, outputDir,
                                                        cancel);
    }
    void TearDown() override { TrelmPatchManagementSDK::resetSettingsForTests(); }

    QString program() const { return QString::fromStdString(engine); }
    std::string outputFile(const std::string& command) const
    {
        return outputDir + "/Trelm-" + command + "-output.json";
    }
    static std::string argument(const FakeCall& call, const char* name)
    {
        const int at = call.arguments.indexOf(QString::fromLatin1(name));
        return at >= 0 && at + 1 < call.arguments.size() ? call.arguments[at + 1].toStdString() : std::string();
    }
    // The engine answers with the given result after writing its output file
    // (the document gets the run's monTime plus offset).
    void engineWrites(const std::string& command, json document, FakeAnswer answer = FakeAnswer::exit(0),
                      std::int64_t offset = 0)
    {
        fake->onProgram(program(), [=](const FakeCall& call) {
            json written = document;
            written["monTime"] = std::stoll(argument(call, "--mon-time")) + offset;
            Corvanta::Test::writeFile(outputFile(command), written.dump());
            return answer;
        });
    }
    Args lastArguments() const
    {
        const auto calls = fake->callsOf(program());
        Args out{engine};
        if (calls.empty())
            return {};
        for (const QString& a : calls.back().arguments)
            out.push_back(a.toStdString());
        return out;
    }
    void setSetting(const char* key, const QVariant& value)
    {
        settings.settings().set(SettingsType::Agent, QString::fromLatin1(key), value);
        TrelmPatchManagementSDK::resetSettingsForTests();
    }

    Corvanta::Test::ScopedSettings settings;
    Corvanta::Common::ScopedClock clock{std::make_shared<Corvanta::Common::ManualClock>()};
    Corvanta::Test::ScopedFakeCommands fake;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::string engine;
    std::string outputDir;
    std::unique_ptr<TrelmPatchManagementSDK> sdk;
};

const json OsScanDocument = json::parse(R"({"os_patch_scan_report": {"data": [
    {"identifier": "p1", "productIdentifier": "bash", "name": "bash", "title": "bash 5.2", "impact": "low",
     "severity": "High", "type": "PATCH", "cveNumbers": ["CVE-1"], "status": "APPROVED", "reboot": "false",
     "releaseDate": "1700000000"}]}})");

} // namespace

TEST_F(TrelmSdkTest, CommandLinesTimeOutsAndRunOptions)
{
    fake->onProgram(program(), FakeAnswer::exit(0));
    const struct {
        const char* name;
        std::function<void()> run;
        Args tail;
        int timeoutMs;
    } cases[] = {
        {"list", [&] { sdk->List(); }, {"list", "--enable-winget", "--mon-time", NowText}, -1},
        {"scan", [&] { sdk->Scan(true, true, true); }, {"scan", "--mon-time", NowText}, -1},
        {"apply", [&] { sdk->Apply(false, false); }, {"apply", "--mon-time", NowText}, -1},
        {"apply forced",
         [&] {
             sdk->SetForceClose(true);
             sdk->Apply(false, false);
         },
         {"apply", "--force-close", "--mon-time", NowText}, -1},
        {"apply unforced",
         [&] {
             sdk->SetForceClose(false);
             sdk->Apply(true, true);
         },
         {"apply", "--mon-time", NowText}, -1},
        {"upgrade", [&] { sdk->Upgrade(true); }, {"upgrade", "--mon-time", NowText}, 28800000},
        {"download", [&] { sdk->Download(false); }, {"download", "--mon-time", NowText}, -1},
        {"download clear", [&] { sdk->Download(true); }, {"download", "--mon-time", NowText, "--clear-cache"}, -1},
        {"os-scan", [&] { sdk->OsScan("ubuntu", 5000); },
         {"os-scan", "--mon-time", NowText, "--os-distribution", "ubuntu"}, 5000},
        {"os-apply", [&] { sdk->OsApply("deb", TrelmPatchManagementSDK::NoTimeout); },
         {"os-apply", "--mon-time", NowText, "--os-distribution", "deb"}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        c.run();
        Args expected{engine};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(lastArguments(), expected);
        const FakeCall call = fake->callsOf(program()).back();
        EXPECT_EQ(call.timeoutMs, c.timeoutMs);
        EXPECT_TRUE(call.options.discardStandardOutput);
        EXPECT_FALSE(call.options.mergeChannels);
        EXPECT_EQ(call.options.maxStandardErrorBytes, 1024u);
        EXPECT_EQ(call.options.cancel, cancel.get());
        EXPECT_THAT(log.text(), HasSubstr("Run command: [" + joinArguments(expected, " ") + "]"));
    }
}

TEST_F(TrelmSdkTest, DebugFlagOnlyWithAUsableDebugBuild)
{
    fake->onProgram(program(), FakeAnswer::exit(0));
    Corvanta::Test::TempDir debug;
    Corvanta::Test::TempDir debugWithEngine;
    debugWithEngine.write("VemraTrelm", "#!/bin/sh\n", 0755);
    const struct {
        const char* name;
        std::string path;
        bool internal;
        bool dbg;
        const char* logLine;
    } cases[] = {
        {"no path", "", true, false, nullptr},
        {"outside internal", debugWithEngine.path(), false, false, "but cannot be used in this environment."},
        {"not a folder", debug.file("missing"), true, false, "but isn't a valid existing directory."},
        {"no engine in it", debug.path(), true, false, nullptr},
        {"usable", debugWithEngine.path(), true, true, nullptr},
    };
    settings.settings().set(SettingsType::Agent, QStringLiteral("3PPDebugTrelmWaitDebugger"), true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InternalEnvironment internal(c.internal);
        setSetting("3PPDebugTrelmPath", QString::fromStdString(c.path));
        LogCapture log;
        sdk->OsScan("ubuntu", 1000);
        const Args args = lastArguments();
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args.back() == "--dbg", c.dbg);
        EXPECT_EQ(TrelmPatchManagementSDK::isDebugBuildConfigured(), c.dbg);
        if (c.logLine) {
            EXPECT_THAT(log.text(), HasSubstr(std::string("Trelm debug path configured to ") + c.path + " " + c.logLine));
        }
    }
    // Without the wait-for-debugger setting a usable build adds nothing.
    InternalEnvironment internal(true);
    settings.settings().set(SettingsType::Agent, QStringLiteral("3PPDebugTrelmWaitDebugger"), false);
    setSetting("3PPDebugTrelmPath", QString::fromStdString(debugWithEngine.path()));
    sdk->OsScan("ubuntu", 1000);
    EXPECT_NE(lastArguments().back(), "--dbg");
}

TEST_F(TrelmSdkTest, LoaderVersionMarkersNameTheMissingPackages)
{
    const std::string prefix = engine + ": /lib/x86_64-linux-gnu/";
    const struct {
        std::string stdErr;
        const char* packages; // nullptr: the output file decides
    } cases[] = {
        {prefix + "libc.so.6: version `GLIBC_2.28' not found (required by VemraTrelm)", "{glibc}"},
        {prefix + "libstdc++.so.6: version `GLIBCXX_3.4.26' not found (required by VemraTrelm)", "{libstdc++}"},
        {prefix + "libstdc++.so.6: version `GLIBCXX_3.4.26' not found\n" + prefix +
             "libc.so.6: version `GLIBC_2.34' not found",
         "{glibc, libstdc++}"},
        {"GLIBC_2.28 without the accent", nullptr},
        {"some other failure", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stdErr);
        LogCapture log;
        engineWrites("os-scan", OsScanDocument, FakeAnswer::exit(1, {}, QByteArray::fromStdString(c.stdErr)));
        const TrelmOsScanReport report = sdk->OsScan("ubuntu", 1000);
        EXPECT_THAT(log.text(), HasSubstr("Trelm exited with an error status: 1; std_err: "));
        if (c.packages) {
            EXPECT_TRUE(report.patches.empty());
            EXPECT_EQ(report.error.code, 1);
            EXPECT_EQ(report.error.message, std::string("Patching failed to start due to a missing or incompatible "
                                                        "system package required by the agent. Package(s): ") +
                                                c.packages);
        } else {
            EXPECT_EQ(report.error.code, 0) << report.error.message;
            ASSERT_EQ(report.patches.count("p1"), 1u);
            EXPECT_EQ(report.patches.at("p1").releaseDate, "2023-11-14T22:13:20Z");
        }
    }
}

TEST_F(TrelmSdkTest, TimeOutsGiveCodeTwoWithTheCommandsText)
{
    fake->onProgram(program(), FakeAnswer::timeout());
    const TrelmOsScanReport scan = sdk->OsScan("ubuntu", 1000);
    EXPECT_EQ(scan.error.code, 2);
    EXPECT_EQ(scan.error.message, "Timeout reached while waiting for scan to complete.");
    const TrelmOsApplyResult apply = sdk->OsApply("ubuntu", 1000);
    for (const TrelmError* error : {&apply.apply.error, &apply.scan.error}) {
        EXPECT_EQ(error->code, 2);
        EXPECT_EQ(error->message, "Timeout reached while waiting for update to complete.");
    }
    const TrelmUpgradeReport upgrade = sdk->Upgrade(false);
    EXPECT_EQ(upgrade.error.code, 2);
    EXPECT_EQ(upgrade.error.message, "Patching process timed out");
}

TEST_F(TrelmSdkTest, TimeOutsAreClampedNeverCut)
{
    const struct {
        std::int64_t in;
        std::int32_t out;
    } cases[] = {
        {TrelmPatchManagementSDK::NoTimeout, -1}, {-1, -1}, {-5, -1}, {0, 0}, {5000, 5000},
        {INT32_MAX, INT32_MAX}, {(std::int64_t{1} << 32) + 5, INT32_MAX}, {INT64_MAX - 1, INT32_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrelmPatchManagementSDK::executerTimeout(c.in), c.out) << c.in;

    fake->onProgram(program(), FakeAnswer::exit(0));
    sdk->OsScan("ubuntu", (std::int64_t{1} << 32) + 5);
    EXPECT_EQ(fake->callsOf(program()).back().timeoutMs, INT32_MAX);
}

TEST_F(TrelmSdkTest, OutputOfAnotherRunIsAFailure)
{
    // A file one second older than the run.
    {
        LogCapture log;
        engineWrites("os-scan", OsScanDocument, FakeAnswer::exit(0), -1);
        const TrelmOsScanReport report = sdk->OsScan("ubuntu", 1000);
        EXPECT_TRUE(report.patches.empty());
        EXPECT_EQ(report.error.code, 1);
        EXPECT_EQ(report.error.message, "Failed to run Trelm");
        EXPECT_THAT(log.text(), HasSubstr("Incorrect file timestamp: '" + outputFile("os-scan") +
                                          "', requested monTime[" + NowText + "] != json monTime[" +
                                          std::to_string(Now - 1) + "]"));
        EXPECT_THAT(log.text(), HasSubstr("The Trelm output file was not found, which means that Trelm was unable to "
                                          "run or had some internal failure"));
    }
    // A leftover of this very second is removed before the run, so an engine
    // that writes nothing cannot pass for a successful one.
    {
        Corvanta::Test::makeDirs(outputDir);
        json leftover = OsScanDocument;
        leftover["monTime"] = Now;
        Corvanta::Test::writeFile(outputFile("os-scan"), leftover.dump());
        fake->onProgram(program(), FakeAnswer::exit(0));
        LogCapture log;
        const TrelmOsScanReport report = sdk->OsScan("ubuntu", 1000);
        EXPECT_EQ(report.error.code, 1);
        EXPECT_TRUE(report.patches.empty());
        EXPECT_THAT(log.text(), HasSubstr("Trelm output file not found: '" + outputFile("os-scan") + "'"));
    }
}

TEST_F(TrelmSdkTest, FailedRunsWhoseFileDecides)
{
    // Exit 1 without loader markers, a crash: the valid file is the result.
    for (const FakeAnswer& answer : {FakeAnswer::exit(1, {}, "trouble"), FakeAnswer::signal(11)}) {
        engineWrites("os-scan", OsScanDocument, answer);
        const TrelmOsScanReport report = sdk->OsScan("ubuntu", 1000);
        EXPECT_EQ(report.error.code, 0);
        EXPECT_EQ(report.patches.size(), 1u);
    }
    // Download ignores the run whatever it was.
    engineWrites("download",
                 json::parse(R"({"patch_download_report":{"data":{"succeeded":3,"failed":1,"deleted":0}}})"),
                 FakeAnswer::signal(11));
    const TrelmDownloadReport download = sdk->Download(false);
    EXPECT_EQ(download.error.code, 0);
    EXPECT_EQ(download.succeeded, 3u);
    EXPECT_EQ(download.failed, 1u);
}

TEST_F(TrelmSdkTest, MissingFilesGiveCodeOneWithTheReason)
{
    fake->onProgram(program(), FakeAnswer::exit(0));
    const std::string reason =
        "The Trelm output file was not found, which means that Trelm was unable to run or had some internal failure";
    const TrelmDownloadReport download = sdk->Download(true);
    EXPECT_EQ(download.error.code, 1);
    EXPECT_EQ(download.error.message, reason);
    const TrelmUpgradeReport upgrade = sdk->Upgrade(false);
    EXPECT_EQ(upgrade.error.code, 1);
    EXPECT_EQ(upgrade.error.message, reason);
    // The other commands give the general failure, in every report.
    const TrelmScanResult scan = sdk->Scan(false, false, false);
    EXPECT_EQ(scan.scan.error.message, "Failed to run Trelm");
    EXPECT_EQ(scan.download.error.message, "Failed to run Trelm");
    const TrelmApplyResult apply = sdk->Apply(false, false);
    EXPECT_EQ(apply.apply.error.code, 1);
    EXPECT_EQ(apply.scan.error.code, 1);
    EXPECT_EQ(sdk->List().error.message, "Failed to run Trelm");
}

TEST_F(TrelmSdkTest, MissingEngineIsAGeneralFailure)
{
    ASSERT_EQ(::unlink(engine.c_str()), 0);
    LogCapture log;
    const TrelmOsApplyResult result = sdk->OsApply("ubuntu", 1000);
    EXPECT_EQ(result.apply.error.message, "Failed to run Trelm");
    EXPECT_EQ(result.scan.error.message, "Failed to run Trelm");
    EXPECT_THAT(log.text(), HasSubstr("[" + engine + "] not found"));
    EXPECT_TRUE(fake->calls().empty());

    // A start failure of the process layer fails at once with the start text.
    Corvanta::Test::writeFile(engine, "#!/bin/sh\n");
    fake->onProgram(program(), FakeAnswer::startFailure());
    LogCapture startLog;
    EXPECT_EQ(sdk->OsScan("ubuntu", 1000).error.code, 1);
    EXPECT_THAT(startLog.text(), HasSubstr("Wait for started operation timed out [" + engine + " os-scan"));
}

TEST_F(TrelmSdkTest, OsApplyReadsBothReportsFromOneFile)
{
    json document = OsScanDocument;
    document["os_patch_apply_report"] = json::parse(R"({"data": [
        {"identifier": "p1", "productIdentifier": "bash", "name": "bash", "title": "bash 5.2", "impact": "low",
         "severity": "High", "type": "patch", "cveNumbers": [], "status": "installed", "installDate": "1700000000"},
        {"identifier": "p2", "productIdentifier": "zsh", "name": "zsh", "title": "zsh", "impact": "",
         "severity": "", "type": "PATCH", "cveNumbers": [], "status": "FAILED",
         "error": {"code": 7, "message": "dpkg failed"}}]})");
    engineWrites("os-apply", document);
    const TrelmOsApplyResult result = sdk->OsApply("ubuntu", 1000);
    ASSERT_EQ(result.apply.patches.size(), 2u);
    EXPECT_EQ(result.apply.patches.at("p1").status, TrelmInstallStatus::INSTALLED);
    EXPECT_EQ(result.apply.patches.at("p1").installDate, "1700000000");
    EXPECT_EQ(result.apply.patches.at("p2").error.code, 7);
    EXPECT_EQ(result.apply.patches.at("p2").error.message, "dpkg failed");
    EXPECT_EQ(result.scan.patches.size(), 1u);
}

TEST_F(TrelmSdkTest, UpgradeTimeOutOverrideOnlyInTheInternalEnvironment)
{
    fake->onProgram(program(), FakeAnswer::exit(0));
    settings.settings().set(SettingsType::Agent, QStringLiteral("TrelmProcessTimeoutSecs"), 60);
    {
        TrelmPatchManagementSDK::resetSettingsForTests();
        EXPECT_EQ(TrelmPatchManagementSDK::processTimeout(), 28800000);
    }
    {
        InternalEnvironment internal(true);
        TrelmPatchManagementSDK::resetSettingsForTests();
        sdk->Upgrade(false);
        EXPECT_EQ(fake->callsOf(program()).back().timeoutMs, 60000);
        // Kept for the process: a later change is not seen.
        settings.settings().set(SettingsType::Agent, QStringLiteral("TrelmProcessTimeoutSecs"), 5);
        EXPECT_EQ(TrelmPatchManagementSDK::processTimeout(), 60000);
    }
}

TEST_F(TrelmSdkTest, RaisedCancellationFlagKillsTheRunAndFailsTheCommand)
{
    // The flag reaches the process layer; a run it ended leaves no file.
    fake->onProgram(program(), FakeAnswer::signal(9));
    cancel->store(true);
    const TrelmOsScanReport report = sdk->OsScan("ubuntu", 1000);
    EXPECT_EQ(fake->callsOf(program()).back().options.cancel, cancel.get());
    EXPECT_EQ(report.error.code, 1);
    EXPECT_EQ(report.error.message, "Failed to run Trelm");
}
