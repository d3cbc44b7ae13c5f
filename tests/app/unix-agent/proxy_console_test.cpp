// The "-set-proxy" and "-remove-proxy" dialogues against a temporary settings
// store: argument parsing, the interactive form fed through an input stream,
// validation, and that the password is stored sealed and never printed.

#include "agent_test_env.h"

#include "app/unix-agent/proxy_console.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct FakeEcho : ProxyConsole::EchoControl {
    bool disable() override
    {
        ++disabled;
        return true;
    }
    void restore() override { ++restored; }
    int disabled = 0;
    int restored = 0;
};

class ProxyConsoleTest : public ::testing::Test {
protected:
    QString server(const char* key) const
    {
        return Settings::instance()->get(SettingsType::Server, QString::fromLatin1(key)).toString();
    }
    // The console's password waits, sealed, under its own fixed key part.
    QString pendingPassword() const
    {
        QString out;
        Settings::instance()->getSecure(QStringLiteral("PendingProxyAuthPassword"), SettingsType::Server,
                                        QStringLiteral("PendingProxyAuthPassword"), false, out);
        return out;
    }
};

TEST_F(ProxyConsoleTest, ArgumentForm)
{
    struct Case {
        const char* label;
        QStringList options;
        int code;
        const char* host;
        const char* port;
        const char* user;
        const char* password;
    } cases[] = {
        {"options in any case", {"-HOST", "proxy.lan", "-Port", "3128"}, 0, "proxy.lan", "3128", "", ""},
        {"unknown skipped, signed port, credentials",
         {"junk", "-host", "h1", "-port", "+8080", "-user", "bob", "-password", "pw-Arg-1"}, 0, "h1", "8080", "bob",
         "pw-Arg-1"},
        {"repeated option keeps the last", {"-host", "a", "-host", "b", "-port", "1"}, 0, "b", "1", "", ""},
        {"letter in port", {"-host", "h", "-port", "80a"}, 1, "", "", "", ""},
        {"host given last is empty", {"-port", "8080", "-host"}, 1, "", "", "", ""},
        {"no port", {"-host", "h"}, 1, "", "", "", ""},
    };
    for (const Case& c : cases) {
        AgentTestEnvironment fresh;
        FakeEcho echo;
        std::istringstream in;
        std::ostringstream out;
        EXPECT_EQ(ProxyConsole::proxyConfigurationConsole(c.options, in, out, echo), c.code) << c.label;
        EXPECT_EQ(server("ProxyHost"), QString::fromLatin1(c.host)) << c.label;
        EXPECT_EQ(server("ProxyPort"), QString::fromLatin1(c.port)) << c.label;
        EXPECT_EQ(server("ProxyAuthName"), QString::fromLatin1(c.user)) << c.label;
        EXPECT_EQ(pendingPassword(), QString::fromLatin1(c.password)) << c.label;
        EXPECT_EQ(server("ProxyType"), c.code == 0 ? QStringLiteral("http") : QString()) << c.label;
        EXPECT_EQ(echo.disabled, 0) << c.label;
        const std::string text = out.str();
        EXPECT_NE(text.find("== CORVANTA PROXY CONFIGURATION ==\n"), std::string::npos) << c.label;
        if (c.code == 0) {
            EXPECT_NE(text.find("Setting proxy config...\nProxy config pending. Thank you.\n"), std::string::npos);
        } else {
            EXPECT_NE(text.find("Invalid proxy host or port, please try again!\n"), std::string::npos) << c.label;
            EXPECT_EQ(text.find("Setting proxy config"), std::string::npos) << c.label;
        }
        if (*c.password) {
            EXPECT_EQ(text.find(c.password), std::string::npos) << c.label;
            EXPECT_EQ(fresh.serverConf().find(c.password), std::string::npos) << "stored in the clear";
        }
    }
}

TEST_F(ProxyConsoleTest, InteractiveForm)
{
    const std::string longHost(300, 'h');
    struct Case {
        const char* label;
        std::string input;
        int code;
        std::string host;
        const char* password;
        const char* mustPrint;
        const char* mustNotPrint;
    } cases[] = {
        {"confirmed password", "proxy.lan\n3128\nbob\nS3cret-x\nS3cret-x\n", 0, "proxy.lan", "S3cret-x",
         "Password confirmed.", nullptr},
        {"empty password asks no confirmation", "proxy.lan\n3128\nbob\n\n", 0, "proxy.lan", "", nullptr,
         "Confirm password:"},
        {"mismatch asks again", "p\n1\nbob\nfirst-Pw\nother-Pw\nsecond-Pw\nsecond-Pw\n", 0, "p", "second-Pw",
         "Please retry password authentication:", nullptr},
        {"input ends while confirming", "p\n1\nbob\nlost-Pw\n", 0, "p", "", "Please retry password authentication:",
         nullptr},
        {"empty host", "\n3128\n\n\n", 1, "", "", "Invalid proxy host or port", nullptr},
        {"host cut to 256 characters", longHost + "\n8080\n\n\n", 0, std::string(256, 'h'), "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        AgentTestEnvironment fresh;
        FakeEcho echo;
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(ProxyConsole::proxyConfigurationConsole({}, in, out, echo), c.code) << c.label;
        EXPECT_EQ(server("ProxyHost").toStdString(), c.host) << c.label;
        EXPECT_EQ(pendingPassword(), QString::fromLatin1(c.password)) << c.label;
        EXPECT_EQ(echo.disabled, 1) << c.label;
        EXPECT_EQ(echo.restored, 1) << c.label;
        const std::string text = out.str();
        EXPECT_NE(text.find("Enter the Proxy Host: "), std::string::npos) << c.label;
        EXPECT_NE(text.find("Enter the Proxy Password (optional): "), std::string::npos) << c.label;
        if (c.mustPrint) {
            EXPECT_NE(text.find(c.mustPrint), std::string::npos) << c.label;
        }
        if (c.mustNotPrint) {
            EXPECT_EQ(text.find(c.mustNotPrint), std::string::npos) << c.label;
        }
        if (*c.password) {
            EXPECT_EQ(text.find(c.password), std::string::npos) << c.label;
        }
    }
}

TEST_F(ProxyConsoleTest, RemovalIsMarkedForTheService)
{
    AgentTestEnvironment env;
    std::ostringstream out;
    EXPECT_EQ(ProxyConsole::proxyRemovalConsole(out), 0);
    EXPECT_EQ(server("PendingProxyRemoval"), QStringLiteral("1"));
    EXPECT_EQ(out.str(), "== CORVANTA PROXY REMOVAL ==\nPlease run under sudo for settings to take place.\n"
                         "Proxy config removal pending. Thank you.\n");
}

} // namespace
