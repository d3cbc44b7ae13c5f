#include "login_fixture.h"

#include "qt-svclib/login/login_support.h"
#include "support/log_capture.h"

#include <QTcpServer>

#include <csignal>
#include <optional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::QtPart::LoginController;
using Corvanta::Test::LogCapture;

namespace {

const QString kGuid = "0123abcd-4567-89ab-cdef-0123456789ab";
const QString kOtherGuid = "fedcba98-7654-3210-fedc-ba9876543210";

// A loopback port with nobody listening: every lookup fails to connect.
int closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const int port = server.serverPort();
    server.close();
    return port;
}

class InstallationTokenTest : public Corvanta::Test::LoginFixture {
protected:
    void SetUp() override
    {
        // Both lookup endpoints unreachable, told apart by their ports.
        settings()->set(SettingsType::Server, "TokenLookupHost", productionHost);
        settings()->set(SettingsType::Server, "TokenLookupTestHost", testHost);
        ::mkdir(root.path("/tmp").c_str(), 0755);
    }

    std::string handOverPath() const { return root.path("/tmp/.~"); }
    void writeHandOver(const std::string& content, int mode = 0600) const
    {
        root.write("/tmp/.~", content, mode);
        ::chmod(handOverPath().c_str(), mode);
    }
    bool handOverExists() const
    {
        struct stat st;
        return ::lstat(handOverPath().c_str(), &st) == 0;
    }

    const QString productionHost = QString("https://127.0.0.1:%1").arg(closedPort());
    const QString testHost = QString("https://127.0.0.1:%1").arg(closedPort());
};

struct TokenCase {
    const char* name;
    QString storedToken;           // server "TokenID"
    std::optional<std::string> handOver; // content of "/tmp/.~"
    QString storedHost;            // server "Host" before
    QString host;                  // server "Host" after
    QString clientUid;             // server "ClientUID" after
    bool lookup;                   // the lookup service was asked (and failed)
    bool qa;                       // a test installation (test endpoint first)
};

class TokenTable : public InstallationTokenTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenTable, TokenGivesHostOrganisationAndPort)
{
    const TokenCase& c = GetParam();
    if (!c.storedToken.isEmpty())
        settings()->set(SettingsType::Server, "TokenID", c.storedToken);
    if (!c.storedHost.isEmpty())
        settings()->set(SettingsType::Server, "Host", c.storedHost);
    if (c.handOver)
        writeHandOver(*c.handOver);
    LogCapture log;

    bool invalid = false;
    LoginController::readInstallationToken(invalid);

    EXPECT_FALSE(invalid);
    EXPECT_EQ(get(SettingsType::Server, "Host"), c.host);
    EXPECT_EQ(get(SettingsType::Server, "ClientUID"), c.clientUid);
    EXPECT_EQ(get(SettingsType::Server, "Port"), "443");
    EXPECT_FALSE(handOverExists()) << "a hand-over file is consumed";
    EXPECT_EQ(log.contains("Quering ServerHost..."), c.lookup) << log.text();
    if (c.lookup) {
        // Unanswered lookups keep the token (and its test marker) for the next start.
        EXPECT_TRUE(has(SettingsType::Server, "TokenID"));
        EXPECT_EQ(has(SettingsType::Server, "QA"), c.qa);
        const QString first = c.qa ? testHost : productionHost;
        EXPECT_TRUE(log.contains(("Quering hostname to " + first + "/ws/global-token-lookup").toStdString()))
            << log.text();
    } else {
        EXPECT_FALSE(has(SettingsType::Server, "TokenID"));
        EXPECT_FALSE(has(SettingsType::Server, "QA"));
    }
    EXPECT_EQ(log.contains("Token Host:"), !c.lookup && c.host != c.storedHost) << log.text();
    EXPECT_FALSE(log.contains(kGuid.toStdString())) << "the organisation id is logged masked only";
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenTable,
    ::testing::Values(
        TokenCase{"HostAndGuid", "srv.example.com_" + kGuid, {}, "", "srv.example.com", kGuid, false, false},
        TokenCase{"HostReplacesStoredHost", "new.example.com_" + kGuid, {}, "old.example.com", "new.example.com",
                  kGuid, false, false},
        TokenCase{"GuidFoundInLaterPart", "srv.example.com_x_" + kGuid, {}, "", "srv.example.com", kGuid, false,
                  false},
        TokenCase{"NoGuidTakesFirstPartCut", "srv.example.com_nothing", {}, "", "srv.example.com",
                  "srv.example.com", false, false},
        TokenCase{"AdjacentSeparatorsCountOnce", "srv.example.com__" + kGuid, {}, "", "srv.example.com", kGuid,
                  false, false},
        TokenCase{"QaAndGuidAsksTestEndpointFirst", "QA_" + kGuid, {}, "", "", kGuid, true, true},
        TokenCase{"QaPrefersSecondPart", "qa_" + kOtherGuid + "_" + kGuid, {}, "", "", kOtherGuid, true, true},
        TokenCase{"GuidAloneUsesStoredHost", kGuid, {}, "srv.example.com", "srv.example.com", kGuid, false, false},
        TokenCase{"GuidAloneWithoutHostAsks", kGuid, {}, "", "", kGuid, true, false},
        TokenCase{"FirstPartWithoutDotIgnoresStoredHost", kGuid + "_extra", {}, "srv.example.com",
                  "srv.example.com", kGuid, true, false},
        TokenCase{"HandOverTokenAlone", "", "srv.example.com_" + kGuid.toStdString(), "", "srv.example.com", kGuid,
                  false, false},
        TokenCase{"HandOverPlusMarksTest", "", kGuid.toStdString() + "+anything", "", "", kGuid, true, true},
        TokenCase{"HandOverBarMarksTest", "", kGuid.toStdString() + "|x", "", "", kGuid, true, true},
        TokenCase{"HandOverHashMarksTest", "", kGuid.toStdString() + "##x", "", "", kGuid, true, true},
        TokenCase{"HandOverTrailingNewline", "", "srv.example.com_" + kGuid.toStdString() + "\n", "",
                  "srv.example.com", kGuid, false, false}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

TEST_F(InstallationTokenTest, NoTokenChangesNothing)
{
    bool invalid = false;
    LoginController::readInstallationToken(invalid);
    EXPECT_FALSE(invalid);
    for (const char* key : {"Port", "ClientUID", "Host", "QA", "TokenID"})
        EXPECT_FALSE(has(SettingsType::Server, key)) << key;
}

TEST_F(InstallationTokenTest, StoredTokenWinsOverHandOverFile)
{
    settings()->set(SettingsType::Server, "TokenID", "srv.example.com_" + kGuid);
    writeHandOver("other.example.com_" + kOtherGuid.toStdString());
    bool invalid = false;
    LoginController::readInstallationToken(invalid);
    EXPECT_EQ(get(SettingsType::Server, "Host"), "srv.example.com");
    EXPECT_TRUE(handOverExists()) << "the file is only read when no token is stored";
}

struct UntrustedCase {
    const char* name;
    int mode;
    bool otherOwner;
    bool symlink;
};

class UntrustedHandOver : public InstallationTokenTest, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedHandOver, IsIgnoredAndLeftInPlace)
{
    const UntrustedCase& c = GetParam();
    if (!c.symlink && ::geteuid() != 0)
        GTEST_SKIP() << "only root can tell a trusted owner from another one here";
    const std::string token = "srv.example.com_" + kGuid.toStdString();
    if (c.symlink) {
        const std::string target = root.write("/elsewhere/token", token, 0600);
        ASSERT_EQ(::symlink(target.c_str(), handOverPath().c_str()), 0);
    } else {
        writeHandOver(token, c.mode);
        if (c.otherOwner)
            ASSERT_EQ(::chown(handOverPath().c_str(), 1000, 1000), 0);
    }
    QString content;
    EXPECT_FALSE(LoginController::readTokenHandOverFile(content));
    bool invalid = false;
    LoginController::readInstallationToken(invalid);
    EXPECT_TRUE(handOverExists());
    EXPECT_FALSE(has(SettingsType::Server, "TokenID"));
    EXPECT_FALSE(has(SettingsType::Server, "Host"));
}

INSTANTIATE_TEST_SUITE_P(HandOver, UntrustedHandOver,
                         ::testing::Values(UntrustedCase{"OwnedByUser", 0600, true, false},
                                           UntrustedCase{"GroupWritable", 0620, false, false},
                                           UntrustedCase{"WorldWritable", 0606, false, false},
                                           UntrustedCase{"SymbolicLink", 0600, false, true}),
                         [](const ::testing::TestParamInfo<UntrustedCase>& info) { return info.param.name; });

TEST_F(InstallationTokenTest, TrustedHandOverIsReadOnceAndDeleted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the trusted owner is root";
    writeHandOver("tok+en", 0644);
    QString content;
    ASSERT_TRUE(LoginController::readTokenHandOverFile(content));
    EXPECT_EQ(content, "tok+en");
    EXPECT_FALSE(handOverExists());
    EXPECT_FALSE(LoginController::readTokenHandOverFile(content));
}

TEST_F(InstallationTokenTest, PickClientUid)
{
    struct Case {
        QStringList parts;
        bool qa;
        QString expected;
    } cases[] = {
        {{kGuid}, false, kGuid},
        {{"qa", kGuid}, true, kGuid},
        {{"host.x", "y", kGuid + "trailing"}, false, kGuid}, // each part cut to 36 before the test
        {{"qa", "notaguid"}, true, "notaguid"},
        {{QString(40, 'a')}, false, QString(36, 'a')},
        {{}, false, ""},
    };
    for (const Case& c : cases) {
        QString clientUid = "previous";
        LoginController::pickClientUid(c.parts, c.qa, clientUid);
        EXPECT_EQ(clientUid, c.expected) << c.parts.join("_").toStdString();
    }
}

TEST_F(InstallationTokenTest, TokenWithoutAnyPartIsInvalidButConsumed)
{
    settings()->set(SettingsType::Server, "TokenID", "___");
    LogCapture log;
    bool invalid = false;
    LoginController::readInstallationToken(invalid);
    EXPECT_FALSE(invalid);
    EXPECT_TRUE(log.contains("Invalid Token ClientUID: zero length"));
    EXPECT_FALSE(has(SettingsType::Server, "TokenID"));
}

TEST_F(InstallationTokenTest, MaskedForms)
{
    EXPECT_EQ(Corvanta::QtPart::maskSecret(kGuid), kGuid.left(8) + QString(28, '*'));
    EXPECT_EQ(Corvanta::QtPart::maskSecret("abcdefghij"), "abcde" + QString(11, '*'));
    EXPECT_EQ(Corvanta::QtPart::maskSecret(""), QString(16, '*'));
}

} // namespace

namespace {

void onTerm(int) { Corvanta::QtPart::requestLoginCancel(); }

TEST_F(InstallationTokenTest, SigtermEndsTheLookupLoopPromptlyAndKeepsTheToken)
{
    Corvanta::Common::ScopedClock realTime(std::make_shared<Corvanta::Common::SystemClock>());
    struct sigaction action {};
    action.sa_handler = onTerm;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGTERM, &action, &previous), 0);
    settings()->set(SettingsType::Server, "TokenID", kGuid);

    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(::getpid(), SIGTERM);
    });
    const auto start = std::chrono::steady_clock::now();
    bool invalid = false;
    LoginController::readInstallationToken(invalid); // the first pause alone is at least 10 s
    const auto elapsed = std::chrono::steady_clock::now() - start;
    killer.join();
    ::sigaction(SIGTERM, &previous, nullptr);

    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_FALSE(invalid);
    EXPECT_EQ(get(SettingsType::Server, "TokenID"), kGuid);
}

} // namespace
