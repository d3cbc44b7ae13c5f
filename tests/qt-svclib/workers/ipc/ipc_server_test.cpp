// The tray socket with real connections: keys and re-keying, addressing,
// displaced connections, dropping clients, framing faults, and the peer
// checks of claimed users (a client forked under another uid).

#include "ipc_test_support.h"

#include "agent-common/settings/settings.h"

#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Corvanta::Test;
namespace TrayFrame = Corvanta::Common::TrayFrame;

namespace {

QJsonObject msg(const QString& command, const QString& user = QString())
{
    QJsonObject o{{"command", command}};
    if (!user.isNull())
        o.insert("user", user);
    return o;
}

// The remember-flag question is answered by every agent: a cheap probe of
// whether a message was processed and where its answer went.
QJsonObject probe(const QString& user = QString())
{
    return msg("vrbar_get_disable_rememeber_flag", user);
}

IPCWorker::Options accounts()
{
    IPCWorker::Options o;
    o.accountUid = [](const QString& name) -> std::optional<uid_t> {
        if (name == "nobody")
            return 65534;
        if (name == "alice")
            return 1001;
        return std::nullopt;
    };
    o.accountName = [](uid_t uid) -> std::optional<QString> {
        if (uid == 65534)
            return QStringLiteral("nobody");
        if (uid == 1001)
            return QStringLiteral("alice");
        return std::nullopt;
    };
    o.ownUid = 0;
    return o;
}

class TraySocket : public ::testing::Test {
protected:
    ScopedCoreApplication app;
};

TEST_F(TraySocket, ConnectionsStartUnderAnAddressKeyAndTakeTheUserTheyName)
{
    WorkerFixture f(accounts());
    f.listen();
    ASSERT_TRUE(f.worker->isListening());
    auto a = f.client();
    ASSERT_TRUE(f.waitForKeys(f.worker->clientKeys()));
    ASSERT_EQ(f.worker->clientKeys().size(), 1);
    EXPECT_TRUE(QRegularExpression("^0x[0-9a-f]{16}__\\d+$").match(f.worker->clientKeys().first()).hasMatch())
        << f.worker->clientKeys().first().toStdString();

    a->send(msg("dialog_response", "alice"));
    ASSERT_TRUE(f.waitForKeys({"alice"}));
    EXPECT_TRUE(f.worker->sendMessageToClient("to alice", "alice"));
    ASSERT_TRUE(a->waitForCount(1));
    EXPECT_EQ(a->received()[0], "to alice");
    EXPECT_FALSE(f.worker->sendMessageToClient("to bob", "bob")) << "no such client";
}

TEST_F(TraySocket, ALaterConnectionOfTheSameUserDisplacesTheEarlierOneAndSurvivesItsEnd)
{
    WorkerFixture f(accounts());
    f.listen();
    auto first = f.client();
    first->send(msg("dialog_response", "alice"));
    ASSERT_TRUE(f.waitForKeys({"alice"}));
    auto second = f.client();
    second->send(msg("dialog_response", "alice"));
    ASSERT_TRUE(spinUntil(
        [&] {
            f.worker->sendMessageToClient("ping", "alice");
            processEventsFor(20);
            return !second->received().empty();
        },
        3000));
    const std::size_t firstGot = first->received().size();

    // The displaced connection's next frame is refused and it is dropped...
    first->send(probe());
    ASSERT_TRUE(first->waitForDisconnect());
    processEventsFor(50);
    // ...without taking the entry of the connection that replaced it.
    EXPECT_EQ(f.worker->clientKeys(), QStringList{"alice"});
    const std::size_t before = second->received().size();
    EXPECT_TRUE(f.worker->sendMessageToClient("still there", "alice"));
    ASSERT_TRUE(second->waitForCount(before + 1));
    EXPECT_EQ(second->received().back(), "still there");
    EXPECT_EQ(first->received().size(), firstGot);
}

TEST_F(TraySocket, StarSkipsTheUpdaterLinkEmptyReachesEveryoneAKeyOnlyItsClient)
{
    WorkerFixture f(accounts());
    f.listen();
    auto patcher = f.client();
    patcher->send(msg("hello", IPCWorker::PatcherKey));
    ASSERT_TRUE(f.waitForKeys({IPCWorker::PatcherKey}));
    EXPECT_EQ(f.worker->isPatcherConnected(), 1u);
    EXPECT_FALSE(f.worker->isVrBarConnected()) << "the updater link is no tray";
    auto tray = f.client();
    tray->send(msg("dialog_response", "alice"));
    ASSERT_TRUE(f.waitForKeys({IPCWorker::PatcherKey, "alice"}));
    EXPECT_TRUE(f.worker->isVrBarConnected());

    struct Case {
        QString user;
        bool toPatcher, toTray;
    } cases[] = {{"*", false, true}, {"", true, true}, {"alice", false, true}, {IPCWorker::PatcherKey, true, false}};
    for (const Case& c : cases) {
        const std::size_t p = patcher->received().size(), t = tray->received().size();
        const QString text = "for [" + c.user + "]";
        EXPECT_TRUE(f.worker->sendMessageToClient(text, c.user));
        processEventsFor(100);
        EXPECT_EQ(patcher->received().size(), p + (c.toPatcher ? 1 : 0)) << c.user.toStdString();
        EXPECT_EQ(tray->received().size(), t + (c.toTray ? 1 : 0)) << c.user.toStdString();
    }
}

TEST_F(TraySocket, DisconnectAllClientsDropsTraysAndTheUpdaterLinkAndSignalsUnlessAbortOnly)
{
    for (bool abortOnly : {false, true}) {
        WorkerFixture f(accounts());
        f.listen();
        auto patcher = f.client();
        patcher->send(msg("hello", IPCWorker::PatcherKey));
        ASSERT_TRUE(f.waitForKeys({IPCWorker::PatcherKey}));

        // Only the updater link: nobody is dropped, the signal still comes.
        f.worker->disconnectAllClients(abortOnly);
        EXPECT_EQ(f.allDisconnected, 1);
        EXPECT_EQ(f.worker->clientKeys(), QStringList{IPCWorker::PatcherKey});

        auto tray = f.client();
        tray->send(msg("dialog_response", "alice"));
        ASSERT_TRUE(f.waitForKeys({IPCWorker::PatcherKey, "alice"}));
        f.worker->disconnectAllClients(abortOnly);
        EXPECT_TRUE(f.worker->clientKeys().isEmpty());
        EXPECT_EQ(f.allDisconnected, abortOnly ? 1 : 2) << "abort-only " << abortOnly;
        EXPECT_TRUE(tray->waitForDisconnect());
        EXPECT_TRUE(patcher->waitForDisconnect());
    }
}

TEST_F(TraySocket, BrokenFramesDropOnlyTheirConnection)
{
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const QByteArray odd = QByteArray::fromHex("00000003") + QByteArray(3, 'a');
    const QByteArray nullText = QByteArray::fromHex("FFFFFFFF");
    const Case cases[] = {{"odd length", odd},
                          {"null text", nullText},
                          {"not JSON", TrayFrame::encode("not json")},
                          {"a JSON array", TrayFrame::encode("[1,2]")}};
    for (const Case& c : cases) {
        WorkerFixture f(accounts());
        f.listen();
        auto good = f.client();
        good->send(msg("dialog_response", "alice"));
        ASSERT_TRUE(f.waitForKeys({"alice"}));
        auto bad = f.client();
        bad->sendRaw(c.bytes);
        EXPECT_TRUE(bad->waitForDisconnect()) << c.name;
        EXPECT_TRUE(spinUntil([&] { return f.worker->clientKeys() == QStringList{"alice"}; }, 2000)) << c.name;
        good->send(probe());
        EXPECT_TRUE(good->waitForCount(1)) << c.name << ": the other client is still served";
    }
}

TEST_F(TraySocket, EveryCompleteFrameIsHandledAndSplitFramesWaitForTheirEnd)
{
    WorkerFixture f(accounts());
    f.listen();
    auto c = f.client();
    const QByteArray one = TrayFrame::encode(QJsonDocument(probe("alice")).toJson(QJsonDocument::Compact));
    c->sendRaw(one + one);
    ASSERT_TRUE(c->waitForCount(2)) << "two frames in one write, two answers";

    c->sendRaw(one.left(3));
    processEventsFor(50);
    c->sendRaw(one.mid(3, 7));
    processEventsFor(50);
    EXPECT_EQ(c->received().size(), 2u) << "nothing until the frame is whole";
    c->sendRaw(one.mid(10));
    ASSERT_TRUE(c->waitForCount(3));
    EXPECT_EQ(parseMessage(c->received()[2]).value("type").toString(), "vrbar_disable_rememeber_flag");
}

TEST_F(TraySocket, AnswersToAMessageWithoutUserGoToItsSenderOnly)
{
    WorkerFixture f(accounts());
    f.listen();
    auto other = f.client();
    other->send(msg("dialog_response", "alice"));
    ASSERT_TRUE(f.waitForKeys({"alice"}));
    auto asker = f.client();
    asker->send(probe());
    ASSERT_TRUE(asker->waitForCount(1));
    processEventsFor(100);
    EXPECT_TRUE(other->received().empty());
    EXPECT_EQ(parseMessage(asker->received()[0]),
              (QJsonObject{{"type", "vrbar_disable_rememeber_flag"}, {"disable_remember_data", false}}));
}

TEST_F(TraySocket, ConnectionsBeyondTheLimitAreRefused)
{
    IPCWorker::Options o = accounts();
    o.limits.maxConnections = 2;
    WorkerFixture f(o);
    f.listen();
    auto a = f.client();
    auto b = f.client();
    ASSERT_TRUE(spinUntil([&] { return f.worker->clientKeys().size() == 2; }, 2000));
    TrayClient third(f.worker->socketName());
    EXPECT_TRUE(third.waitForDisconnect());
    EXPECT_EQ(f.worker->clientKeys().size(), 2);
    // A freed place is taken again.
    a->close();
    ASSERT_TRUE(spinUntil([&] { return f.worker->clientKeys().size() == 1; }, 2000));
    auto d = f.client();
    d->send(probe());
    EXPECT_TRUE(d->waitForCount(1));
}

TEST_F(TraySocket, OneUserGetsAFixedNumberOfConnectionsWithoutLockingOthersOut)
{
    IPCWorker::Options o = accounts();
    o.limits.maxConnectionsPerUid = 2;
    // The first three connections are alice's, the rest bob's.
    auto accepted = std::make_shared<int>(0);
    o.peerUid = [accepted](int) { return std::optional<uid_t>(++*accepted <= 3 ? 1001u : 1002u); };
    WorkerFixture f(o);
    f.listen();
    auto a1 = f.client();
    auto a2 = f.client();
    ASSERT_TRUE(spinUntil([&] { return f.worker->clientKeys().size() == 2; }, 2000));
    TrayClient a3(f.worker->socketName());
    EXPECT_TRUE(a3.waitForDisconnect());
    auto b1 = f.client();
    b1->send(probe());
    EXPECT_TRUE(b1->waitForCount(1)) << "another user still gets in";
    EXPECT_EQ(f.worker->clientKeys().size(), 3);
}

bool isRefusal(const QString& text)
{
    return text.startsWith("\"command\":") && parseMessage(text).value("type").toString() == "messagebox_err";
}

bool isProbeAnswer(const QString& text)
{
    return parseMessage(text).value("type").toString() == "vrbar_disable_rememeber_flag";
}

TEST_F(TraySocket, FramesBeyondTheBoundsAreRefusedAndTheConnectionStaysUsable)
{
    IPCWorker::Options o = accounts();
    o.limits.maxBytesPerConnection = 64 * 1024;
    o.limits.allowancePerConnection = 4 * 1024;
    o.limits.sharedBytes = 120 * 1024;
    const QByteArray probeFrame = TrayFrame::encode(QJsonDocument(probe()).toJson(QJsonDocument::Compact));

    // A frame announcing more than a connection may hold: refused at its
    // header, its bytes passed over as they come, however they are split, and
    // the frame after it answered.
    const QByteArray oversized = QByteArray::fromHex("00100000") + QByteArray(0x100000, 'x');
    const struct {
        const char* what;
        QList<int> cuts; // where the writes end
    } arrivals[] = {
        {"in one write with the next frame", {}},
        {"the header alone first", {4}},
        {"in many pieces", {2, 4, 1000, 70000, 500000, 1000000}},
    };
    for (const auto& a : arrivals) {
        WorkerFixture f(o);
        f.listen();
        QtMessageCapture qt;
        auto c = f.client();
        const QByteArray all = oversized + probeFrame;
        int at = 0;
        for (int cut : a.cuts) {
            c->sendRaw(all.mid(at, cut - at));
            at = cut;
            processEventsFor(10);
        }
        c->sendRaw(all.mid(at));
        ASSERT_TRUE(c->waitForCount(2, 5000)) << a.what << "\n" << qt.text();
        EXPECT_TRUE(isRefusal(c->received()[0])) << a.what << ": " << c->received()[0].toStdString();
        EXPECT_TRUE(isProbeAnswer(c->received()[1])) << a.what;
        EXPECT_TRUE(c->connected()) << a.what;
        EXPECT_TRUE(qt.contains("Refusing a frame of 1048576 bytes")) << a.what << qt.text();
    }

    WorkerFixture f(o);
    f.listen();
    QtMessageCapture qt;
    // Partial frames just under the connection's cap: the third does not fit
    // the shared bytes left; it is refused, what it sent is let go, and the
    // connection is answered again once that frame has passed.
    const int length = 0xFFF0;
    const QByteArray partial = QByteArray::fromHex("0000FFF0") + QByteArray(60 * 1024, 'p');
    std::vector<std::unique_ptr<TrayClient>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<TrayClient>(f.worker->socketName()));
        holders.back()->sendRaw(partial);
        processEventsFor(50);
    }
    ASSERT_TRUE(holders[2]->waitForCount(1)) << qt.text();
    EXPECT_TRUE(isRefusal(holders[2]->received()[0]));
    EXPECT_TRUE(holders[0]->received().empty());
    EXPECT_TRUE(holders[1]->received().empty());
    EXPECT_TRUE(qt.contains("does not fit while the tray connections hold too many")) << qt.text();
    holders[2]->sendRaw(QByteArray(length - 60 * 1024, 'p') + probeFrame);
    ASSERT_TRUE(holders[2]->waitForCount(2));
    EXPECT_TRUE(isProbeAnswer(holders[2]->received()[1]));

    // A short message of someone else still passes the full pool.
    auto small = f.client();
    small->send(probe());
    EXPECT_TRUE(small->waitForCount(1));
}

// The probe in a whole frame of about 40 KiB.
QByteArray bigProbeFrame()
{
    QJsonObject big = probe();
    big.insert("pad", QString(20 * 1024, QLatin1Char('p')));
    return TrayFrame::encode(QJsonDocument(big).toJson(QJsonDocument::Compact));
}

// In two writes: the first part is held while the rest is on its way.
void sendInTwo(TrayClient& c, const QByteArray& bytes)
{
    c.sendRaw(bytes.left(bytes.size() - 100));
    processEventsFor(50);
    c.sendRaw(bytes.right(100));
}

TEST_F(TraySocket, OneUsersPartialFramesTakeOnlyThatUsersShare)
{
    IPCWorker::Options o = accounts();
    o.limits.maxBytesPerConnection = 64 * 1024;
    o.limits.allowancePerConnection = 4 * 1024;
    o.limits.sharedBytesPerUid = 60 * 1024;
    o.limits.sharedBytes = 100 * 1024;
    // The first two connections are uid 1001's, the next ones uid 1002's.
    auto accepted = std::make_shared<int>(0);
    o.peerUid = [accepted](int) { return std::optional<uid_t>(++*accepted <= 2 ? 1001u : 1002u); };
    WorkerFixture f(o);
    f.listen();
    QtMessageCapture qt;
    const QByteArray bigFrame = bigProbeFrame();

    auto holder = f.client();
    holder->sendRaw(QByteArray::fromHex("0000FFF0") + QByteArray(56 * 1024, 's'));
    processEventsFor(50);
    const struct {
        const char* what;
        bool refused;
    } others[] = {
        {"the same user's second connection", true},
        {"another user", false},
        {"that user again, while the first still holds its bytes", false},
    };
    for (const auto& other : others) {
        auto c = f.client();
        sendInTwo(*c, bigFrame);
        ASSERT_TRUE(c->waitForCount(1)) << other.what << qt.text();
        EXPECT_EQ(isRefusal(c->received()[0]), other.refused) << other.what;
        EXPECT_EQ(isProbeAnswer(c->received()[0]), !other.refused) << other.what;
    }
    EXPECT_TRUE(qt.contains("does not fit what one user's connections may hold together")) << qt.text();
    EXPECT_TRUE(holder->received().empty());
}

TEST_F(TraySocket, AFrameThatDoesNotArriveWholeInTimeIsLetGo)
{
    IPCWorker::Options o = accounts();
    o.limits.maxBytesPerConnection = 64 * 1024;
    o.limits.allowancePerConnection = 4 * 1024;
    o.limits.sharedBytes = 60 * 1024;
    o.partialFrameLimitMs = 400;
    const QByteArray probeFrame = TrayFrame::encode(QJsonDocument(probe()).toJson(QJsonDocument::Compact));
    // It fits only while nobody else holds the shared bytes.
    const QByteArray bigFrame = bigProbeFrame();
    const int length = 0xFFF0;
    const QByteArray header = QByteArray::fromHex("0000FFF0");

    const struct {
        const char* what;
        QByteArray first;      // what the stalling client sends at once
        int trickleBytes;      // then this many bytes every 100 ms
        bool headerComplete;   // false: dropped, as its stream cannot go on
    } stalls[] = {
        {"header and most of the text, then nothing", header + QByteArray(56 * 1024, 's'), 0, true},
        {"header and most of the text, then a trickle", header + QByteArray(56 * 1024, 's'), 16, true},
        {"part of a header, then nothing", header.left(2), 0, false},
    };
    for (const auto& stall : stalls) {
        WorkerFixture f(o);
        f.listen();
        QtMessageCapture qt;
        auto holder = f.client();
        QElapsedTimer clock;
        clock.start();
        holder->sendRaw(stall.first);
        qint64 sent = stall.first.size() - 4;
        processEventsFor(50); // the worker holds what arrived
        if (stall.headerComplete) {
            // While the frame is held, a large frame of another connection does not fit.
            auto other = f.client();
            sendInTwo(*other, bigFrame);
            ASSERT_TRUE(other->waitForCount(1)) << stall.what << qt.text();
            EXPECT_TRUE(isRefusal(other->received()[0])) << stall.what;
        }
        const bool answered = spinUntil(
            [&] {
                if (stall.trickleBytes > 0 && clock.elapsed() / 100 > (sent - 56 * 1024) / stall.trickleBytes) {
                    holder->sendRaw(QByteArray(stall.trickleBytes, 't'));
                    sent += stall.trickleBytes;
                }
                return !holder->received().empty() || !holder->connected();
            },
            5000);
        ASSERT_TRUE(answered) << stall.what << qt.text();
        EXPECT_GE(clock.elapsed(), 400) << stall.what;
        if (!stall.headerComplete) {
            EXPECT_TRUE(holder->waitForDisconnect()) << stall.what;
            EXPECT_TRUE(qt.contains("a frame header stopped arriving")) << stall.what << qt.text();
            continue;
        }
        ASSERT_EQ(holder->received().size(), 1u) << stall.what;
        EXPECT_TRUE(isRefusal(holder->received()[0])) << stall.what;
        EXPECT_EQ(parseMessage(holder->received()[0]).value("message").toString(),
                  "Your request did not arrive in time")
            << stall.what;
        EXPECT_TRUE(qt.contains("Refusing a frame of 65520 bytes")) << stall.what << qt.text();
        EXPECT_TRUE(qt.contains("did not arrive whole within 400 ms")) << stall.what << qt.text();

        // The shared bytes are free again: the large frame goes through.
        auto other = f.client();
        sendInTwo(*other, bigFrame);
        ASSERT_TRUE(other->waitForCount(1)) << stall.what;
        EXPECT_TRUE(isProbeAnswer(other->received()[0])) << stall.what;
        // What follows of the stalled frame is let go, and the connection
        // is answered again after it.
        holder->sendRaw(QByteArray(static_cast<int>(length - sent), 'r') + probeFrame);
        ASSERT_TRUE(holder->waitForCount(2)) << stall.what << qt.text();
        EXPECT_TRUE(isProbeAnswer(holder->received()[1])) << stall.what;
    }
}

// ---- peers under another uid -------------------------------------------------

// Connects as uid 65534 in a child process (raw system calls only after the
// fork), sends the frames, and returns what came back within the wait.
std::vector<QString> exchangeAsNobody(const QString& socketPath, const std::vector<QJsonObject>& messages,
                                      std::size_t expectAnswers, int waitMs = 1500)
{
    QByteArray out;
    for (const auto& m : messages)
        out += TrayFrame::encode(QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
    const QByteArray path = QFile::encodeName(socketPath);
    int pipeFd[2];
    if (::pipe(pipeFd) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFd[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            ::_exit(3);
        if (::write(s, out.constData(), static_cast<size_t>(out.size())) != out.size())
            ::_exit(4);
        char buf[65536];
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0)
                break;
            const ssize_t n = ::read(s, buf, sizeof(buf));
            if (n <= 0)
                break;
            if (::write(pipeFd[1], buf, static_cast<size_t>(n)) != n)
                break;
        }
        ::_exit(0);
    }
    ::close(pipeFd[1]);
    ::fcntl(pipeFd[0], F_SETFL, O_NONBLOCK);
    QByteArray got;
    int status = 0;
    TrayFrame::Decoder decoder;
    std::vector<QString> answers;
    spinUntil(
        [&] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(pipeFd[0], buf, sizeof(buf))) > 0)
                decoder.append(QByteArray(buf, static_cast<int>(n)));
            QString t;
            while (decoder.next(t) == TrayFrame::Decoder::Result::Frame)
                answers.push_back(t);
            return ::waitpid(pid, &status, WNOHANG) == pid;
        },
        waitMs + 3000);
    ::close(pipeFd[0]);
    (void)expectAnswers;
    return answers;
}

TEST_F(TraySocket, AnotherUsersPeerSpeaksOnlyForItsOwnAccountWhateverItClaims)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to fork a client under another uid";
    WorkerFixture f(accounts());
    ::chmod(f.dir.path().c_str(), 0755); // the socket's folder, reachable by uid 65534
    f.listen();
    // Root's tray of alice is connected; nothing uid 65534 sends reaches it.
    auto alice = f.client();
    alice->send(msg("dialog_response", "alice"));
    ASSERT_TRUE(f.waitForKeys({"alice"}));
    struct Case {
        const char* what;
        std::vector<QJsonObject> messages;
        std::size_t answers;
    } cases[] = {
        {"another user's name", {probe("alice")}, 1},
        {"its own name", {probe("nobody")}, 1},
        {"the updater link's key", {probe(IPCWorker::PatcherKey)}, 1},
        {"no name", {probe()}, 1},
        {"its own name, then another", {probe("nobody"), probe("alice"), probe()}, 3},
    };
    for (const Case& c : cases) {
        const auto answers = exchangeAsNobody(f.worker->socketName(), c.messages, c.answers);
        EXPECT_EQ(answers.size(), c.answers) << c.what;
        EXPECT_TRUE(f.waitForKeys({"alice"})) << c.what;
        EXPECT_EQ(f.worker->isPatcherConnected(), 0u) << c.what;
    }
    processEventsFor(50);
    EXPECT_TRUE(alice->received().empty());
}

// The request rate of an account is kept by its uid, not by its
// connection: a peer that reconnects for every request is passed over as
// one that keeps its connection, and its episode is warned about once.
TEST_F(TraySocket, AnAccountPassedOverStaysPassedOverAcrossReconnects)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to fork a client under another uid";
    IPCWorker::Options options = accounts();
    options.requestRate = LocalPeerRate::Limits{3, 600000}; // no refill within the test
    WorkerFixture f(options);
    ::chmod(f.dir.path().c_str(), 0755); // the socket's folder, reachable by uid 65534
    f.listen();
    QtMessageCapture qt;
    std::vector<std::size_t> answered;
    for (int connection = 0; connection < 5; ++connection)
        answered.push_back(exchangeAsNobody(f.worker->socketName(), {probe("nobody")}, 1, connection < 3 ? 1000 : 400)
                               .size());
    EXPECT_EQ(answered, (std::vector<std::size_t>{1, 1, 1, 0, 0}));
    int warnings = 0;
    for (const auto& m : qt.messages())
        warnings += m.text.find("Tray requests of uid 65534 come faster than 3") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 1) << qt.text();
}

// A request that changes the user's own data, past the account's rate, is
// kept (the latest of its kind) and done when the rate gives a unit back;
// one still kept at the stop is done then.
TEST_F(TraySocket, AUsersOwnChangePastTheRateIsKeptAndDoneWhenTheRateAllows)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to fork a client under another uid";
    IPCWorker::Options options = accounts();
    options.requestRate = LocalPeerRate::Limits{2, 1000};
    WorkerFixture f(options);
    ::chmod(f.dir.path().c_str(), 0755); // the socket's folder, reachable by uid 65534
    f.listen();
    Settings* s = Settings::instance();
    const auto stored = [&](const char* suffix) {
        return s->get(SettingsType::Agent, IPCWorker::vrBarCacheKey("nobody", QLatin1String(suffix))).toString();
    };
    s->set(SettingsType::Agent, IPCWorker::vrBarCacheKey("nobody", "FName"), "No");
    s->set(SettingsType::Agent, IPCWorker::vrBarCacheKey("nobody", "Remember"), "true");
    QJsonObject forget = msg("vrbar_remember_forget_dt", "nobody");
    forget.insert("data", "first");
    QJsonObject later = forget;
    later.insert("data", "second");
    const auto answers = exchangeAsNobody(f.worker->socketName(),
                                          {probe("nobody"), probe("nobody"), msg("vrbar_delete_user_data", "nobody"),
                                           forget, later},
                                          2, 300);
    EXPECT_EQ(answers.size(), 2u) << "the two within the rate are answered";
    EXPECT_EQ(stored("FName"), "No") << "not yet: the rate gives a unit back after a second";
    // One unit a second: the deletion first, then the latest forget date.
    EXPECT_TRUE(spinUntil([&] { return stored("FName").isEmpty() && stored("ForgetDT") == "second"; }, 5000))
        << stored("FName").toStdString() << " " << stored("ForgetDT").toStdString();
    EXPECT_TRUE(stored("Remember").isEmpty());

    // Kept at the stop: done then.
    s->set(SettingsType::Agent, IPCWorker::vrBarCacheKey("nobody", "FName"), "Again");
    exchangeAsNobody(f.worker->socketName(),
                     {probe("nobody"), probe("nobody"), probe("nobody"), msg("vrbar_delete_user_data", "nobody")}, 0,
                     300);
    EXPECT_EQ(stored("FName"), "Again");
    f.worker->stop();
    EXPECT_TRUE(stored("FName").isEmpty());
}

} // namespace

namespace {

// The tray link's own bounds: a user who holds all its share (and takes it
// again the moment a stalled frame of it is let go) leaves room for another
// user's largest frame; the same user's second frame does not fit.
TEST(TrayLinkLimits, OneUserHoldingItsWholeShareLeavesRoomForAnotherUsersLargestFrame)
{
    LocalPeerLimits limits(IPCWorker::trayLinkLimits());
    const qint64 largest = qint64(TrayFrame::kMaxTrayTextBytes) + 4;
    ASSERT_EQ(limits.admit(1, 65534u).admission, LocalPeerLimits::Admission::Accepted);
    ASSERT_EQ(limits.admit(2, 65534u).admission, LocalPeerLimits::Admission::Accepted);
    ASSERT_EQ(limits.admit(3, 1000u).admission, LocalPeerLimits::Admission::Accepted);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(limits.hold(1, largest), LocalPeerLimits::Hold::Ok) << round;
        EXPECT_EQ(limits.hold(2, 1024 * 1024), LocalPeerLimits::Hold::OverAccountShare) << round;
        EXPECT_EQ(limits.hold(3, largest), LocalPeerLimits::Hold::Ok) << round;
        // Both let go; the first user holds its share again at once.
        limits.hold(1, 4);
        limits.hold(3, 4);
    }
}

} // namespace
