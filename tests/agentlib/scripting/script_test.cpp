#include "agentlib/scripting/script.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/url_helpers.h"
#include "agentlib/scripting/action.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>

using namespace Corvanta::AgentLib::Scripting;
using Corvanta::Common::UrlFileInfo;
using Corvanta::Test::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

namespace {

// Answers file-information requests from the test; counts them.
class FileInfoStub {
public:
    explicit FileInfoStub(std::optional<UrlFileInfo> answer = std::nullopt) : answer_(std::move(answer))
    {
        setFileInfoFunction([this](const std::string& url) {
            ++calls;
            lastUrl = url;
            return answer_;
        });
    }
    ~FileInfoStub() { setFileInfoFunction({}); }
    int calls = 0;
    std::string lastUrl;

private:
    std::optional<UrlFileInfo> answer_;
};

class VerboseLog {
public:
    // The test log is set up first: setting it up resets the switch.
    VerboseLog() : was_((Corvanta::Test::LogCapture(), AgentLogger::instance().verbose()))
    {
        AgentLogger::instance().setVerbose(true);
    }
    ~VerboseLog() { AgentLogger::instance().setVerbose(was_); }

private:
    bool was_;
};

json payload(const std::string& language, json extra = json::object())
{
    json j = {{"name", "n"},
              {"contentId", 3},
              {"language", language},
              {"architecture", {"64"}},
              {"operatingSystems", {"LINUX"}},
              {"scriptVariables", json::array()}};
    for (auto& [k, v] : extra.items())
        j[k] = v;
    return j;
}

json installPayload(json meta, json settings = nullptr)
{
    json extra = {{"binaryMetaData", std::move(meta)}};
    if (!settings.is_null())
        extra["binaryInstallSettings"] = std::move(settings);
    return payload("binary_install", extra);
}

std::string validateText(const Script& s)
{
    std::string error;
    return s.validate(error) ? "ok" : error;
}

} // namespace

TEST(Script, PayloadTable)
{
    struct Case {
        const char* name;
        json input;
        std::optional<UrlFileInfo> fileInfo;
        std::function<void(const Script&)> check;
        std::string validation = "ok";
        std::string logNeedle = {};
        int fileInfoCalls = 0;
    };
    const std::vector<Case> cases = {
        {"sh in Base64", payload("sh", {{"code", "ZWNobyBoaQo="}}), std::nullopt,
         [](const Script& s) {
             EXPECT_EQ(s.code, "echo hi\n");
             EXPECT_EQ(s.version, 3);
             EXPECT_EQ(s.architectures, 2);
             EXPECT_EQ(s.scriptFileExtension(), ".sh");
             EXPECT_EQ(s.interpreterCommand(false, false), "/bin/bash");
             EXPECT_EQ(s.contentHash, "067a27de1c15c6cdf5874da1ed65a92325a75cdefcdd961b8e9e35a4b0bc132c");
             EXPECT_FALSE(s.parseFailed);
         }},
        {"32 and 64", payload("sh", {{"code", "eA=="}, {"architecture", {"32", "64"}}}), std::nullopt,
         [](const Script& s) { EXPECT_EQ(s.architectures, 3); }},
        {"no architecture", payload("sh", {{"code", "eA=="}, {"architecture", json::array()}}), std::nullopt,
         [](const Script& s) { EXPECT_EQ(s.architectures, 3); }},
        {"architecture 16", payload("sh", {{"code", "eA=="}, {"architecture", "16"}}), std::nullopt,
         [](const Script& s) {
             EXPECT_EQ(s.architectures, 3);
             Script plain;
             plain.fromJson(payload("sh", {{"code", "eA=="}, {"architecture", json::array()}}));
             EXPECT_NE(s.contentHash, plain.contentHash); // "16" is part of the identity text
         }},
        {"missing operating systems", payload("sh", {{"code", "eA=="}, {"operatingSystems", nullptr}}), std::nullopt,
         [](const Script& s) { EXPECT_FALSE(s.parseFailed); }},
        {"duplicate calculatedName",
         payload("sh", {{"code", "eA=="},
                        {"scriptVariables",
                         {{{"calculatedName", "A"}, {"value", "first"}, {"type", "TEXT"}},
                          {{"calculatedName", "A"}, {"value", "second"}, {"type", "TEXT"}},
                          {{"calculatedName", "B"}, {"value", nullptr}, {"type", "TEXT"}},
                          {{"calculatedName", "C"}, {"type", "TEXT"}},
                          7}}}),
         std::nullopt,
         [](const Script& s) {
             ASSERT_EQ(s.variables.size(), 1u);
             EXPECT_EQ(s.variables.at(L"A").value, L"first");
         },
         "ok", "Unsupported JSON format for script variables: \"value\" key is not present"},
        {"number-valued variable",
         payload("sh", {{"code", "eA=="},
                        {"scriptVariables", {{{"calculatedName", "A"}, {"value", 5}, {"type", "TEXT"}}}}}),
         std::nullopt,
         [](const Script& s) {
             EXPECT_TRUE(s.parseFailed);
             EXPECT_EQ(s.name, "Not Found");
             EXPECT_EQ(s.code, "");
             EXPECT_EQ(s.version, 0);
         },
         "Failed to parse script payload."},
        {"no code for a script language", payload("sh"), std::nullopt,
         [](const Script& s) { EXPECT_TRUE(s.parseFailed); }, "Failed to parse script payload."},
        {"binary install with complete metadata",
         installPayload({{"installerURL", "https://files.example/dl/app.pkg"},
                         {"fileName", "app"},
                         {"fileExtension", "pkg"},
                         {"sha256", "abc"}}),
         UrlFileInfo{},
         [](const Script& s) {
             EXPECT_EQ(s.code, "https://files.example/dl/app.pkg");
             EXPECT_EQ(s.fileName, "app");
             EXPECT_EQ(s.scriptFileExtension(), "pkg");
             EXPECT_EQ(s.sha256, "abc");
             EXPECT_FALSE(s.nameFromUrl);
         }},
        {"complete metadata is taken without an address check",
         installPayload({{"installerURL", "http://exa mple.com:99999/x"},
                         {"fileName", "app"},
                         {"fileExtension", "pkg"},
                         {"sha256", "abc"}}),
         std::nullopt,
         [](const Script& s) {
             EXPECT_FALSE(s.invalidUrl);
             EXPECT_EQ(s.code, "http://exa mple.com:99999/x");
         }},
        {"unnamed URL with an encoded blank and no file information",
         installPayload({{"installerURL", "https://files.example/dl/my%20setup.pkg"},
                         {"fileName", "unnamed URL"},
                         {"fileExtension", "pkg"},
                         {"sha256", "abc"}}),
         std::nullopt,
         [](const Script& s) {
             EXPECT_TRUE(s.nameFromUrl);
             EXPECT_EQ(s.fileName, "my setup");
             EXPECT_EQ(s.fileExtension, "pkg");
             EXPECT_EQ(s.sha256, "");
         },
         "ok", "Supported binary extension.", 1},
        {"name from the file information",
         installPayload({{"installerURL", "https://files.example/get?id=4"},
                         {"fileName", ""},
                         {"fileExtension", ""},
                         {"sha256", "abc"}}),
         UrlFileInfo{"https://cdn.example/real/tool.deb", "", 10, 0},
         [](const Script& s) {
             EXPECT_EQ(s.fileName, "tool");
             EXPECT_EQ(s.fileExtension, "deb");
         },
         "ok", "File name obtained via file information: tool.deb.", 1},
        {"metadata name with a path", installPayload({{"installerURL", "https://files.example/a.pkg"},
                                                      {"fileName", "../../etc/evil"},
                                                      {"fileExtension", "pkg"},
                                                      {"sha256", "abc"}}),
         std::nullopt, [](const Script& s) { EXPECT_EQ(s.fileName, "evil"); }},
        {"encoded path in the address", installPayload({{"installerURL", "https://files.example/..%2F..%2Fevil.pkg"},
                                                        {"fileName", ""},
                                                        {"fileExtension", ""},
                                                        {"sha256", ""}}),
         std::nullopt, [](const Script& s) { EXPECT_EQ(s.fileName, "evil"); }, "ok", "", 1},
        {"address name without an extension", installPayload({{"installerURL", "https://files.example/dl/setup."},
                                                              {"fileName", ""},
                                                              {"fileExtension", ""},
                                                              {"sha256", ""}}),
         std::nullopt,
         [](const Script& s) {
             EXPECT_EQ(s.fileName, "installer");
             EXPECT_EQ(s.fileExtension, "");
         },
         "ok", "Binary install was requested without binary extension.", 1},
        {"address with blanks", installPayload({{"installerURL", "https://files.example/dl/ a b.pkg"},
                                                {"fileName", ""},
                                                {"fileExtension", ""},
                                                {"sha256", ""}}),
         std::nullopt, [](const Script& s) { EXPECT_EQ(s.code, "https://files.example/dl/ab.pkg"); }, "ok", "", 1},
        {"invalid address", installPayload({{"installerURL", "http://exa mple.com:99999/x"},
                                            {"fileName", ""},
                                            {"fileExtension", ""},
                                            {"sha256", ""}}),
         std::nullopt, [](const Script& s) { EXPECT_TRUE(s.invalidUrl); },
         "URL: http://exa mple.com:99999/x bad formatted or containing unrecognized characters.",
         "URL provided is invalid: "},
        {"helper digests", installPayload({{"installerURL", "https://f.example/a.pkg"},
                                           {"fileName", "a"},
                                           {"fileExtension", "pkg"},
                                           {"sha256", "abc"}},
                                          {{"helperFiles",
                                            {{{"sha256", "ABCDEF"},
                                              {"fileName", "h1"},
                                              {"fileExtension", "sh"},
                                              {"installerURL", "https://f.example/h1"}},
                                             {{"sha256", "AB CD"},
                                              {"fileName", "h2"},
                                              {"fileExtension", "sh"},
                                              {"installerURL", "https://f.example/h2"}}}}}),
         std::nullopt,
         [](const Script& s) {
             ASSERT_EQ(s.helperFiles.size(), 1u);
             EXPECT_EQ(s.helperFiles[0].sha256, "abcdef");
             EXPECT_EQ(s.helperFiles[0].fileName, "h1");
             EXPECT_TRUE(s.helperFiles[0].accepted);
         },
         "ok", "Helper file h2 for a is missing sha256 will not download."},
        {"pre-execution script as {}", installPayload({{"installerURL", "https://f.example/a.pkg"},
                                                       {"fileName", "a"},
                                                       {"fileExtension", "pkg"},
                                                       {"sha256", "abc"}},
                                                      {{"preExecutionScript", json::object()},
                                                       {"cancelOnPreScriptFail", true},
                                                       {"postExecutionScript",
                                                        {{"scriptId", 77},
                                                         {"parameters", {{"p", "v"}, {"o", {{"x", 1}}}}},
                                                         {"scriptVariables", json::array()}}}}),
         std::nullopt,
         [](const Script& s) {
             EXPECT_EQ(s.preInstallScript.scriptId, "");
             EXPECT_TRUE(s.cancelOnPreScriptFail);
             EXPECT_EQ(s.postInstallScript.scriptId, "77");
             EXPECT_EQ(s.postInstallScript.parameter("p"), "v");
             EXPECT_EQ(s.postInstallScript.parameter("o"), "");
         }},
        {"pre-execution script without scriptId", installPayload({{"installerURL", "https://f.example/a.pkg"},
                                                                  {"fileName", "a"},
                                                                  {"fileExtension", "pkg"},
                                                                  {"sha256", "abc"}},
                                                                 {{"preExecutionScript", {{"x", 1}}}}),
         std::nullopt, [](const Script& s) { EXPECT_EQ(s.preInstallScript.scriptUid, NO_SCRIPT_UID); }, "ok",
         "Invalid helper script json: No scriptId."},
        {"file transfer without destination",
         payload("file_transfer", {{"binaryMetaData",
                                    {{"installerURL", "https://f.example/a.zip"},
                                     {"fileName", "a"},
                                     {"fileExtension", "zip"},
                                     {"sha256", "abc"}}},
                                   {"fileTransferSettings", {{"expand", true}}}}),
         std::nullopt,
         [](const Script& s) {
             EXPECT_EQ(s.destination, "");
             EXPECT_TRUE(s.expand);
         },
         "ok", "File transfer was requested without destination path. It will fail."},
        {"file transfer", payload("file_transfer", {{"binaryMetaData",
                                                     {{"installerURL", "https://f.example/a.zip"},
                                                      {"fileName", "a"},
                                                      {"fileExtension", "zip"},
                                                      {"sha256", "abc"}}},
                                                    {"fileTransferSettings", {{"destination", "/srv/in"}}}}),
         std::nullopt,
         [](const Script& s) {
             EXPECT_EQ(s.destination, "/srv/in");
             EXPECT_FALSE(s.expand);
         }},
        {"binary run", payload("binary_run", {{"binaryRunSettings", {{"runnableLocalPath", "/usr/bin/true"}}}}),
         std::nullopt, [](const Script& s) { EXPECT_EQ(s.code, "/usr/bin/true"); },
         "Script with extension : binary_run is not supported."},
    };
    VerboseLog verbose;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileInfoStub info(c.fileInfo);
        LogCapture log;
        Script s;
        s.fromJson(c.input);
        c.check(s);
        EXPECT_EQ(validateText(s), c.validation);
        if (!c.logNeedle.empty()) {
            EXPECT_THAT(log.text(), HasSubstr(c.logNeedle));
        }
        EXPECT_EQ(info.calls, c.fileInfoCalls);
    }
}

TEST(Script, ValidationOrderAndExtensions)
{
    Script empty;
    EXPECT_EQ(validateText(empty), "Script could not be found.");
    Script ps;
    ps.code = "x";
    ps.language = "ps1";
    EXPECT_EQ(validateText(ps), "Script with extension : ps1 is not supported.");
    try {
        (void)ps.scriptFileExtension();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Missing extension for type ps1");
    }
}

TEST(Script, VariablesTextAndChecks)
{
    Script s;
    s.variables[L"A"] = {L"1", false};
    s.variables[L"B"] = {L"secret", true};
    s.variables[L"C"] = {L"abcdef", false};
    s.addVariable(L"VEMRA_SECURE_CHAIN_TOKEN", L"tok", false);
    EXPECT_EQ(s.variablesText(256, std::string(",")), "A = 1, B = *****, C = abcdef");
    // The mask itself is cut like any shown value.
    EXPECT_EQ(s.variablesText(3, std::wstring(L";")), L"A = 1; B = ***...; C = abc...");
    EXPECT_EQ(s.preInstallScript.variables.at(L"VEMRA_SECURE_CHAIN_TOKEN").value, L"tok");

    std::wstring offending = L"bad: ";
    EXPECT_TRUE(s.checkVariables(offending));
    s.variables[L"X"] = {L"a&b", false};
    s.variables[L"W"] = {L"$(id)", true};
    EXPECT_FALSE(s.checkVariables(offending));
    EXPECT_EQ(offending, L"bad: W, X");
}

TEST(Script, ValidateRefusesVariablesThatShadowTheEnvironment)
{
    Script s;
    s.code = "echo";
    s.language = "sh";
    s.variables[L"CORVANTA_TEST_STORE_VAR"] = {L"v", false};
    EXPECT_EQ(validateText(s), "ok");

    auto* store = Corvanta::AgentLib::getAgentEnvVariables();
    store->set(L"CORVANTA_TEST_STORE_VAR", L"agent");
    EXPECT_EQ(validateText(s), "Script variable (CORVANTA_TEST_STORE_VAR) conflicts with environment variable");
    s.variables[L"CORVANTA_TEST_STORE_VAR"].value.clear(); // an empty value does not shadow the store
    EXPECT_EQ(validateText(s), "ok");
    store->set(L"CORVANTA_TEST_STORE_VAR", L"");

    ::setenv("CORVANTA_TEST_PROCESS_VAR", "1", 1);
    ::setenv("VEMRA_SECURE_CHAIN_TOKEN", "1", 1);
    s.variables[L"VEMRA_SECURE_CHAIN_TOKEN"] = {L"tok", false};
    EXPECT_EQ(validateText(s), "ok");
    s.variables[L"CORVANTA_TEST_PROCESS_VAR"] = {L"", false};
    EXPECT_EQ(validateText(s), "Script variable (CORVANTA_TEST_PROCESS_VAR) conflicts with environment variable");
    ::unsetenv("CORVANTA_TEST_PROCESS_VAR");
    ::unsetenv("VEMRA_SECURE_CHAIN_TOKEN");
}

TEST(Script, InstallOutcome)
{
    Action action(json{{"scriptId", 5}}, ACTION);
    EXPECT_TRUE(formatInstallOutput(action, 3, "pre", true).proceed);
    action.script.cancelOnPreScriptFail = true;
    EXPECT_TRUE(formatInstallOutput(action, 0, "pre", true).proceed);
    const auto cancelled = formatInstallOutput(action, 3, "pre out", true);
    EXPECT_FALSE(cancelled.proceed);
    EXPECT_EQ(cancelled.output,
              "\n----- PRE-INSTALL SCRIPT OUTPUT -----\npre out\nScript output had a non-zero return code of 3 so the "
              "software installation process was cancelled.\n----- INSTALL OUTPUT -----\nExecution cancelled as "
              "pre-script result code was not 0.\n----- POST-INSTALL SCRIPT OUTPUT -----\nExecution cancelled as "
              "pre-script result code was not 0.");
    EXPECT_EQ(formatInstallOutput(action, 3, "", false).output.find("POST-INSTALL"), std::string::npos);
}
