// Transcripts of the credential switches, run the way the agent's entry point
// runs them, over a store under a temporary install root.

#include "agentlib/credentials/credential_command_line.h"
#include "agentlib/persistence/open_context.h"
#include "base/root_paths.h"
#include "credential_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using namespace Corvanta::AgentLib::Credentials;
using Corvanta::Test::TempDir;

namespace {

const std::string kSecret = "Pa55w0rd-secret";
const std::string kLoc = "<loc>"; // stands for the "file:line " in front of thrown texts

struct Result {
    int status;
    std::vector<std::string> lines;
    std::string out;
    std::string err;
};

class CredentialCommandLine : public ::testing::Test {
protected:
    void SetUp() override { Corvanta::Common::setRootOverride(dir_.path()); }
    void TearDown() override { Corvanta::Common::clearRootOverride(); }

    Result run(const std::vector<std::string>& args, const std::string& stdinText = "",
               std::function<std::string()> passPhrase = [] { return Corvanta::Test::testPassPhrase(); })
    {
        std::vector<std::string> argv{"corvanta-dadezozo"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::istringstream in(stdinText);
        std::ostringstream out, err;
        Result r;
        r.status = runCredentialCommandLine(argv, in, out, err, passPhrase);
        r.out = out.str();
        r.err = err.str();
        std::istringstream split(r.out);
        for (std::string line; std::getline(split, line);)
            r.lines.push_back(line);
        return r;
    }

    static void expectTranscript(const Result& r, const std::vector<std::string>& expected)
    {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.lines.size(), expected.size()) << r.out;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::string& e = expected[i];
            const auto at = e.find(kLoc);
            if (at == std::string::npos) {
                EXPECT_EQ(r.lines[i], e);
            } else {
                const std::string& actual = r.lines[i];
                const std::string tail = e.substr(at + kLoc.size());
                EXPECT_EQ(actual.substr(0, at), e.substr(0, at)) << actual;
                EXPECT_TRUE(std::regex_match(actual.substr(at), std::regex("[a-z_]+\\.cpp:[0-9]+ .*"))) << actual;
                EXPECT_TRUE(actual.size() >= tail.size() && actual.compare(actual.size() - tail.size(), tail.size(), tail) == 0)
                    << actual;
            }
        }
    }

    TempDir dir_;
};

std::vector<std::string> transcript(const std::string& op, const std::vector<std::string>& rest)
{
    std::vector<std::string> lines{"parse command line arguments", "process"};
    if (!op.empty())
        lines.push_back(op);
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

} // namespace

TEST_F(CredentialCommandLine, AddShowDeleteRestoreLifeCycle)
{
    Corvanta::Test::LogCapture log;
    const std::string readLine = "Local Credentials Storage Read: /adduser:a /DOMAIN: /USERNAME:u /PASSWORD:***";
    const std::string statusFailure = "completed failed " + kLoc + "can't update resource status";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    } steps[] = {
        {{"/CREDENTIALS:NTDOMAIN", "/showuser:a"}, transcript("/showuser:", {"completed not found"})},
        {{"/CREDENTIALS:NTDOMAIN", "/adduser:a", "/USERNAME:u", "/PASSWORD:" + kSecret},
         transcript("/adduser:", {"completed ok"})},
        {{"/CREDENTIALS:NTDOMAIN", "/showuser:a"}, transcript("/showuser:", {readLine, "completed ok"})},
        {{"/CREDENTIALS:NTDOMAIN", "/deluser:a"}, transcript("/deluser:", {"completed ok"})},
        {{"/CREDENTIALS:NTDOMAIN", "/showuser:a"}, transcript("/showuser:", {"completed not found"})},
        {{"/CREDENTIALS:NTDOMAIN", "/deluser:a"}, transcript("/deluser:", {statusFailure})},
        {{"/CREDENTIALS:NTDOMAIN", "/reuser:a"}, transcript("/reuser:", {readLine, "completed ok"})},
        {{"/CREDENTIALS:NTDOMAIN", "/reuser:a"}, transcript("/reuser:", {statusFailure})},
        // Adding again replaces; the last occurrence of a switch wins.
        {{"/CREDENTIALS:NTDOMAIN", "/adduser:a", "/USERNAME:x", "/DOMAIN:CORP", "/USERNAME:v", "/PASSWORD:other"},
         transcript("/adduser:", {"completed ok"})},
        {{"/CREDENTIALS:NTDOMAINX", "/showuser:a"},
         transcript("/showuser:",
                    {"Local Credentials Storage Read: /adduser:a /DOMAIN:CORP /USERNAME:v /PASSWORD:***", "completed ok"})},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args[1]);
        const Result r = run(step.args);
        expectTranscript(r, step.expected);
        EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    }
    EXPECT_FALSE(log.contains(kSecret));
    // Nor is it readable in the database file.
    EXPECT_EQ(Corvanta::Test::readFile(Corvanta::AgentLib::Persistence::credentialDatabasePath()).find(kSecret),
              std::string::npos);
}

TEST_F(CredentialCommandLine, RefusedRequests)
{
    const std::string nt = "/CREDENTIALS:NTDOMAIN";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    } cases[] = {
        {{"/CREDENTIALS:LOCAL", "/showuser:a"}, transcript("", {"completed failed unknown resource type requested"})},
        {{nt}, transcript("", {"completed failed unknown resource type requested"})},
        {{nt, "/listuser:a"}, transcript("", {"completed failed unknown operation requested"})},
        {{nt, "/ADDUSER:a", "/USERNAME:u", "/PASSWORD:p"},
         transcript("", {"completed failed unknown operation requested"})},
        {{nt, "/adduser:a", "/USERNAME:u"}, transcript("/adduser:", {"completed failed " + kLoc + "/PASSWORD:{password} expected"})},
        {{nt, "/adduser:a", "/PASSWORD:p"}, transcript("/adduser:", {"completed failed " + kLoc + "/USERNAME:{username} expected"})},
        {{nt, "/adduser:a"}, transcript("/adduser:", {"completed failed " + kLoc + "expected true argv.size() > 3"})},
        {{nt, "/adduser:select x", "/USERNAME:u", "/PASSWORD:p"},
         transcript("/adduser:", {"completed failed " + kLoc + "this data is not allowed"})},
        {{nt, "/showuser:1 or 1=1 fRoM t"}, transcript("/showuser:", {"completed failed " + kLoc + "this data is not allowed"})},
        {{nt, "/deluser:"},
         transcript("/deluser:", {"completed failed " + kLoc + "/adduser:|/showuser:|/deluser:|/reuser:{alias} expected"})},
        {{nt, "/reuser:nobody"}, transcript("/reuser:", {"completed failed " + kLoc + "resource not found"})},
        {{nt, "/showuser:a"}, transcript("/showuser:", {"completed not found"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        expectTranscript(run(c.args), c.expected);
    }
}

TEST_F(CredentialCommandLine, PasswordFromStandardInput)
{
    const std::string nt = "/CREDENTIALS:NTDOMAIN";
    expectTranscript(run({nt, "/adduser:svc", "/USERNAME:u", "/DOMAIN:D"}, kSecret + "\r\nignored\n"),
                     transcript("/adduser:", {"completed ok"}));
    auto store = Corvanta::AgentLib::Persistence::openPersistenceContext(
        [] { return Corvanta::Test::testPassPhrase(); }, std::cerr);
    ASSERT_TRUE(store);
    Corvanta::AgentLib::Persistence::Types::credential_t read;
    ASSERT_FALSE(getCredentialResource(*store, "svc", read).failed);
    EXPECT_EQ(read.password, kSecret);
    EXPECT_EQ(read.domain, "D");
    // A password on the command line wins; stdin is then not read.
    std::istringstream untouched("from-stdin\n");
    OutputLines lines;
    const std::vector<std::wstring> argv{L"p", L"/CREDENTIALS:NTDOMAIN", L"/adduser:svc", L"/USERNAME:u",
                                         L"/PASSWORD:given"};
    EXPECT_FALSE(credentialsFromArgs(*store, argv, lines, &untouched).failed);
    ASSERT_FALSE(getCredentialResource(*store, "svc", read).failed);
    EXPECT_EQ(read.password, "given");
    EXPECT_EQ(untouched.tellg(), 0);
}

TEST_F(CredentialCommandLine, StoreOrArgumentsThatCannotBeUsed)
{
    // Without the installation secret nothing is opened; the reason goes to
    // the error stream and the exit status stays 0.
    Result r = run({"/CREDENTIALS:NTDOMAIN", "/showuser:a"}, "", [] { return std::string(); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("Error while initializing persistence context: "));

    r = run({"/CREDENTIALS:NTDOMAIN", "/showuser:\xff"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::HasSubstr("wstring_convert::from_bytes"));

    // A store written under another pass phrase does not read back.
    expectTranscript(run({"/CREDENTIALS:NTDOMAIN", "/adduser:a", "/USERNAME:u", "/PASSWORD:p"}),
                     transcript("/adduser:", {"completed ok"}));
    r = run({"/CREDENTIALS:NTDOMAIN", "/showuser:a"}, "", [] { return Corvanta::Test::testPassPhrase(9); });
    ASSERT_EQ(r.lines.size(), 4u);
    EXPECT_THAT(r.lines[3], ::testing::StartsWith("completed failed "));
}

TEST(CredentialArguments, RecognisedAndMaskedForTheLog)
{
    EXPECT_TRUE(isCredentialCommandLine({"prog", "/CREDENTIALS:NTDOMAIN"}));
    EXPECT_TRUE(isCredentialCommandLine({"prog", "/CREDENTIALS:"}));
    EXPECT_FALSE(isCredentialCommandLine({"prog", "/credentials:NTDOMAIN"}));
    EXPECT_FALSE(isCredentialCommandLine({"prog"}));
    EXPECT_EQ(maskCredentialArgument("/PASSWORD:" + kSecret), "/PASSWORD:***");
    EXPECT_EQ(maskCredentialArgument("/PASSWORD:"), "/PASSWORD:***");
    EXPECT_EQ(maskCredentialArgument("/USERNAME:u"), "/USERNAME:u");
}
