// The remote terminal worker: start calls against a loopback websocket relay,
// with real shells (system sessions) or a terminal factory that records what
// would have run (login sessions, argument checks).

#include "qt-svclib/workers/cli/cli_worker_ng.h"
#include "qt-svclib/workers/cli/pty/shell_process.h"
#include "qt-svclib/workers/cli/pty/unix_pty_process.h"
#include "qt-svclib/workers/cli/terminal_session.h"

#include "base/host_files.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "qt-svclib/workers/wamp/fake_invocation.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <csignal>
#include <set>

namespace {

using Corvanta::Test::spinUntil;
using json = nlohmann::json;

// The relay side: a loopback websocket server that keeps what each peer sent
// and how it closed.
class Relay {
public:
    struct Peer {
        QWebSocket* socket = nullptr;
        QString text;
        bool closed = false;
        int closeCode = -1;
        QString closeReason;
    };

    Relay()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            auto peer = std::make_shared<Peer>();
            peer->socket = server_.nextPendingConnection();
            QObject::connect(peer->socket, &QWebSocket::textMessageReceived,
                             [peer](const QString& message) { peer->text += message; });
            QObject::connect(peer->socket, &QWebSocket::disconnected, [peer] {
                peer->closed = true;
                peer->closeCode = peer->socket->closeCode();
                peer->closeReason = peer->socket->closeReason();
            });
            peers.push_back(peer);
        });
    }
    // The server hands each peer's socket over: it is the relay's to delete
    // (its connections hold the peer).
    ~Relay()
    {
        for (const auto& peer : peers)
            delete peer->socket;
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/relay/1").arg(server_.serverPort()); }

    std::vector<std::shared_ptr<Peer>> peers;

private:
    QWebSocketServer server_{QStringLiteral("relay"), QWebSocketServer::NonSecureMode};
};

// Records each start; runs /bin/cat in place of the program so that nothing
// named by a test (login, a shell) really runs.
struct StartRecord {
    QString program;
    QStringList environment;
    int columns = 0;
    int rows = 0;
};

class RecordingPty : public IPtyProcess {
public:
    explicit RecordingPty(std::vector<StartRecord>* starts) : starts_(starts) {}
    bool start(const QString& program, const QStringList& environment, std::int16_t columns, std::int16_t rows,
               const PtyTargetAccount& account) override
    {
        starts_->push_back({program, environment, columns, rows});
        return real_.start("/bin/cat", {}, columns, rows, account);
    }
    QString lastError() const override { return real_.lastError(); }
    ShellProcess* notifier() override { return real_.notifier(); }
    QByteArray readAll() override { return real_.readAll(); }
    bool write(const QByteArray& bytes) override { return real_.write(bytes); }
    void kill() override { real_.kill(); }
    std::int64_t pid() const override { return real_.pid(); }

private:
    std::vector<StartRecord>* starts_;
    UnixPtyProcess real_;
};

struct Answer {
    json args;
    json kwargs;
};

class CliWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("etc/shells", "# /etc/shells: valid login shells\n/bin/sh\n/bin/bash\n  /usr/bin/bash  \n");
        hostRoot_ = std::make_unique<Corvanta::Common::ScopedHostRoot>(root_.path());
        verbose_ = AgentLogger::instance().verbose();
        AgentLogger::instance().setVerbose(true);
        environment_.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        environment_.insert("PS1", "$ ");
        applySeams();
    }
    void TearDown() override
    {
        worker_.reset();
        AgentLogger::instance().setVerbose(verbose_);
    }

    void applySeams()
    {
        CLIWorkerNG::Seams seams;
        seams.authorize = [this](vemra_wamp_invocation) {
            ++authorizations_;
            return allow_;
        };
        seams.environment = [this] { return environment_; };
        if (recordStarts_)
            seams.makePty = [this] {
                ++ptysMade_;
                return std::unique_ptr<IPtyProcess>(new RecordingPty(&starts_));
            };
        else
            seams.makePty = [this] {
                ++ptysMade_;
                return std::unique_ptr<IPtyProcess>(new UnixPtyProcess());
            };
        if (!executables_.empty())
            seams.isExecutableFile = [this](const QString& path) { return executables_.count(path.toStdString()) > 0; };
        seams.connectTimeoutMs = connectTimeoutMs_;
        worker_->setSeams(seams);
    }

    // One start call; the answer it sent.
    Answer call(const json& kwargs)
    {
        auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
        auto raw = Corvanta::Test::makeInvocation({{"procedure", "node.1.rtc.terminal.start"}}, nullptr, kwargs, wire);
        worker_->startTerminalCall(std::make_shared<Corvanta::WAMP::Invocation>(raw));
        const auto sent = wire->sent();
        if (sent.size() != 1)
            return {json("answered " + std::to_string(sent.size()) + " times"), nullptr};
        return {sent[0][3], sent[0].size() > 4 ? sent[0][4] : json()};
    }
    json systemShell(const json& extra = json::object())
    {
        json kwargs = {{"shell", "/bin/sh"}, {"type", "system"}, {"nodeEndpoint", relay_.url().toStdString()}};
        kwargs.update(extra);
        return kwargs;
    }
    static json ok() { return json::array({"OK"}); }
    static json error() { return json::array({"ERROR"}); }

    Corvanta::Test::ScopedCoreApplication app_;
    Corvanta::Test::TempDir root_;
    std::unique_ptr<Corvanta::Common::ScopedHostRoot> hostRoot_;
    bool verbose_ = false;
    Relay relay_;
    std::unique_ptr<CLIWorkerNG> worker_ = std::make_unique<CLIWorkerNG>(nullptr);
    QProcessEnvironment environment_;
    bool allow_ = true;
    int authorizations_ = 0;
    bool recordStarts_ = false;
    int ptysMade_ = 0;
    std::vector<StartRecord> starts_;
    std::set<std::string> executables_;
    int connectTimeoutMs_ = 30000;
};

TEST_F(CliWorkerTest, StartArgumentsAreCheckedAndDecideWhatRuns)
{
    recordStarts_ = true;
    struct Case {
        const char* name;
        json kwargs;              // over the defaults: a system /bin/sh to the relay
        std::vector<std::string> removed; // default keys left out
        std::set<std::string> executables;
        const char* forcedType;   // VR_CLI_USER_TYPE, nullptr: unset
        const char* errorCode;    // nullptr: the call answers OK
        const char* program;
        int rows;
        int columns;
        const char* logLine;
    };
    const std::set<std::string> all = {"/bin/sh", "/bin/bash", "/usr/bin/login", "/bin/login", "/bin/true"};
    const std::vector<Case> cases = {
        {"no shell", json::object(), {"shell"}, all, nullptr, "ERROR_SHELL_PATH", nullptr, 0, 0,
         "DEFAULT token not detected: \n"},
        {"DEFAULT takes bash", {{"shell", "DEFAULT"}}, {}, all, nullptr, nullptr, "/bin/bash", 30, 100,
         "Default shellPath detected"},
        {"DEFAULT without bash takes sh", {{"shell", "DEFAULT"}}, {}, {"/bin/sh"}, nullptr, nullptr, "/bin/sh", 30, 100,
         nullptr},
        {"DEFAULT with neither", {{"shell", "DEFAULT"}}, {}, {"/usr/bin/login"}, nullptr, "ERROR_SHELL_PATH", nullptr,
         0, 0, "Given shell doesn't exists or broken"},
        {"shell missing", {{"shell", "/bin/nosuch"}}, {}, all, nullptr, "ERROR_SHELL_PATH", nullptr, 0, 0,
         "Given shell doesn't exists or broken (it is not file, is symlink or not executable): /bin/nosuch"},
        {"shell not in /etc/shells", {{"shell", "/bin/true"}}, {}, all, nullptr, "ERROR_SHELL_PATH", nullptr, 0, 0,
         "Given shell is not listed in /etc/shells: /bin/true"},
        {"listed with blanks around it", {{"shell", "/usr/bin/bash"}}, {}, {"/usr/bin/bash"}, nullptr, nullptr,
         "/usr/bin/bash", 30, 100, nullptr},
        {"sizes as text with blanks", {{"ptyHeight", " 40 "}, {"ptyWidth", "120"}}, {}, all, nullptr, nullptr,
         "/bin/sh", 40, 120, nullptr},
        {"sizes not numbers", {{"ptyHeight", "abc"}, {"ptyWidth", "12x"}}, {}, all, nullptr, nullptr, "/bin/sh", 30,
         100, nullptr},
        {"sizes out of range", {{"ptyHeight", "0"}, {"ptyWidth", "1001"}}, {}, all, nullptr, nullptr, "/bin/sh", 30,
         100, nullptr},
        {"sizes at the bounds", {{"ptyHeight", "1"}, {"ptyWidth", "1000"}}, {}, all, nullptr, nullptr, "/bin/sh", 1,
         1000, nullptr},
        {"user session runs login", {{"type", "user"}}, {}, all, nullptr, nullptr, "/usr/bin/login", 30, 100,
         nullptr},
        {"no type is a user session", json::object(), {"type"}, all, nullptr, nullptr, "/usr/bin/login", 30, 100,
         nullptr},
        {"login in /bin only", {{"type", "user"}}, {}, {"/bin/sh", "/bin/login"}, nullptr, nullptr, "/bin/login", 30,
         100, nullptr},
        {"no login program", {{"type", "user"}}, {}, {"/bin/sh"}, nullptr, "ERROR_SHELL_PATH", nullptr, 0, 0,
         "login shell doesn't exist or broken (it is not a file, or not an executable): /bin/login"},
        {"user session still needs its shell", {{"type", "user"}, {"shell", "/bin/nosuch"}}, {}, all, nullptr,
         "ERROR_SHELL_PATH", nullptr, 0, 0, "Given shell doesn't exists"},
        {"VR_CLI_USER_TYPE system wins", {{"type", "user"}}, {}, all, "system", nullptr, "/bin/sh", 30, 100, nullptr},
        {"blank VR_CLI_USER_TYPE is ignored", {{"type", "system"}}, {}, all, "   ", nullptr, "/bin/sh", 30, 100,
         nullptr},
        {"VR_CLI_USER_TYPE is taken as it stands", {{"type", "system"}}, {}, all, " system", nullptr,
         "/usr/bin/login", 30, 100, nullptr},
        {"no endpoint", json::object(), {"nodeEndpoint"}, all, nullptr, "ERROR_UNKNOWN", nullptr, 0, 0,
         "Node endpoint URI is empty or broken: "},
        {"ws to another machine", {{"nodeEndpoint", "ws://192.0.2.10:9/relay"}}, {}, all, nullptr, "ERROR_UNKNOWN",
         nullptr, 0, 0, "Node endpoint URI must be wss (ws only to this machine): ws://192.0.2.10:9/relay"},
        {"not a websocket", {{"nodeEndpoint", "https://127.0.0.1:9/relay"}}, {}, all, nullptr, "ERROR_UNKNOWN",
         nullptr, 0, 0, "Node endpoint URI must be wss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        executables_ = c.executables;
        environment_.remove("VR_CLI_USER_TYPE");
        if (c.forcedType)
            environment_.insert("VR_CLI_USER_TYPE", c.forcedType);
        applySeams();
        starts_.clear();
        const std::size_t peersBefore = relay_.peers.size();
        json kwargs = systemShell(c.kwargs);
        for (const std::string& key : c.removed)
            kwargs.erase(key);
        Corvanta::Test::LogCapture log;

        const Answer answer = call(kwargs);
        if (c.errorCode) {
            EXPECT_EQ(answer.args, error());
            EXPECT_EQ(answer.kwargs, json({{"error", c.errorCode}}));
            EXPECT_TRUE(starts_.empty());
            EXPECT_EQ(relay_.peers.size(), peersBefore) << "no connection for a refused start";
            EXPECT_TRUE(log.contains("CLI Error: ")) << log.text();
        } else {
            EXPECT_EQ(answer.args, ok()) << answer.kwargs.dump();
            ASSERT_EQ(starts_.size(), 1u);
            EXPECT_EQ(starts_[0].program.toStdString(), c.program);
            EXPECT_EQ(starts_[0].rows, c.rows);
            EXPECT_EQ(starts_[0].columns, c.columns);
        }
        if (c.logLine)
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        worker_->stop();
        EXPECT_EQ(worker_->sessionCount(), 0);
    }
}

TEST_F(CliWorkerTest, ArgumentsOfTheWrongTypeRaiseAndStartNothing)
{
    recordStarts_ = true;
    applySeams();
    const std::vector<json> cases = {
        systemShell({{"ptyHeight", 40}}),
        systemShell({{"shell", 7}}),
        systemShell({{"debug", "yes"}}),
        systemShell({{"autorun", "ls"}}),
        systemShell({{"autorun", json::array({"ls", 3})}}),
    };
    for (const json& kwargs : cases) {
        auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
        auto raw = Corvanta::Test::makeInvocation(json::object(), nullptr, kwargs, wire);
        EXPECT_THROW(worker_->startTerminalCall(std::make_shared<Corvanta::WAMP::Invocation>(raw)),
                     msgpack::type_error)
            << kwargs.dump();
        EXPECT_TRUE(wire->sent().empty()) << "the WAMP worker answers the runtime error";
    }
    // Keyword arguments that are no map.
    auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
    auto raw = Corvanta::Test::makeInvocation(json::object(), nullptr, json::array({"x"}), wire);
    EXPECT_THROW(worker_->startTerminalCall(std::make_shared<Corvanta::WAMP::Invocation>(raw)), msgpack::type_error);
    EXPECT_TRUE(starts_.empty());
    EXPECT_TRUE(relay_.peers.empty());
    EXPECT_EQ(worker_->sessionCount(), 0);
}

TEST_F(CliWorkerTest, ARefusedCallStartsNothingAndTakesNoId)
{
    allow_ = false;
    const std::int32_t idBefore = CLIWorkerNG::lastSessionId();
    Corvanta::Test::LogCapture log;
    const Answer answer = call(systemShell());
    EXPECT_EQ(answer.args, error());
    EXPECT_TRUE(answer.kwargs.is_null()) << answer.kwargs.dump();
    EXPECT_EQ(authorizations_, 1);
    EXPECT_EQ(ptysMade_, 0);
    EXPECT_TRUE(relay_.peers.empty());
    EXPECT_EQ(CLIWorkerNG::lastSessionId(), idBefore);
    EXPECT_TRUE(log.contains("CLI Error: Check invocation authorization failed")) << log.text();
}

TEST_F(CliWorkerTest, AnUnreachableEndpointFailsWithinTheLimit)
{
    // A closed port refuses at once; a listener that never answers the
    // handshake runs into the limit.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));

    connectTimeoutMs_ = 400;
    applySeams();
    for (const quint16 port : {closedPort, silent.serverPort()}) {
        Corvanta::Test::LogCapture log;
        QElapsedTimer timer;
        timer.start();
        const Answer answer =
            call(systemShell({{"nodeEndpoint", QStringLiteral("ws://127.0.0.1:%1/r").arg(port).toStdString()}}));
        EXPECT_LT(timer.elapsed(), 3000) << port;
        EXPECT_EQ(answer.args, error());
        EXPECT_EQ(answer.kwargs, json({{"error", "ERROR_UNKNOWN"}}));
        EXPECT_TRUE(log.contains("CLI Error: Invalid connection")) << log.text();
        EXPECT_EQ(ptysMade_, 0);
    }
}

TEST_F(CliWorkerTest, OutputInputAndTheShellsEndTravelOverTheRelay)
{
    Corvanta::Test::LogCapture log;
    const Answer answer = call(systemShell({{"ptyHeight", "40"},
                                            {"ptyWidth", "120"},
                                            {"autorun", json::array({"stty size", "echo tw-$((6*7))"})}}));
    ASSERT_EQ(answer.args, ok()) << answer.kwargs.dump() << log.text();
    ASSERT_EQ(relay_.peers.size(), 1u);
    auto peer = relay_.peers[0];
    EXPECT_TRUE(spinUntil([&] { return peer->text.contains("40 120") && peer->text.contains("tw-42"); }, 5000))
        << peer->text.toStdString();

    // A character split across two reads arrives whole; text after a zero
    // byte in a read is dropped.
    peer->socket->sendTextMessage("printf '\\342\\202'; sleep 0.3; printf '\\254|\\n'\n");
    EXPECT_TRUE(spinUntil([&] { return peer->text.contains(QString::fromUtf8("\xe2\x82\xac|")); }, 5000))
        << peer->text.toStdString();
    EXPECT_FALSE(peer->text.contains(QChar(0xFFFD))) << peer->text.toStdString();
    // The rest of that read is gone too, so the next line comes after a pause.
    peer->socket->sendTextMessage("printf 'be''fore\\000af''ter\\n'; sleep 0.3; echo done-$((1+1))\n");
    EXPECT_TRUE(spinUntil([&] { return peer->text.contains("done-2"); }, 5000)) << peer->text.toStdString();
    EXPECT_TRUE(peer->text.contains("before"));
    EXPECT_FALSE(peer->text.contains("after")) << peer->text.toStdString();

    const std::int32_t id = CLIWorkerNG::lastSessionId();
    peer->socket->sendTextMessage("exit\n");
    ASSERT_TRUE(spinUntil([&] { return peer->closed; }, 5000));
    EXPECT_EQ(peer->closeCode, 1000);
    EXPECT_EQ(peer->closeReason, "Terminal application closed");
    EXPECT_EQ(worker_->sessionCount(), 0);
    EXPECT_TRUE(log.contains("CLI Info: Destroy terminal session " + std::to_string(id) +
                             ", because of: Terminal application closed"))
        << log.text();
}

TEST_F(CliWorkerTest, TheRelayClosingKillsTheShell)
{
    ASSERT_EQ(call(systemShell({{"autorun", json::array({"echo \"pid=$$\""})}})).args, ok());
    auto peer = relay_.peers.at(0);
    QRegularExpression pidLine("pid=(\\d+)\r");
    ASSERT_TRUE(spinUntil([&] { return pidLine.match(peer->text).hasMatch(); }, 5000)) << peer->text.toStdString();
    const pid_t shell = pidLine.match(peer->text).captured(1).toInt();
    ASSERT_EQ(::kill(shell, 0), 0);

    Corvanta::Test::LogCapture log;
    peer->socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    ASSERT_TRUE(spinUntil([&] { return worker_->sessionCount() == 0; }, 5000));
    EXPECT_NE(::kill(shell, 0), 0) << "the shell is gone and reaped";
    EXPECT_TRUE(log.contains("because of: Connection to server closed")) << log.text();
}

TEST_F(CliWorkerTest, ARelayMessageOverTheInputLimitEndsTheSessionWithALogLine)
{
    ASSERT_EQ(call(systemShell({{"autorun", json::array({"echo \"pid=$$\""})}})).args, ok());
    auto peer = relay_.peers.at(0);
    QRegularExpression pidLine("pid=(\\d+)\r");
    ASSERT_TRUE(spinUntil([&] { return pidLine.match(peer->text).hasMatch(); }, 5000)) << peer->text.toStdString();
    const pid_t shell = pidLine.match(peer->text).captured(1).toInt();

    Corvanta::Test::LogCapture log;
    peer->socket->sendTextMessage(QString(static_cast<int>(ShellProcess::kInputLimit) + 1, QLatin1Char('x')));
    ASSERT_TRUE(spinUntil([&] { return worker_->sessionCount() == 0; }, 10000)) << log.text();
    EXPECT_TRUE(log.contains("the relay sent a message over")) << log.text();
    EXPECT_NE(::kill(shell, 0), 0) << "the shell is gone";
}

TEST_F(CliWorkerTest, SessionsEndApartAndIdsCountAcrossFailures)
{
    const std::int32_t first = CLIWorkerNG::lastSessionId();
    ASSERT_EQ(call(systemShell()).args, ok());
    EXPECT_EQ(call(systemShell({{"shell", "/bin/nosuch"}})).args, error());
    ASSERT_EQ(call(systemShell()).args, ok());
    EXPECT_EQ(CLIWorkerNG::lastSessionId(), first + 3);
    ASSERT_EQ(worker_->sessionCount(), 2);
    ASSERT_EQ(relay_.peers.size(), 2u);

    Corvanta::Test::LogCapture log;
    relay_.peers[0]->socket->sendTextMessage("exit\n");
    ASSERT_TRUE(spinUntil([&] { return relay_.peers[0]->closed; }, 5000));
    EXPECT_EQ(worker_->sessionCount(), 1);
    EXPECT_TRUE(log.contains("CLI Info: Destroy terminal session " + std::to_string(first + 1) + ", because of"))
        << log.text();
    EXPECT_FALSE(log.contains("Destroy terminal session " + std::to_string(first + 3)));

    // The other session still answers.
    relay_.peers[1]->socket->sendTextMessage("echo still-$((40+2))\n");
    EXPECT_TRUE(spinUntil([&] { return relay_.peers[1]->text.contains("still-42"); }, 5000));
    EXPECT_FALSE(relay_.peers[1]->closed);

    // Stopping the worker ends the rest.
    worker_->stop();
    EXPECT_EQ(worker_->sessionCount(), 0);
    EXPECT_TRUE(spinUntil([&] { return relay_.peers[1]->closed; }, 5000));
    EXPECT_EQ(relay_.peers[1]->closeCode, 1000);
}

TEST_F(CliWorkerTest, TheShellGetsTheAgentsEnvironmentWithoutItsPrivateVariables)
{
    recordStarts_ = true;
    applySeams();
    environment_.insert("DAEMON_RUN", "1");
    environment_.insert("RUNFROMINSTALLER", "1");
    environment_.insert("GENERIC_UNINSTALLER", "1");
    environment_.insert("http_proxy", "http://user:secret@proxy.example:3128");
    environment_.insert("HTTPS_PROXY", "proxy.example:3128");
    environment_.insert("all_proxy", "socks5://bob@proxy.example:1080");
    environment_.insert("TERM", "dumb");
    environment_.insert("LANG", "C.UTF-8");

    struct Case {
        const char* type;
        std::set<QString> present;
        std::set<QString> absent;
    };
    const std::vector<Case> cases = {
        {"system",
         {"TERM=xterm-256color", "LANG=C.UTF-8", "HTTPS_PROXY=proxy.example:3128", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
         {"DAEMON_RUN=1", "RUNFROMINSTALLER=1", "GENERIC_UNINSTALLER=1", "TERM=dumb",
          "http_proxy=http://user:secret@proxy.example:3128", "all_proxy=socks5://bob@proxy.example:1080", "USER=",
          "LOGNAME="}},
        {"user", {"TERM=xterm-256color", "USER=", "LOGNAME="}, {"DAEMON_RUN=1"}},
    };
    for (const Case& c : cases) {
        starts_.clear();
        ASSERT_EQ(call(systemShell({{"type", c.type}})).args, ok()) << c.type;
        ASSERT_EQ(starts_.size(), 1u);
        const QStringList& env = starts_[0].environment;
        for (const QString& entry : c.present)
            EXPECT_TRUE(env.contains(entry)) << c.type << " " << entry.toStdString();
        for (const QString& entry : c.absent)
            EXPECT_FALSE(env.contains(entry)) << c.type << " " << entry.toStdString();
        worker_->stop();
    }
}

TEST(TerminalOutputDecoding, ChunksAreCutAtZeroAndDecodedWithState)
{
    CLIWorkerNG::Seams seams;
    struct Step {
        QByteArray chunk;
        QString text;
    };
    const std::vector<std::vector<Step>> cases = {
        {{"plain", "plain"}},
        {{"\xe2\x82", ""}, {"\xac!", QString::fromUtf8("\xe2\x82\xac!")}},
        {{"ab\0cd", "ab"}, {"ef", "ef"}},
        {{QByteArray("ab\0cd", 5), "ab"}, {"ef", "ef"}},
        {{"\xff", QString(QChar(0xFFFD))}},
        {{"\xef\xbb\xbfx", QString(QChar(0xFEFF)) + "x"}}, // a byte-order mark is output too
    };
    for (const auto& steps : cases) {
        CLIWorkerNG::TerminalSession session(seams);
        for (const Step& step : steps)
            EXPECT_EQ(session.decodeOutput(step.chunk), step.text) << step.chunk.toHex().toStdString();
    }
}

} // namespace
