#include "login_fixture.h"

#include "logging/vr_logger.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>

using Corvanta::QtPart::LoginController;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::LogCapture;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedFakeCommands;

namespace {

class LoginExecTest : public Corvanta::Test::LoginFixture {
protected:
    static AgentAuthRequest request(int port)
    {
        AgentAuthRequest r;
        r.host = "https://127.0.0.1";
        r.port = port;
        r.clientUid = "0123abcd-4567-89ab-cdef-0123456789ab";
        r.version = "4.2.0";
        r.sleepMSecsBeforeRetryRequest = 60000;
        r.sleepMSecsBeforeExit = 240000;
        r.maxLoginRetryCount = 2;
        r.suspendIterationCount = 5;
        r.suspendIterationSeconds = 3600;
        return r;
    }

    static int closedPort()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        const int port = server.serverPort();
        server.close();
        return port;
    }
};

TEST_F(LoginExecTest, NoAttemptsLeftWaitsAndFails)
{
    AgentAuthRequest r = request(closedPort());
    r.maxLoginRetryCount = 0;
    LogCapture log;
    const AgentAuthResult result = LoginController().exec(r);
    EXPECT_FALSE(result.resultSuccess);
    EXPECT_TRUE(result.resultErrorString.isEmpty());
    EXPECT_FALSE(log.contains("Using host to login"));
    EXPECT_EQ(waits(), std::vector<long long>{240000});
}

TEST_F(LoginExecTest, UnusableParametersStopTheDaemonWithoutARequest)
{
    struct Case {
        QString host;
        int port;
        QString clientUid;
    } cases[] = {{"https://", 443, "c"}, {"https://srv", 0, "c"}, {"https://srv", 443, ""}};
    for (const Case& c : cases) {
        AgentAuthRequest r = request(c.port);
        r.host = c.host;
        r.clientUid = c.clientUid;
        const AgentAuthResult result = LoginController().exec(r);
        EXPECT_TRUE(result.handleStopDaemon);
        EXPECT_TRUE(result.resultSuccess);
    }
    EXPECT_TRUE(waits().empty());
}

TEST_F(LoginExecTest, NoMachineIdStopsTheProcess)
{
    CommonUtils::setMachineIdProvider([] { return std::string(); });
    const AgentAuthResult result = LoginController().exec(request(closedPort()));
    EXPECT_TRUE(result.handleStopProcess);
    EXPECT_TRUE(result.resultSuccess);
    EXPECT_EQ(result.registrationKind, "NEW_REGISTRATION_NEW_NODEID");
}

TEST_F(LoginExecTest, UnreachableServerRetriesThenWaitsBeforeExit)
{
    const int port = closedPort();
    QtMessageCapture qt;
    const AgentAuthResult result = LoginController().exec(request(port));
    EXPECT_FALSE(result.resultSuccess);
    EXPECT_EQ(result.resultErrorString,
              "The agent failed to perform a startup request after multiple attempts. Request URL: "
              "https://127.0.0.1. Request: HTTP Code: 0");
    EXPECT_EQ(waits(), (std::vector<long long>{60000, 60000, 240000}));
    EXPECT_EQ(qt.count("Wait for next retry iteration..."), 2);
    EXPECT_TRUE(qt.contains("Wait one hour before exit because agent unable to authenticate on server..."));
}

TEST_F(LoginExecTest, StopRequestEndsTheLoginWithoutTheExitWait)
{
    Corvanta::QtPart::requestLoginCancel();
    LogCapture log;
    const AgentAuthResult result = LoginController().exec(request(closedPort()));
    EXPECT_FALSE(result.resultSuccess);
    EXPECT_TRUE(waits().empty());
    EXPECT_FALSE(log.contains("Using host to login"));
}

TEST_F(LoginExecTest, StaleRegistrationFileIsRemoved)
{
    LogCapture log;
    const QString dir = QFileInfo(QString::fromStdString(AgentLogger::instance().currentLogFile())).absolutePath();
    ASSERT_FALSE(dir.isEmpty());
    const QString file = dir + "/registration-info.txt";
    Corvanta::Test::writeFile(file.toStdString(), "old");
    AgentAuthRequest r = request(1);
    r.maxLoginRetryCount = 0;
    LoginController().exec(r);
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(log.contains("Deleted file: " + file.toStdString()));

    QDir().mkpath(file);
    LoginController().exec(r);
    EXPECT_TRUE(log.contains("Path exists but is not a regular file: " + file.toStdString()));
    QDir().rmdir(file);
}

} // namespace
