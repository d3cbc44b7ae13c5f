#include "agentlib/core/credential_command_line_checks.h"

#include <gtest/gtest.h>

using namespace Corvanta::AgentLib;

TEST(CredentialCommandLineChecks, SqlKeywordGuard)
{
    const struct {
        const char* text;
        bool clean;
    } cases[] = {
        {"", true},
        {"alice42", true},
        {"select name from users", false}, // upper-cased copy holds "SELECT "
        {"FROMAGE", true},                 // no blank after FROM
        {"cheese FROM", true},             // keyword at the very end lacks its blank
        {"cheese FROM ", false},
        {"set x", false},
        {"OFFSET 1", false},               // plain substring search: "SET " inside OFFSET
        {"update\tusers", true},           // only a blank completes a keyword
        {"where ", false},
        {"transaction begin", false},      // "TRANSACTION "
    };
    for (const auto& c : cases)
        EXPECT_EQ(CredentialCommandLine::hasNoSqlKeywords(c.text), c.clean) << c.text;
}

TEST(CredentialCommandLineChecks, ReadOperation)
{
    const struct {
        std::vector<std::wstring> args;
        std::wstring value;
        int operation;
        bool ntDomain;
    } cases[] = {
        {{L"agent", L"/CREDENTIALS:NTDOMAIN", L"/adduser:alice"}, L"alice", 1, true},
        {{L"agent", L"/CREDENTIALS:NTDOMAINX", L"/reuser:"}, L"", 4, true},
        {{L"agent", L"/CREDENTIALS:", L"/ADDUSER:alice"}, L"", 0, false},
        {{L"agent", L"/CREDENTIALS:NTDOMAIN", L"/showuser:bob", L"/PASSWORD:x"}, L"bob", 2, true},
        {{L"agent", L"/credentials:NTDOMAIN", L"/deluser:bob"}, L"bob", 3, false},
        {{L"agent", L"/CREDENTIALS:NTDOM", L"/deluser:"}, L"", 3, false},
        {{L"agent", L"/CREDENTIALS:NTDOMAIN"}, L"", 0, false},
        {{}, L"", 0, false},
    };
    for (const auto& c : cases) {
        const CredentialOperation op = CredentialCommandLine::readOperation(c.args);
        EXPECT_EQ(op.value, c.value);
        EXPECT_EQ(op.operation, c.operation);
        EXPECT_EQ(op.isNtDomain, c.ntDomain);
    }
}
