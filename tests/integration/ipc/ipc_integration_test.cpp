// The agent program's tray link end to end: the development server grants
// the IPC worker and serves a tray configuration; trays connect to the
// socket in the temporary root as root and as uid 65534.

#include "agent_under_test.h"
#include "devserver.h"
#include "foreign_client.h"

#include "agent-common/settings/settings.h"
#include "agent-common/tray_frame.h"
#include "base/root_paths.h"
#include "support/noise_image.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "tray_utils.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtEndian>
#include <QSettings>
#include <QStandardPaths>
#include <QUuid>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <pwd.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::noiseImage;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;
namespace TrayFrame = Corvanta::Common::TrayFrame;

namespace {

QByteArray frame(const QJsonObject& o)
{
    return TrayFrame::encode(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

QJsonObject trayConfig()
{
    const QJsonObject item{{"type", "AUTOMATION"},
                           {"caption", "Clean temporary files"},
                           {"id", "job-uid-1"},
                           {"scripts", QJsonArray{QJsonObject{{"scriptId", 42}}}}};
    return {{"resultCode", "SUCCESS"},
            {"general", QJsonObject{{"enabled", true}}},
            {"menu", QJsonArray{QJsonObject{{"caption", "Tools"}, {"menu", QJsonArray{item}}}}}};
}

// A root-side tray client in this process.
class Client {
public:
    explicit Client(const QString& name) { socket_.connectToServer(name); }
    bool connected() { return socket_.waitForConnected(3000); }
    void send(const QByteArray& bytes)
    {
        socket_.write(bytes);
        socket_.flush();
    }
    std::vector<QString> readFor(int ms, std::size_t enough = 1)
    {
        Corvanta::Test::spinUntil(
            [&] {
                socket_.waitForReadyRead(50);
                decoder_.append(socket_.readAll());
                QString t;
                while (decoder_.next(t) == TrayFrame::Decoder::Result::Frame)
                    got_.push_back(t);
                return got_.size() >= enough;
            },
            ms);
        return got_;
    }
    bool dropped(int ms)
    {
        return Corvanta::Test::spinUntil(
            [&] {
                socket_.waitForReadyRead(50);
                socket_.readAll();
                return socket_.state() == QLocalSocket::UnconnectedState;
            },
            ms);
    }

private:
    QLocalSocket socket_;
    TrayFrame::Decoder decoder_;
    std::vector<QString> got_;
};

class IpcIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        server_.control("POST", "/control/server",
                        {{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_IPC"}}}}});
        const QString script = "echo cleaned\n";
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/scripting/scripts/42"},
                         {"body", QJsonObject{{"name", "Clean"}, {"contentId", 1}, {"language", "sh"},
                                              {"code", QString::fromLatin1(script.toUtf8().toBase64())},
                                              {"architecture", QJsonArray{"64"}},
                                              {"operatingSystems", QJsonArray{"LINUX"}}}}});
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/config/trayIcon"},
                         {"body_text", QString::fromUtf8(QJsonDocument(trayConfig()).toJson())},
                         {"content_type", "application/json"}});
        // The socket's folders must be reachable for uid 65534.
        ::chmod(root_.path().c_str(), 0755);
        startId_ = server_.lastRequestId();
    }

    void TearDown() override
    {
        for (QProcess* p : {&agent_, &tray_})
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
    }

    // A copy of sleep at the tray program's path stands for a running tray.
    void startStandInTray()
    {
        const std::string program = root_.file("opt/CorvantaAgent/programfiles/vrbar");
        std::filesystem::create_directories(root_.file("opt/CorvantaAgent/programfiles"));
        std::filesystem::copy_file("/bin/sleep", program);
        tray_.start(QString::fromStdString(program), {"120"});
        ASSERT_TRUE(tray_.waitForStarted(5000));
    }

    void startAgent(const QStringList& extraPath = {})
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        QString path = env.value("PATH");
        for (const QString& p : extraPath)
            path = p + ":" + path;
        env.insert("PATH", path);
        env.insert("VR_DEBUG", "1"); // shorter heartbeats: the scripting worker takes a tray job sooner
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }

    QString socketPath() const { return QString::fromStdString(root_.file("tmp/vrsvc0")); }

    // The server answered the configuration request and the agent has taken
    // it in force (its copy is written just before it is applied).
    bool configFetched()
    {
        if (!QFile::exists(QString::fromStdString(root_.file("opt/CorvantaAgent/programdata/policy/agent.config.trayicon.json"))))
            return false;
        const QJsonArray r = server_.control("GET", "/control/requests?prefix=/ws/agent/config/trayIcon&since=" +
                                                        QString::number(startId_))
                                 .toObject()
                                 .value("requests")
                                 .toArray();
        for (const auto& e : r)
            if (e.toObject().value("status").toInt() == 200)
                return true;
        return false;
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    std::string logs() const { return Corvanta::Test::agentLog(root_, 8000); }
    // The agent log's lines about the tray link's connections and frames.
    std::string trayLinkLines() const
    {
        std::string lines;
        std::istringstream in(Corvanta::Test::agentLog(root_, std::string::npos));
        for (std::string line; std::getline(in, line);)
            if (line.find("tray connection") != std::string::npos || line.find("Client has disconnected") != std::string::npos)
                lines += line.substr(0, 300) + "\n";
        return lines;
    }

    DevServer& server_ = DevServer::instance();
    Corvanta::Test::ScopedCoreApplication app_;
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
    QProcess tray_;
};

// The "type" of each command frame, in order.
QStringList commandTypes(const std::vector<QString>& frames)
{
    QStringList t;
    for (const QString& f : frames)
        if (f.startsWith("\"command\":"))
            t << QJsonDocument::fromJson(f.mid(10).toUtf8()).object().value("type").toString();
    return t;
}

QStringList commandTypes(const QJsonArray& frames)
{
    std::vector<QString> v;
    for (const auto& f : frames)
        v.push_back(f.toString());
    return commandTypes(v);
}

// A help request of `user` whose frame is about `frameBytes` long: a picture
// of random Base64 text.
QJsonObject helpRequestOf(const QString& user, int frameBytes)
{
    QByteArray picture(frameBytes / 2, Qt::Uninitialized);
    for (int i = 0; i < picture.size(); ++i)
        picture[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 37 + i / 64) % 64];
    return {{"command", "helprequest"},
            {"user", user},
            {"data", QJsonObject{{"form", QJsonObject{{"name", user}, {"subject", "Screen"}, {"remember", "false"}}},
                                 {"environment", QJsonObject{{"OS", "Debian"}}},
                                 {"attachments", QJsonArray{QJsonObject{{"data", QString::fromLatin1(picture)},
                                                                        {"format", "png"}}}}}}};
}

QJsonObject configIn(const std::vector<QString>& frames)
{
    for (const QString& f : frames) {
        const QJsonObject o = QJsonDocument::fromJson(f.toUtf8()).object();
        if (o.contains("menu"))
            return o;
    }
    return {};
}

TEST_F(IpcIntegration, TraysReceiveTheConfigurationOnlyUnderTheirOwnAccountAndJunkIsRefused)
{
    startStandInTray();
    startAgent();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(socketPath()) && configFetched(); }, 60000))
        << "no tray socket or configuration request\n" << logs();

    // Root greets as alice: the configuration comes with the item's uid and
    // without its scripts.
    Client root(socketPath());
    ASSERT_TRUE(root.connected());
    root.send(frame({{"command", "getconfig"}, {"user", "alice"}, {"logFilePath", "/tmp/x.log"}}));
    const QJsonObject config = configIn(root.readFor(10000));
    ASSERT_FALSE(config.isEmpty()) << logs();
    const QJsonObject item = config["menu"].toArray()[0].toObject()["menu"].toArray()[0].toObject();
    EXPECT_EQ(item["uid"].toString().size(), 38) << QJsonDocument(config).toJson().toStdString();
    EXPECT_FALSE(item.contains("scripts"));
    EXPECT_EQ(item["caption"].toString(), "Clean temporary files");

    // A click on the item: the request reaches the server as an activity of
    // the device's user, and the scripting worker runs the item's script as
    // a job under the item's id.
    const int beforeClick = server_.lastRequestId();
    root.send(frame({{"command", "user_automation"}, {"user", "alice"}, {"data", QJsonObject{{"uid", item["uid"]}}}}));
    const QString expected = "Device End User: alice, requested start action: Clean temporary files from Systray Menu";
    EXPECT_TRUE(waitFor(
        [&] {
            const QByteArray node = QJsonDocument(server_.control("GET", "/control/node?id=" + nodeId()).toObject())
                                        .toJson(QJsonDocument::Compact);
            return node.contains(expected.toUtf8()) && node.contains("START_REQUESTED_BY_DEVICE_END_USER");
        },
        20000))
        << logs();
    const auto completedReport = [&] {
        for (const auto& r : server_.requests("/ws/agent/submit/job", beforeClick))
            for (const auto& e : r.toObject().value("json").toObject().value("nodes").toArray().at(0).toObject()
                                     .value("jobs").toArray())
                if (e.toObject().value("jobUid").toString() == "job-uid-1" &&
                    e.toObject().value("jobStatus").toString() == "COMPLETED")
                    return true;
        return false;
    };
    ASSERT_TRUE(waitFor(completedReport, 90000)) << logs();
    // The tray's poll learns of the completion.
    const auto askCompleted = [&](Client& c) {
        c.send(frame({{"command", "is_job_completed"}, {"user", "alice"}, {"data", "job-uid-1"}}));
        for (const QString& f : c.readFor(3000, 100)) {
            const QJsonObject o = QJsonDocument::fromJson(f.toUtf8()).object();
            if (o.value("command").toString() == "is_job_completed" && o.value("result").toBool())
                return true;
        }
        return false;
    };
    Client poll(socketPath());
    ASSERT_TRUE(poll.connected());
    EXPECT_TRUE(askCompleted(poll)) << logs();

    // uid 65534 speaks only for itself: claiming alice, it is answered as nobody.
    const auto asAlice =
        Corvanta::Test::exchangeAs(65534, socketPath(), {QJsonObject{{"command", "getconfig"}, {"user", "alice"}}}, 2000);
    EXPECT_FALSE(configIn(asAlice).isEmpty()) << asAlice.size() << " frames\n" << logs();
    EXPECT_NE(logs().find("VRBar log: \"nobody\""), std::string::npos) << logs();
    const auto accepted =
        Corvanta::Test::exchangeAs(65534, socketPath(), {QJsonObject{{"command", "getconfig"}, {"user", "nobody"}}}, 2000);
    EXPECT_FALSE(configIn(accepted).isEmpty()) << accepted.size() << " frames\n" << logs();
    // A connection that never names its user gets no configuration.
    Client unnamed(socketPath());
    ASSERT_TRUE(unnamed.connected());
    unnamed.send(frame({{"command", "getconfig"}}));
    EXPECT_TRUE(configIn(unnamed.readFor(2000)).isEmpty());

    // A client announcing a huge frame gets the error box and its bytes are
    // let go, not held; the agent carries on.
    Client junk(socketPath());
    ASSERT_TRUE(junk.connected());
    junk.send(QByteArray::fromHex("7FFFFFF0") + QByteArray(4096, 'j'));
    const std::vector<QString> refusal = junk.readFor(5000);
    ASSERT_EQ(refusal.size(), 1u) << logs();
    EXPECT_EQ(QJsonDocument::fromJson(refusal[0].mid(10).toUtf8()).object().value("type").toString(), "messagebox_err");
    EXPECT_NE(logs().find("Refusing a frame of 2147483632 bytes"), std::string::npos) << logs();
    const QJsonObject ping =
        server_.control("POST", "/control/call", {{"node", nodeId().toInt()}, {"procedure", ".ping"}, {"role", "backend"}, {"timeout", 10}})
            .toObject();
    EXPECT_EQ(ping.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(ping).toJson().toStdString();
    Client later(socketPath());
    ASSERT_TRUE(later.connected());
    later.send(frame({{"command", "getconfig"}, {"user", "bob"}}));
    EXPECT_FALSE(configIn(later.readFor(10000)).isEmpty());

    ::kill(static_cast<pid_t>(agent_.processId()), SIGTERM);
    ASSERT_TRUE(agent_.waitForFinished(20000)) << logs();
    EXPECT_EQ(agent_.exitCode(), 0) << logs();
    EXPECT_FALSE(QFile::exists(socketPath())) << "the socket goes with the agent";
}

TEST_F(IpcIntegration, TheTrayStartsInTheUsersSessionAndHelpRequestsAreAnswered)
{
    // A graphical session of "nobody" on :0 whose processes carry DISPLAY=:77.
    root_.write("bin/who", "#!/bin/sh\necho 'nobody   :0           2026-12-17 09:00 (:0)'\n", 0755);
    root_.write("bin/ls", "#!/bin/sh\necho stand-in.desktop\n", 0755);
    QProcess session;
    QProcessEnvironment sessionEnv;
    sessionEnv.insert("DISPLAY", ":77");
    sessionEnv.insert("XAUTHORITY", "/tmp/stand-in-xauth");
    session.setProcessEnvironment(sessionEnv);
    session.start("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "120"});
    ASSERT_TRUE(session.waitForStarted(5000));
    // The stand-in tray records who it runs as and on which display.
    std::filesystem::create_directories(root_.file("records"));
    ::chmod(root_.file("records").c_str(), 0777);
    const std::string record = root_.file("records/tray");
    root_.write("opt/CorvantaAgent/programfiles/vrbar",
                "#!/bin/sh\necho \"$(id -u) $DISPLAY $XAUTHORITY\" > " + record + "\nsleep 30\n", 0755);

    startAgent();
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(record).find("65534") != std::string::npos; }, 60000))
        << "the tray was not started\n" << logs();
    EXPECT_EQ(Corvanta::Test::readFile(record), "65534 :77 /tmp/stand-in-xauth\n");

    // A help request from alice's tray (root greets for it).
    const int before = server_.lastRequestId();
    Client tray(socketPath());
    ASSERT_TRUE(tray.connected());
    const QJsonObject form{{"firstName", "Alice"}, {"lastName", "Liddell"}, {"email", "alice@example.org"},
                           {"name", "alice"},      {"subject", "Printer"},  {"body", "It jams"},
                           {"remember", "true"},   {"remember_dt", "2026-12-17T09:30:00"}};
    tray.send(frame({{"command", "helprequest"},
                     {"user", "alice"},
                     {"data", QJsonObject{{"form", form}, {"environment", QJsonObject{{"USERNAME", "alice"}}}}}}));
    std::vector<QString> got;
    auto types = [&] {
        QStringList t;
        for (const QString& f : got)
            if (f.startsWith("\"command\":"))
                t << QJsonDocument::fromJson(f.mid(10).toUtf8()).object().value("type").toString();
        return t;
    };
    Corvanta::Test::spinUntil(
        [&] {
            got = tray.readFor(200, 1000);
            return types().size() >= 2;
        },
        20000);
    EXPECT_EQ(types(), (QStringList{"messagebox_ok", "set_cache"})) << logs();
    const QJsonArray posted = server_.requests("/ws/agent/helprequest", before);
    ASSERT_EQ(posted.size(), 1);
    const QJsonObject sentForm = posted[0].toObject().value("json").toObject().value("form").toObject();
    EXPECT_EQ(sentForm.value("firstName").toString(), "Alice");
    EXPECT_FALSE(sentForm.contains("remember"));
    EXPECT_FALSE(sentForm.contains("remember_dt"));
    EXPECT_TRUE(sentForm.value("phone").isNull());

    session.kill();
    session.waitForFinished();
}

// A help request with two screenshots of a busy 1024x768 screen, encoded as
// the tray encodes them, is one frame of 12-13 MB: it reaches the server
// whole. A frame over the bound is refused with the error box the tray shows,
// and the same connection is answered afterwards.
TEST_F(IpcIntegration, HelpRequestsWithBusyScreenshotsGetThroughAndLargerFramesAreRefused)
{
    startStandInTray();
    startAgent();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(socketPath()) && configFetched(); }, 60000))
        << "no tray socket or configuration request\n" << logs();

    const QJsonObject form{{"name", "alice"},     {"subject", "Screen"},          {"body", "Look at this"},
                           {"firstName", "Alice"}, {"lastName", "Liddell"},        {"email", "alice@example.org"},
                           {"phone", "+1 555"},    {"remember", "false"},          {"remember_dt", "2026-12-17T09:30:00"}};
    const QJsonObject request{
        {"command", "helprequest"},
        {"user", "alice"},
        {"data", QJsonObject{{"form", form}, {"environment", QJsonObject{{"USERNAME", "alice"}, {"OS", "Debian"}}}}}};
    const QList<QImage> screens{noiseImage(1024, 768, 1), noiseImage(1024, 768, 2)};
    QJsonArray attachments;
    double scale = 0;
    const QString text = Corvanta::Tray::helpRequestWithin(
        request,
        [&](double s) {
            attachments = QJsonArray();
            for (const QImage& screen : screens)
                attachments.append(QJsonObject{{"data", Corvanta::Tray::imageToBase64Png(
                                                            s < 1 ? screen.scaled(screen.size() * s) : screen)},
                                               {"format", "png"}});
            return attachments;
        },
        TrayFrame::kMaxTrayTextBytes + 4, &scale);
    ASSERT_EQ(scale, 1.0) << "two busy screenshots go unscaled";
    const QByteArray bytes = TrayFrame::encode(text);
    ASSERT_GE(bytes.size(), 12 * 1000 * 1000);
    ASSERT_LE(bytes.size(), 13 * 1000 * 1000);

    const int before = server_.lastRequestId();
    Client tray(socketPath());
    ASSERT_TRUE(tray.connected());
    tray.send(bytes);
    const auto types = [](const std::vector<QString>& frames) {
        QStringList t;
        for (const QString& f : frames)
            if (f.startsWith("\"command\":"))
                t << QJsonDocument::fromJson(f.mid(10).toUtf8()).object().value("type").toString();
        return t;
    };
    // Not to be remembered: nothing comes back to fill the next form.
    EXPECT_EQ(types(tray.readFor(60000, 1)), (QStringList{"messagebox_ok"})) << logs();
    const QJsonArray posted = server_.requests("/ws/agent/helprequest", before);
    ASSERT_EQ(posted.size(), 1);
    // What the agent posts: the form without the remember keys, the rest as
    // the tray sent it (the server's record keeps the first MiB and a hash).
    QJsonObject expectedForm = form;
    expectedForm.remove("remember");
    expectedForm.remove("remember_dt");
    const QJsonObject expected{{"form", expectedForm},
                               {"environment", QJsonObject{{"USERNAME", "alice"}, {"OS", "Debian"}}},
                               {"attachments", attachments}};
    const QByteArray body = QJsonDocument(expected).toJson(QJsonDocument::Compact);
    const QJsonObject record = posted[0].toObject();
    EXPECT_EQ(record.value("size").toInt(), body.size());
    EXPECT_EQ(record.value("sha256").toString(),
              QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));

    // One byte of text over the bound: refused as its header arrives, its
    // text let go, and the next message of the connection answered.
    QByteArray oversized(4, '\0');
    qToBigEndian<quint32>(TrayFrame::kMaxTrayTextBytes + 2, oversized.data());
    tray.send(oversized + QByteArray(int(TrayFrame::kMaxTrayTextBytes) + 2, 'x'));
    tray.send(frame({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}}));
    const std::vector<QString> after = tray.readFor(30000, 3);
    ASSERT_EQ(after.size(), 3u) << logs();
    EXPECT_EQ(types({after[1]}), QStringList{"messagebox_err"});
    EXPECT_EQ(types({after[2]}), QStringList{"vrbar_disable_rememeber_flag"});
    EXPECT_NE(logs().find("Refusing a frame of 33554434 bytes"), std::string::npos) << logs();
    EXPECT_EQ(server_.requests("/ws/agent/helprequest", before).size(), 1);
}

// The real tray program, started from the program folder of the temporary
// root under a virtual X server with a tray, connects to the real agent and
// shows the configuration's menu.
TEST_F(IpcIntegration, TheRealTrayApplicationConnectsAndReceivesItsConfiguration)
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    const QString icewm = QStandardPaths::findExecutable("icewm");
    if (xvfb.isEmpty() || icewm.isEmpty())
        GTEST_SKIP() << "no Xvfb or icewm here";
    root_.write("bin/who", "#!/bin/sh\nexit 0\n", 0755);
    std::filesystem::create_directories(root_.file("opt/CorvantaAgent/programfiles"));
    const std::string program = root_.file("opt/CorvantaAgent/programfiles/vrbar");
    std::filesystem::copy_file(CORVANTA_VRBAR_BINARY, program);

    // A private display: the server picks a free number and reports it.
    QProcess x;
    x.start(xvfb, {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(x.waitForStarted(5000));
    QByteArray number;
    ASSERT_TRUE(Corvanta::Test::spinUntil(
        [&] {
            x.waitForReadyRead(100);
            number += x.readAllStandardOutput();
            return number.contains('\n');
        },
        10000));
    const QString display = ":" + QString::fromLatin1(number.trimmed());
    QProcessEnvironment desk = QProcessEnvironment::systemEnvironment();
    desk.insert("DISPLAY", display);
    desk.insert("HOME", QString::fromStdString(root_.file("home")));
    std::filesystem::create_directories(root_.file("home"));
    QProcess wm;
    wm.setProcessEnvironment(desk);
    wm.start(icewm, QStringList());
    ASSERT_TRUE(wm.waitForStarted(5000));

    startAgent();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(socketPath()) && configFetched(); }, 60000)) << logs();

    QProcess tray;
    QProcessEnvironment trayEnv = desk;
    trayEnv.insert("CORVANTA_ROOT", QString::fromStdString(root_.path()));
    trayEnv.insert("USER", "root");
    trayEnv.insert("VR_NOLOCK", "1");
    trayEnv.insert("QT_QPA_PLATFORM", "xcb");
    tray.setProcessEnvironment(trayEnv);
    tray.setProcessChannelMode(QProcess::MergedChannels);
    tray.setStandardOutputFile(QString::fromStdString(root_.file("tray-console.log")));
    tray.start(QString::fromStdString(program), QStringList());
    ASSERT_TRUE(tray.waitForStarted(5000));

    // The agent sees the greeting of root's tray, counts it as a running
    // tray and hands it the configuration rather than starting another.
    EXPECT_TRUE(waitFor([&] { return logs().find("VRBar log: \"root\"") != std::string::npos; }, 30000))
        << logs() << Corvanta::Test::readFile(root_.file("tray-console.log"));
    Corvanta::Test::processEventsFor(3000);
    EXPECT_EQ(tray.state(), QProcess::Running) << Corvanta::Test::readFile(root_.file("tray-console.log"));
    EXPECT_EQ(logs().find("Client has disconnected= \"root\""), std::string::npos) << logs();

    // A picture of the desktop with the tray's menu open, for people to see.
    std::filesystem::create_directories(CORVANTA_ARTIFACTS_DIR);
    // (The tray icon sits at the left of icewm's tray on this screen size;
    // a right click opens the menu the configuration describes.)
    QProcess::execute("/bin/sh", {"-c", "export DISPLAY=" + display +
                                            "; xdotool mousemove 850 755 click 3; sleep 1; xdotool mousemove 880 729; sleep 0.3; xdotool mousemove 900 729 click 1;"
                                            " sleep 1; import -window root " CORVANTA_ARTIFACTS_DIR "/desktop.png"});

    tray.terminate();
    if (!tray.waitForFinished(5000))
        tray.kill();
    for (QProcess* p : {&wm, &x}) {
        p->terminate();
        if (!p->waitForFinished(5000))
            p->kill();
    }
}

// Other users on the tray socket, as uid 65534 (and a second account) would come.
TEST_F(IpcIntegration, OtherUsersStayBoundedSpeakOnlyForThemselvesAndLockNobodyOut)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    startAgent();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(socketPath()) && configFetched(); }, 60000))
        << "no tray socket or configuration request\n" << logs();
    const qint64 pid = agent_.processId();
    const long before = Corvanta::Test::residentKib(pid);
    ASSERT_GT(before, 0);
    const auto probeAnswered = [&](Client& c) {
        c.send(frame({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "root"}}));
        for (const QString& f : c.readFor(5000))
            if (f.contains("vrbar_disable_rememeber_flag"))
                return true;
        return false;
    };

    // Partial frames: 8 connections at a time each announcing and writing
    // 7 MiB that never complete; then frames announcing 60 MiB. The agent
    // holds at most 32 MiB of them beyond 64 KiB a connection: the frames
    // that do not fit, and those over the bound of a frame, are refused
    // (an answer, not a drop) and what follows of them is let go.
    long peak = before;
    const QJsonObject flood = Corvanta::Test::runLocalPeer(
        root_, Corvanta::Test::asNobody(),
        {"tray-flood", socketPath(), "--connections", "8", "--announce", QString::number(7 << 20), "--bytes",
         QString::number(7 << 20), "--rounds", "3"},
        pid, &peak);
    ASSERT_FALSE(flood.isEmpty()) << "the flood did not run\n" << logs();
    EXPECT_GE(flood["answered"].toInt(), 3) << QJsonDocument(flood).toJson().toStdString();
    const QJsonObject huge = Corvanta::Test::runLocalPeer(
        root_, Corvanta::Test::asNobody(),
        {"tray-flood", socketPath(), "--connections", "6", "--announce", QString::number(60 << 20), "--bytes",
         QString::number(1 << 20), "--rounds", "1"},
        pid, &peak);
    EXPECT_EQ(huge["answered"].toInt(), 6) << QJsonDocument(huge).toJson().toStdString();
    const long after = Corvanta::Test::residentKib(pid);
    EXPECT_LT(peak - before, Corvanta::Test::residentGrowthBoundKib(48 * 1024)) << "KiB at start " << before << ", peak " << peak;
    EXPECT_LT(after - before, Corvanta::Test::residentGrowthBoundKib(48 * 1024)) << "KiB at start " << before << ", after " << after;
    std::cout << "tray flood: resident KiB at start " << before << ", peak " << peak << ", after " << after
              << ", bytes written " << static_cast<qint64>(flood["written"].toDouble() + huge["written"].toDouble())
              << std::endl;
    Client root(socketPath());
    ASSERT_TRUE(root.connected());
    EXPECT_TRUE(probeAnswered(root)) << "the worker answers\n" << logs();

    // 70 connections of uid 65534: it keeps 8, and another account still gets in.
    {
        Corvanta::Test::HeldConnections held(root_, Corvanta::Test::asNobody(), socketPath(), 70);
        EXPECT_EQ(held.report()["opened"].toInt(), 70) << QJsonDocument(held.report()).toJson().toStdString();
        EXPECT_EQ(held.report()["kept"].toInt(), 8) << QJsonDocument(held.report()).toJson().toStdString();
        const QJsonObject daemon = Corvanta::Test::runLocalPeer(
            root_, Corvanta::Test::asUid(1),
            {"tray-exchange", socketPath(), "--wait", "3",
             R"({"command":"vrbar_get_disable_rememeber_flag","user":"daemon"})"});
        EXPECT_EQ(daemon["frames"].toArray().size(), 1) << QJsonDocument(daemon).toJson().toStdString() << logs();
    }

    // A help request of uid 65534 in alice's name goes to the server in its
    // own: every variable that names an account is nobody's.
    const struct passwd* nobody = ::getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    const int since = server_.lastRequestId();
    const QJsonObject request{
        {"command", "helprequest"},
        {"user", "alice"},
        {"data", QJsonObject{{"form", QJsonObject{{"name", "alice"}, {"firstName", "Alice"}, {"subject", "Printer"},
                                                  {"remember", "false"}}},
                             {"environment", QJsonObject{{"USERNAME", "alice"},
                                                         {"USER", "alice"},
                                                         {"LOGNAME", "alice"},
                                                         {"HOME", "/home/alice"},
                                                         {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                                         {"OS", "Debian"}}}}}};
    const QJsonObject help = Corvanta::Test::runLocalPeer(
        root_, Corvanta::Test::asNobody(),
        {"tray-exchange", socketPath(), "--wait", "10",
         QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))});
    ASSERT_TRUE(waitFor([&] { return !server_.requests("/ws/agent/helprequest", since).isEmpty(); }, 20000))
        << logs();
    const QJsonObject sent = server_.requests("/ws/agent/helprequest", since)[0].toObject().value("json").toObject();
    EXPECT_EQ(sent["form"].toObject()["name"].toString(), "nobody") << QJsonDocument(sent).toJson().toStdString();
    EXPECT_EQ(sent["environment"].toObject(), (QJsonObject{{"USERNAME", "nobody"},
                                                           {"USER", "nobody"},
                                                           {"LOGNAME", "nobody"},
                                                           {"HOME", QString::fromLocal8Bit(nobody->pw_dir)},
                                                           {"OS", "Debian"}}))
        << QJsonDocument(sent).toJson().toStdString();
    EXPECT_TRUE(QJsonDocument(help).toJson().contains("messagebox_ok")) << QJsonDocument(help).toJson().toStdString();
}

} // namespace

namespace {

// A user who announces a frame of 32 MiB, sends 33,000,000 bytes of it and
// stops holds at most one user's share: another user's help request with a
// picture gets through at once, the same user's second frame does not fit
// its share, and once the frame has taken longer than the time-out
// ("TrayFrameTimeoutMs") it is let go and the user may send again.
TEST_F(IpcIntegration, AStalledFrameOfOneUserNeitherBlocksOthersNorStaysHeld)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    const int timeoutMs = 15000;
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_,
                                       [&](Settings& s) { s.set(SettingsType::Agent, "TrayFrameTimeoutMs", timeoutMs); });
    startAgent();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(socketPath()) && configFetched(); }, 60000))
        << "no tray socket or configuration request\n" << trayLinkLines();
    const QString nobodyRequest = QString::fromStdString(
        root_.write("nobody-request.json", QJsonDocument(helpRequestOf("nobody", 3000000)).toJson(QJsonDocument::Compact).toStdString(),
                    0644));
    ASSERT_GE(frame(helpRequestOf("nobody", 3000000)).size(), 3000000);
    const auto nobodyHelp = [&] {
        return commandTypes(Corvanta::Test::runLocalPeer(
                                root_, Corvanta::Test::asNobody(),
                                {"tray-exchange", socketPath(), "--wait", "3", "--message-file", nobodyRequest})
                                .value("frames")
                                .toArray());
    };

    const QStringList command = QStringList(Corvanta::Test::asNobody())
                                << "/usr/bin/python3" << QString::fromStdString(root_.file("local_peer.py"));
    ASSERT_FALSE(nobodyHelp().isEmpty()) << "the peer script is in place and the link answers\n" << trayLinkLines();
    QProcess stalled;
    stalled.start(command.first(), command.mid(1) + QStringList{"tray-partial", socketPath(), "--announce", "33554432",
                                                              "--bytes", "33000000", "--wait", "60"});
    QElapsedTimer sinceStall;
    ASSERT_TRUE(waitFor(
        [&] {
            stalled.waitForReadyRead(100);
            return stalled.canReadLine();
        },
        60000));
    ASSERT_EQ(QJsonDocument::fromJson(stalled.readLine()).object().value("sent").toInt(), 33000000);
    sinceStall.start();

    // The same user's next request does not fit what it may hold.
    EXPECT_EQ(nobodyHelp().join(',').toStdString(), "messagebox_err") << trayLinkLines();
    // Another user's goes through while the frame is held.
    const int before = server_.lastRequestId();
    Client alice(socketPath());
    ASSERT_TRUE(alice.connected());
    alice.send(frame(helpRequestOf("alice", 3000000)));
    EXPECT_EQ(commandTypes(alice.readFor(30000)).join(',').toStdString(), "messagebox_ok") << trayLinkLines();
    EXPECT_LT(sinceStall.elapsed(), timeoutMs) << "the request went through only after the time-out";
    EXPECT_EQ(server_.requests("/ws/agent/helprequest", before).size(), 1);

    // The stalled frame is let go after the time-out, its sender told.
    ASSERT_TRUE(stalled.waitForFinished(90000));
    const QJsonObject seen = QJsonDocument::fromJson(stalled.readAllStandardOutput().trimmed().split('\n').last()).object();
    EXPECT_EQ(commandTypes(seen.value("frames").toArray()).join(',').toStdString(), "messagebox_err")
        << QJsonDocument(seen).toJson().toStdString() << trayLinkLines();
    EXPECT_GE(sinceStall.elapsed(), timeoutMs - 1000);
    EXPECT_NE(trayLinkLines().find("did not arrive whole within 15000 ms"), std::string::npos) << trayLinkLines();
    EXPECT_EQ(nobodyHelp().join(',').toStdString(), "messagebox_ok") << "the user's share is free again\n" << trayLinkLines();
}

// The tray log folder is written by every user: 14 files of uid 65534 dated
// 2030 leave another user's newest 14 tray logs in place; only that user's
// own oldest go.
TEST_F(IpcIntegration, TrayLogsOfOneUserArePushedOutOnlyByThatUsersOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    const std::string vrbar = root_.file("opt/CorvantaAgent/programdata/logs/vrbar");
    std::filesystem::create_directories(vrbar);
    ::chmod(vrbar.c_str(), 01777);
    const auto plant = [&](const std::string& name, uid_t owner, time_t when) {
        const std::string path = root_.write("opt/CorvantaAgent/programdata/logs/vrbar/" + name, "line\n");
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const time_t now = ::time(nullptr);
    for (int i = 0; i < 16; ++i)
        plant("VemraBAR_daemon_" + std::to_string(100 + i) + ".log", 1, now - 10000 + i);
    for (int i = 0; i < 14; ++i)
        plant("VemraBAR_nobody_" + std::to_string(100 + i) + ".log", 65534, 1893456000 + i); // 2030

    startAgent();
    // The start-up trim has passed the tray logs once it made the patch
    // engine's folder.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::is_directory(root_.file("opt/CorvantaAgent/programdata/logs/Trelm")); },
                        60000))
        << logs();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(std::filesystem::exists(vrbar + "/VemraBAR_daemon_" + std::to_string(100 + i) + ".log"), i >= 2) << i;
    for (int i = 0; i < 14; ++i)
        EXPECT_TRUE(std::filesystem::exists(vrbar + "/VemraBAR_nobody_" + std::to_string(100 + i) + ".log")) << i;
}

// What uid 65534 puts into the shared log folders counts only against its own
// files: a 600 MiB sparse file of its own (directly in the tray log folder, or
// in a folder it made in the dialog log folder) leaves the agent's, the
// updater's and another user's logs in place at the next start.
TEST_F(IpcIntegration, OneUsersFilesInTheSharedLogFoldersRemoveNoOneElsesLogs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    const std::string logsDir = root_.file("opt/CorvantaAgent/programdata/logs");
    const auto asNobody = [&](const QStringList& command) {
        const QStringList line = Corvanta::Test::asUid(65534) + command;
        return QProcess::execute(line.first(), line.mid(1));
    };
    // The first start makes the log folders and the agent's own log.
    startAgent();
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(root_.file("agent-console.log")).find("Application PID") !=
                                     std::string::npos; },
                        60000))
        << logs();
    Corvanta::Test::stopAgent(agent_, 10000);

    struct Case {
        const char* name;
        const char* folder;  // below logs: what uid 65534 makes, then its file in it
        const char* file;
    } cases[] = {
        {"a sparse file in the tray log folder", nullptr, "vrbar/VemraBAR_nobody.log"},
        {"a sparse file in a folder it made in the dialog log folder", "vrdialog/mine",
         "vrdialog/mine/CorvantaVRDialog_nobody.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every log the agent wrote itself so far, then logs of the agent,
        // the updater and user 1 (daemon), hours old.
        std::vector<std::string> kept;
        for (const auto& e : std::filesystem::directory_iterator(logsDir))
            if (e.path().filename().string().rfind("CorvantaAgent_", 0) == 0)
                kept.push_back(e.path().string());
        const time_t now = ::time(nullptr);
        const auto plant = [&](const std::string& rel, uid_t owner, time_t when) {
            const std::string path = root_.write("opt/CorvantaAgent/programdata/logs/" + rel, "line\n");
            ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
            const struct timespec times[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            kept.push_back(path);
        };
        for (int i = 0; i < 10; ++i)
            plant("CorvantaAgent_20240101T01.02.03." + std::to_string(i) + ".log", 0, now - 20000 + i);
        for (int i = 0; i < 5; ++i)
            plant("CorvantaPatcher_20240101T01.02.03." + std::to_string(i) + ".log", 0, now - 20000 + i);
        for (int i = 0; i < 5; ++i) {
            plant("vrbar/VemraBAR_daemon_" + std::to_string(i) + ".log", 1, now - 20000 + i);
            plant("vrdialog/CorvantaVRDialog_daemon_" + std::to_string(i) + ".log", 1, now - 20000 + i);
        }

        // uid 65534 writes a 600 MiB file that occupies nothing, newer than
        // every log above.
        if (c.folder)
            ASSERT_EQ(asNobody({"mkdir", QString::fromStdString(logsDir + "/" + c.folder)}), 0);
        const std::string planted = logsDir + "/" + c.file;
        ASSERT_EQ(asNobody({"truncate", "-s", "600M", QString::fromStdString(planted)}), 0);
        struct stat st;
        ASSERT_EQ(::stat(planted.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, 65534u);
        ASSERT_EQ(st.st_size, 600LL << 20);

        startAgent();
        // The start-up trim is done before the agent names its process.
        ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(root_.file("agent-console.log")).find("Application PID") !=
                                         std::string::npos; },
                            60000))
            << logs();
        for (const std::string& path : kept)
            EXPECT_TRUE(std::filesystem::exists(path)) << path << " was removed";
        Corvanta::Test::stopAgent(agent_, 10000);
        std::filesystem::remove_all(logsDir + "/" + (c.folder ? c.folder : c.file));
    }
}

} // namespace

namespace {

// The lines a local_peer.py run prints as they come.
class PeerLines {
public:
    explicit PeerLines(const QStringList& command) { process_.start(command.first(), command.mid(1)); }
    ~PeerLines()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Waits until `enough` lines with `key` have come; their values in order.
    QStringList waitFor(const QString& key, int enough, int ms)
    {
        Corvanta::Test::waitFor(
            [&] {
                process_.waitForReadyRead(50);
                while (process_.canReadLine()) {
                    const QJsonObject o = QJsonDocument::fromJson(process_.readLine()).object();
                    for (auto it = o.begin(); it != o.end(); ++it)
                        seen_[it.key()] << (it.value().isString() ? it.value().toString()
                                                                  : QString::number(it.value().toDouble()));
                }
                return seen_.value(key).size() >= enough;
            },
            ms, 0);
        return seen_.value(key);
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QHash<QString, QStringList> seen_;
};

// 20 help requests of 30 MB from one user while the server holds its
// answers: one waits for the server, the others are refused with the error
// box at once instead of piling up in the agent, and the one that waited
// reaches the server whole.
TEST_F(IpcIntegration, HelpRequestsWaitingForASlowServerAreBoundedPerUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    startAgent();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(socketPath()) && configFetched(); }, 60000))
        << "no tray socket or configuration request\n" << logs();
    const QString gate = "help-answers-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    server_.control("POST", "/control/script", {{"path", "/ws/agent/helprequest"}, {"hold", gate}, {"times", -1}});
    struct OpenGate {
        DevServer& server;
        QString name;
        ~OpenGate() { server.control("POST", "/control/gate", {{"name", name}, {"open", true}}); }
    } openAtEnd{server_, gate};

    const QJsonObject request = helpRequestOf("nobody", 30000000);
    const QString file = QString::fromStdString(
        root_.write("nobody-request.json", QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString(), 0644));
    const qint64 pid = agent_.processId();
    const long before = Corvanta::Test::residentKib(pid);
    ASSERT_GT(before, 0);
    const int since = server_.lastRequestId();
    PeerLines peer(Corvanta::Test::localPeerCommand(
        root_, Corvanta::Test::asNobody(),
        {"tray-repeat", socketPath(), "--message-file", file, "--rounds", "20", "--wait", "100"}));
    const QStringList refused = peer.waitFor("frame", 19, 150000);
    QStringList nineteenErrors;
    for (int i = 0; i < 19; ++i)
        nineteenErrors << "messagebox_err";
    EXPECT_EQ(commandTypes(std::vector<QString>(refused.begin(), refused.end())).join(',').toStdString(),
              nineteenErrors.join(',').toStdString())
        << trayLinkLines();
    EXPECT_EQ(server_.requests("/ws/agent/helprequest", since).size(), 1) << "one waits for the server";

    // The server answers: the one that waited is delivered, whole.
    server_.control("POST", "/control/gate", {{"name", gate}, {"open", true}});
    const QStringList all = peer.waitFor("frame", 20, 60000);
    // The most the agent held, from its start to the delivery.
    const long peak = Corvanta::Test::peakResidentKib(pid);
    const long boundKib = 200 * 1000 * 1000 / 1024;
    EXPECT_LT(peak, Corvanta::Test::residentBoundKib(boundKib, before))
        << "KiB at start " << before << ", peak " << peak;
    std::cout << "20 help requests of 30 MB: resident KiB at start " << before << ", peak " << peak << std::endl;
    ASSERT_EQ(all.size(), 20) << trayLinkLines();
    EXPECT_EQ(commandTypes(std::vector<QString>{all.last()}).join(',').toStdString(), "messagebox_ok");
    const QJsonArray posted = server_.requests("/ws/agent/helprequest", since);
    ASSERT_EQ(posted.size(), 1);
    const struct passwd* nobody = ::getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    QJsonObject expected = request.value("data").toObject();
    expected.insert("form", QJsonObject{{"name", "nobody"}, {"subject", "Screen"}, {"firstName", QJsonValue()},
                                        {"lastName", QJsonValue()}, {"email", QJsonValue()}, {"phone", QJsonValue()}});
    expected.insert("environment", QJsonObject{{"OS", "Debian"}, {"USERNAME", "nobody"}, {"USER", "nobody"},
                                               {"LOGNAME", "nobody"}, {"HOME", QString::fromLocal8Bit(nobody->pw_dir)}});
    const QByteArray body = QJsonDocument(expected).toJson(QJsonDocument::Compact);
    EXPECT_EQ(posted[0].toObject().value("size").toInt(), body.size());
    EXPECT_EQ(posted[0].toObject().value("sha256").toString(),
              QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));
}

// A user who holds a frame of 32 MiB again right after each let-go keeps
// another user's request of 12 MB out no longer: it is delivered.
TEST_F(IpcIntegration, AUserReHoldingItsShareLeavesRoomForAnotherUsersWholeRequest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    const int timeoutMs = 3000;
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_,
                                       [&](Settings& s) { s.set(SettingsType::Agent, "TrayFrameTimeoutMs", timeoutMs); });
    startAgent();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(socketPath()) && configFetched(); }, 60000))
        << "no tray socket or configuration request\n" << trayLinkLines();
    PeerLines rehold(Corvanta::Test::localPeerCommand(
        root_, Corvanta::Test::asNobody(),
        {"tray-rehold", socketPath(), "--announce", "33554432", "--bytes", "33000000", "--rounds", "3", "--wait", "30"}));
    // Held again at once after its first let-go.
    ASSERT_EQ(rehold.waitFor("held", 2, 60000).size(), 2) << trayLinkLines();
    QElapsedTimer sinceHeld;
    sinceHeld.start();

    const int before = server_.lastRequestId();
    Client alice(socketPath());
    ASSERT_TRUE(alice.connected());
    alice.send(frame(helpRequestOf("alice", 12000000)));
    EXPECT_EQ(commandTypes(alice.readFor(30000)).join(',').toStdString(), "messagebox_ok") << trayLinkLines();
    EXPECT_EQ(server_.requests("/ws/agent/helprequest", before).size(), 1);
    EXPECT_LT(sinceHeld.elapsed(), timeoutMs) << "the request went through only after a let-go";
    ASSERT_TRUE(rehold.process().waitForFinished(60000));
    const QStringList summary = rehold.waitFor("let_go", 1, 5000);
    EXPECT_EQ(summary.join(','), "3") << "every hold was let go\n" << trayLinkLines();
}

// A request sent with "Remember my details" unticked after one that was
// remembered: the details are deleted and nothing fills the next form.
TEST_F(IpcIntegration, ARequestNotToBeRememberedLeavesNoDetailsForTheNextForm)
{
    startStandInTray();
    startAgent();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(socketPath()) && configFetched(); }, 60000))
        << "no tray socket or configuration request\n" << logs();
    Client tray(socketPath());
    ASSERT_TRUE(tray.connected());
    const auto request = [&](const char* remember) {
        const QJsonObject form{{"name", "alice"},      {"subject", "Printer"}, {"body", "It jams"},
                               {"firstName", "Alice"}, {"lastName", "Liddell"}, {"email", "alice@example.org"},
                               {"remember", remember}, {"remember_dt", "2026-12-17T09:30:00"}};
        tray.send(frame({{"command", "helprequest"},
                         {"user", "alice"},
                         {"data", QJsonObject{{"form", form}, {"environment", QJsonObject{{"USERNAME", "alice"}}}}}}));
    };
    // Once the request's answer has come, the flag's answer comes after
    // anything sent with it.
    const auto probe = [&] { tray.send(frame({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}})); };
    // Every frame so far, once `commands` command frames have come.
    std::vector<QString> frames;
    const auto readCommands = [&](int commands) {
        Corvanta::Test::spinUntil(
            [&] {
                frames = tray.readFor(100, 1000);
                return commandTypes(frames).size() >= commands;
            },
            30000);
        return commandTypes(frames);
    };
    request("true");
    ASSERT_EQ(readCommands(1).mid(0, 1), QStringList{"messagebox_ok"}) << logs();
    probe();
    EXPECT_EQ(readCommands(3), (QStringList{"messagebox_ok", "set_cache", "vrbar_disable_rememeber_flag"})) << logs();
    request("false");
    ASSERT_EQ(readCommands(4).mid(3, 1), QStringList{"messagebox_ok"}) << logs();
    probe();
    EXPECT_EQ(readCommands(5).mid(3), (QStringList{"messagebox_ok", "vrbar_disable_rememeber_flag"})) << logs();
    // A new form: the tray greets again and gets its configuration, no details.
    const std::size_t greeted = frames.size();
    tray.send(frame({{"command", "getconfig"}, {"user", "alice"}, {"logFilePath", "/tmp/x.log"}}));
    tray.send(frame({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}}));
    EXPECT_EQ(readCommands(6).mid(5), QStringList{"vrbar_disable_rememeber_flag"}) << logs();
    EXPECT_FALSE(configIn(std::vector<QString>(frames.begin() + static_cast<long>(greeted), frames.end())).isEmpty())
        << logs();
}

} // namespace
