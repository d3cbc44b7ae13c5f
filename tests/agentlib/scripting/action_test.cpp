#include "agentlib/scripting/action.h"

#include "agent-common/agent_env_variables.h"
#include "agentlib/scripting/file_unique_pattern.h"
#include "base/clock.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace Corvanta::AgentLib::Scripting;
using Corvanta::Test::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

namespace {

constexpr char kGuid[] = "0A1b2c3d-0000-4000-8000-00000000abcd";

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

} // namespace

TEST(Action, ConstructionTable)
{
    struct Case {
        const char* name;
        const char* input;
        int kind;
        std::function<void(const Action&)> check;
        std::string logNeedle;
    };
    const std::vector<Case> cases = {
        {"built-in", R"({"actionUid":"reboot","actionName":"Reboot","actionParams":{"b":true,"a":5},"scriptId":9})",
         ACTION,
         [](const Action& a) {
             EXPECT_EQ(a.actionUid, "reboot");
             EXPECT_EQ(a.name, "Reboot");
             EXPECT_EQ(a.parameter("a"), "5");
             EXPECT_EQ(a.parameter("b"), "true");
             EXPECT_EQ(a.parameterValues, (std::vector<std::string>{"5", "true"})); // key order
             EXPECT_FALSE(a.hasScript());
             EXPECT_EQ(a.uid(), "reboot");
             EXPECT_TRUE(a.script.variables.empty()); // no token for built-ins
         }},
        {"null params with a script", R"({"actionUid":"reboot","actionParams":null,"scriptId":9,"scriptName":"S"})",
         ACTION,
         [](const Action& a) {
             EXPECT_EQ(a.actionUid, "");
             EXPECT_EQ(a.script.scriptId, "9");
             EXPECT_TRUE(a.hasScript());
             EXPECT_EQ(a.name, "S");
             EXPECT_EQ(a.uid(), NO_SCRIPT_UID);
         }},
        {"scriptId 12", R"({"scriptId":12})", ACTION,
         [](const Action& a) {
             EXPECT_EQ(a.script.scriptId, "12");
             EXPECT_EQ(a.script.scriptUid, NO_SCRIPT_UID);
         }},
        {"scriptId \"12\"", R"({"scriptId":"12"})", ACTION,
         [](const Action& a) { EXPECT_EQ(a.script.scriptId, "12"); }},
        {"scriptId 12.9", R"({"scriptId":12.9})", ACTION, [](const Action& a) { EXPECT_EQ(a.script.scriptId, "12"); }},
        {"scriptId GUID", R"({"scriptId":"0A1b2c3d-0000-4000-8000-00000000abcd"})", ACTION,
         [](const Action& a) {
             EXPECT_EQ(a.script.scriptId, "");
             EXPECT_EQ(a.script.scriptUid, kGuid);
             EXPECT_FALSE(a.hasScript());
             EXPECT_FALSE(a.isBinaryRun());
             EXPECT_EQ(a.scriptVariablesText(), "");
         }},
        {"scriptId with a path", R"({"scriptId":"../x","scriptName":"S"})", ACTION,
         [](const Action& a) {
             EXPECT_EQ(a.script.scriptId, "");
             EXPECT_EQ(a.script.scriptUid, NO_SCRIPT_UID);
             EXPECT_FALSE(a.hasScript());
         },
         "Action refers to script \"../x\", which is not a script identifier"},
        {"scriptId with a query", R"({"scriptId":"12?x"})", ACTION,
         [](const Action& a) { EXPECT_FALSE(a.hasScript()); }},
        {"scriptId empty", R"({"scriptId":""})", ACTION, [](const Action& a) { EXPECT_FALSE(a.hasScript()); }},
        {"scriptId negative", R"({"scriptId":-3})", ACTION, [](const Action& a) { EXPECT_FALSE(a.hasScript()); }},
        {"parameter kinds",
         R"({"scriptId":1,"language":"binary_run","version":4,
             "parameters":{"n":null,"o":{"x":1},"t":"v","scriptParam":"-q","runAs":"system"}})",
         ACTION,
         [](const Action& a) {
             EXPECT_EQ(a.parameter("n"), "");
             EXPECT_EQ(a.parameter("o"), "");
             EXPECT_EQ(a.objectParameters.at("o"), json({{"x", 1}}));
             EXPECT_EQ(a.parameter("t"), "v");
             EXPECT_EQ(a.script.scriptParam, "-q");
             EXPECT_EQ(a.script.version, 4);
             EXPECT_TRUE(a.isBinaryRun());
             EXPECT_TRUE(a.isRunAsSystem());
             EXPECT_TRUE(a.hasRunAs());
         },
         "JSON value is null for n"},
        {"parameters as empty array", R"({"scriptId":1,"parameters":[]})", ACTION,
         [](const Action& a) { EXPECT_TRUE(a.parameterValues.empty()); }},
        {"parameters as text", R"({"scriptId":1,"parameters":"x"})", ACTION,
         [](const Action& a) { EXPECT_TRUE(a.parameterValues.empty()); }},
        {"condition kind", R"({"scriptId":1})", CONDITION_ACTION,
         [](const Action& a) {
             EXPECT_EQ(a.type, "CONDITION_ACTION");
             EXPECT_TRUE(a.isConditionAction);
         }},
        {"kind 1", R"({"scriptId":1})", 1,
         [](const Action& a) {
             EXPECT_EQ(a.type, "ACTION");
             EXPECT_FALSE(a.isConditionAction);
         }},
        {"neither form", R"({"x":1})", ACTION,
         [](const Action& a) {
             EXPECT_FALSE(a.hasScript());
             EXPECT_TRUE(a.parameterValues.empty());
             EXPECT_EQ(a.secureChainToken.size(), 36u);
         }},
    };
    VerboseLog verbose;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const Action a(json::parse(c.input), c.kind);
        c.check(a);
        if (!c.logNeedle.empty())
            EXPECT_THAT(log.text(), HasSubstr(c.logNeedle));
    }

    const char* failing[] = {
        R"({"scriptId":1,"parameters":{"a":[1]}})", R"({"scriptId":1,"parameters":[5]})",
        R"({"scriptId":1,"parameters":5})",        R"({"scriptId":true})",
        R"({"actionUid":5})",                      R"({"scriptId":1,"scriptName":3})",
        R"([{"scriptId":1}])",                     R"("x")",
    };
    for (const char* input : failing)
        EXPECT_THROW(Action(json::parse(input), ACTION), json::exception) << input;
}

TEST(Action, TokensAndHelpers)
{
    const json j = {{"scriptId", 3}};
    const Action a(j, ACTION);
    const Action b(j, ACTION);
    EXPECT_NE(a.secureChainToken, b.secureChainToken);
    EXPECT_EQ(a.script.variables.at(L"VEMRA_SECURE_CHAIN_TOKEN").value,
              std::wstring(a.secureChainToken.begin(), a.secureChainToken.end()));

    Script pre;
    pre.scriptId = "8";
    const Action helper(a, "pre-script", pre);
    EXPECT_EQ(helper.secureChainToken, a.secureChainToken);
    EXPECT_EQ(helper.name, "pre-script");
    EXPECT_EQ(helper.script.variables.at(L"VEMRA_SECURE_CHAIN_TOKEN").value,
              a.script.variables.at(L"VEMRA_SECURE_CHAIN_TOKEN").value);
    const Action copy = a;
    EXPECT_EQ(copy.secureChainToken, a.secureChainToken);
}

TEST(Action, SetScriptKeepsTheActionsOwnSettings)
{
    Action withOwn(json::parse(R"({"scriptId":3,"parameters":{"scriptParam":"-own"},
        "scriptVariables":[{"calculatedName":"V","value":"own","type":"TEXT"}]})"),
                   ACTION);
    Script fetched;
    fetched.scriptId = "3";
    fetched.name = "Fetched";
    fetched.code = "echo";
    fetched.scriptParam = "-fetched";
    fetched.variables[L"V"] = {L"payload", false};
    fetched.variables[L"P"] = {L"payload", false};
    fetched.preInstallScript.variables[L"H"] = {L"helper", false};
    withOwn.setScript(fetched);
    EXPECT_EQ(withOwn.script.scriptParam, "-own");
    EXPECT_EQ(withOwn.script.variables.at(L"V").value, L"own");
    EXPECT_EQ(withOwn.script.variables.count(L"P"), 0u);
    EXPECT_EQ(withOwn.script.code, "echo");
    EXPECT_EQ(withOwn.name, "Fetched");
    EXPECT_EQ(withOwn.script.preInstallScript.variables.count(L"H"), 1u);
    EXPECT_EQ(withOwn.script.variables.count(L"VEMRA_SECURE_CHAIN_TOKEN"), 1u);

    Action plain(json{{"scriptId", 3}, {"scriptName", "Mine"}}, ACTION);
    // Only the token so far: the payload's variables are used.
    plain.setScript(fetched);
    EXPECT_EQ(plain.script.scriptParam, "-fetched");
    EXPECT_EQ(plain.script.variables.at(L"P").value, L"payload");
    EXPECT_EQ(plain.name, "Mine");
}

TEST(Action, ParametersAndCommandLines)
{
    Action a(json::parse(R"({"actionUid":"m","actionParams":{"x":"1"}})"), ACTION);
    LogCapture log;
    EXPECT_TRUE(a.overwriteParameter("x", "2"));
    EXPECT_EQ(a.parameter("x"), "2");
    EXPECT_FALSE(a.overwriteParameter("y", "3"));
    EXPECT_EQ(a.parameter("y"), "");
    EXPECT_THAT(log.text(), HasSubstr("Failed to overwrite Action parameter: could not find parameter named 'y'."));

    const std::pair<std::string, bool> lines[] = {
        {"", true}, {"-a --b=c 12", true}, {"a;b", false}, {"$HOME", false}, {"a|b", false},
        {"a&b", false}, {"a>b", false}, {"a<b", false}, {"`id`", false}, {"!x", false},
    };
    for (const auto& [text, safe] : lines) {
        EXPECT_EQ(Action::isSafeCommandLine(text), safe) << text;
        EXPECT_EQ(Action::isSafeCommandLine(std::wstring(text.begin(), text.end())), safe) << text;
    }
}

TEST(Action, SecureValuesStayOutOfLogsAndTheAgentEnvironment)
{
    const auto before = Corvanta::AgentLib::getAgentEnvVariables()->snapshot();
    VerboseLog verbose;
    LogCapture log;
    Action a(json::parse(R"({"scriptId":3,"scriptVariables":[
        {"calculatedName":"PASS","value":"sup3r-s3cret","type":"SECURE"},
        {"calculatedName":"PLAIN","value":"visible","type":"TEXT"}]})"),
             ACTION);
    Script fetched;
    fetched.scriptId = "3";
    fetched.code = "echo";
    fetched.language = "sh";
    a.setScript(fetched);
    std::string error;
    EXPECT_TRUE(a.script.validate(error)) << error;

    std::map<std::wstring, std::wstring> handed;
    a.forEachScriptVariable([&](const std::wstring& n, const std::wstring& v) { handed[n] = v; });
    EXPECT_EQ(handed.at(L"PASS"), L"sup3r-s3cret");
    EXPECT_EQ(handed.at(L"VEMRA_SECURE_CHAIN_TOKEN").size(), 36u);
    EXPECT_EQ(a.scriptVariablesText(), "PASS = *****, PLAIN = visible");

    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Adding script variable: PASS = *****, type = SECURE"));
    EXPECT_THAT(text, Not(HasSubstr("sup3r-s3cret")));
    EXPECT_THAT(text, Not(HasSubstr(a.secureChainToken)));
    EXPECT_EQ(Corvanta::AgentLib::getAgentEnvVariables()->snapshot(), before);

    // The explicit export is the only way in, and it can take them out again.
    a.exportScriptVariables(true);
    EXPECT_EQ(Corvanta::AgentLib::getAgentEnvVariables()->snapshot().at(L"PASS"), L"sup3r-s3cret");
    a.exportScriptVariables(false);
    EXPECT_EQ(Corvanta::AgentLib::getAgentEnvVariables()->snapshot(), before);
}

TEST(FilePatterns, CounterAndTime)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::milliseconds(1700000000123)));
    Corvanta::Common::ScopedClock scope(clock);
    AtomicCounterScriptFileUniquePatternFactory factory("script");
    EXPECT_EQ(factory.uniquePattern(), "_script_1700000000124_1");
    EXPECT_EQ(factory.uniquePattern(), "_script_1700000000124_2");
    clock->advance(std::chrono::milliseconds(5));
    EXPECT_EQ(factory.uniquePattern(), "_script_1700000000129_3");

    std::set<std::string> seen;
    std::mutex mutex;
    auto draw = [&] {
        std::vector<std::string> mine;
        for (int i = 0; i < 2000; ++i)
            mine.push_back(factory.uniquePattern());
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(mine.begin(), mine.end());
    };
    std::thread t1(draw), t2(draw);
    t1.join();
    t2.join();
    EXPECT_EQ(seen.size(), 4000u);

    ConditionUUID_ScriptFileUniquePatternFactory condition(kGuid);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(condition.uniquePattern(), std::string("_src_") + kGuid);
}
