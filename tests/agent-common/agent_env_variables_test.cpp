// The agent's own environment variables reach the programs it starts, and
// the snapshot says which ones it set.

#include "agent-common/agent_env_variables.h"

#include "agent-common/process/command_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>

using Corvanta::AgentLib::getAgentEnvVariables;

namespace {

// What a child started now sees for the variable ("<unset>" when absent).
QByteArray childSees(const char* name)
{
    Corvanta::Common::SystemCommandRunner runner;
    const auto r = runner.run(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("printf '%s' \"${%1-<unset>}\"").arg(name)}, 5000,
                              Corvanta::Common::CommandOptions());
    EXPECT_TRUE(r.succeeded()) << r.errorText.toStdString();
    return r.standardOutput;
}

TEST(AgentEnvVariables, SetReplaceAndRemoveReachChildrenAndSnapshot)
{
    auto* env = getAgentEnvVariables();
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env, getAgentEnvVariables());

    env->set(L"CORVANTA_T_VAR", L"x");
    EXPECT_EQ(childSees("CORVANTA_T_VAR"), "x");
    EXPECT_EQ(env->snapshot().at(L"CORVANTA_T_VAR"), L"x");
    EXPECT_EQ(std::getenv("CORVANTA_T_VAR"), nullptr) << "the agent's own environment must stay unchanged";

    env->set(L"CORVANTA_T_VAR", L"second");
    EXPECT_EQ(childSees("CORVANTA_T_VAR"), "second");

    env->set(L"CORVANTA_T_VAR", L"");
    EXPECT_EQ(childSees("CORVANTA_T_VAR"), "<unset>");
    EXPECT_EQ(env->snapshot().count(L"CORVANTA_T_VAR"), 0u);
    EXPECT_EQ(std::getenv("CORVANTA_T_VAR"), nullptr);
}

TEST(AgentEnvVariables, NonAsciiValueArrivesAsUtf8)
{
    auto* env = getAgentEnvVariables();
    env->set(L"CORVANTA_T_TEXT", L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600");
    EXPECT_EQ(childSees("CORVANTA_T_TEXT"), QByteArray("Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"));
    env->set(L"CORVANTA_T_TEXT", L"");
}

TEST(AgentEnvVariables, TextThatIsNotUnicodeChangesNothing)
{
    auto* env = getAgentEnvVariables();
    const std::wstring beyondUnicode(1, static_cast<wchar_t>(0x110000));
    env->set(L"CORVANTA_T_BAD", beyondUnicode);
    EXPECT_EQ(env->snapshot().count(L"CORVANTA_T_BAD"), 0u);
    EXPECT_EQ(std::getenv("CORVANTA_T_BAD"), nullptr);
}

} // namespace
