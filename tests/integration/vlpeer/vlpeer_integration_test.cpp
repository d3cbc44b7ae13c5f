// The streamer peer end to end: the server's caller asks ".vl.start" for a
// session, the agent downloads the stand-in streamer from the development
// server over https, installs it under the root's /opt/VemraRemote and
// starts it with the session document; the next call finds it ready.

#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "agent-common/ziputils.h"
#include "base/root_paths.h"
#include "qt-svclib/workers/vlpeer/streamer_processes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUuid>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;

namespace {

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

QString sessionKey(qint64 validTill, const QByteArray& sessionName)
{
    QByteArray bytes(184, '\x22');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((static_cast<quint64>(validTill) >> (8 * i)) & 0xff);
    QByteArray name = sessionName;
    name.append(QByteArray(32 - name.size(), '\0'));
    bytes.replace(8, 32, name);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Answers -app-version, ends its own sessions with -x and, with -f, keeps a
// copy of the session document in VL_LOGDIR and runs until ended.
const char* const kStandIn = "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "  -app-version) echo 1.2.3 ;;\n"
                             "  -x) pkill -f -- \"$0 -f\"; exit 0 ;;\n"
                             "  -f) cp \"$2\" \"$VL_LOGDIR/session-$$.json\"; while :; do sleep 0.2; done ;;\n"
                             "esac\n";

class VLPeerIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Common::setRootOverride(root_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(root_.file("user")));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(root_.file("user")));
        SettingsStorageParams::global() = SettingsStorageParams();
        Settings::resetInstance();
        auto* s = Settings::instance();
        s->set(SettingsType::Server, "Host", "https://127.0.0.1");
        s->set(SettingsType::Server, "Port", server_.httpsPort());
        s->set(SettingsType::Server, "ClientUID", clientUid_);
        s->set(SettingsType::Server, "ExtraCaFile", server_.caFile());
        s->set(SettingsType::Agent, "SystemdTimersForceOn", true);
        s->sync();
        Settings::resetInstance();
        SettingsStorageParams::global() = SettingsStorageParams();
        Corvanta::Common::clearRootOverride();
        server_.control("POST", "/control/authorize", QJsonObject{{"default", true}, {"rules", QJsonArray()}});
    }

    void TearDown() override
    {
        if (agent_.state() != QProcess::NotRunning) {
            agent_.kill();
            agent_.waitForFinished(5000);
        }
        // The streamers this test's agent started.
        VLPeer::signalProgram(program(), SIGKILL);
    }

    QString program() const { return QString::fromStdString(root_.file("opt/VemraRemote/rozuvezere")); }

    void startAgent()
    {
        for (const char* tool : {"systemctl", "service", "crontab"})
            root_.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n", 0755);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", QString::fromStdString(root_.file("bin")) + ":" + env.value("PATH"));
        env.insert("CORVANTA_ROOT", QString::fromStdString(root_.path()));
        env.insert("DAEMON_RUN", "1");
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(root_.file("user-config")));
        env.insert("USER", "root");
        for (const char* name : {"VR_TERM_STREAMER", "VR_KEEP_STREAMER", "IGNORE_VERSION_MISMATCH",
                                 "VR_STREAMER_LINUX_START_COMMAND", "VR_STREAMER_AUTO_UPDATE_WINDOW"})
            env.remove(name);
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")));
        agent_.start(QStringLiteral(CORVANTA_AGENT_BINARY), QStringList());
        ASSERT_TRUE(agent_.waitForStarted(10000));
    }

    int nodeId()
    {
        const QJsonArray nodes = server_.control("GET", "/control/nodes").toObject().value("nodes").toArray();
        for (const auto& n : nodes)
            if (n.toObject().value("clientUid").toString() == clientUid_)
                return n.toObject().value("nodeId").toInt();
        return 0;
    }

    QJsonObject call(const QString& procedure, const QJsonArray& args = {}, const QJsonObject& kwargs = {})
    {
        QJsonObject body{{"node", nodeId()}, {"procedure", procedure}, {"role", "backend"}, {"timeout", 30}};
        if (!args.isEmpty())
            body.insert("args", args);
        if (!kwargs.isEmpty())
            body.insert("kwargs", kwargs);
        return server_.control("POST", "/control/call", body).toObject();
    }

    QStringList sessionCopies() const
    {
        return QDir(QString::fromStdString(root_.file("opt/VemraRemote/logs")))
            .entryList({"session-*.json"}, QDir::Files, QDir::Time);
    }

    std::string console() const
    {
        std::string logs;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(root_.file("opt/CorvantaAgent/programdata/logs"), ec))
            if (e.is_regular_file())
                logs += Corvanta::Test::readFile(e.path().string());
        return logs.size() > 8000 ? logs.substr(logs.size() - 8000) : logs;
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    QProcess agent_;
};

TEST_F(VLPeerIntegration, AFreshKeyInstallsAndStartsTheStreamerAndTheNextCallIsReady)
{
    TempDir build;
    const std::string standIn = build.write("rozuvezere", kStandIn, 0755);
    ASSERT_TRUE(Corvanta::Common::zipFile(build.file("streamer.zip"), standIn));
    QFile zip(QString::fromStdString(build.file("streamer.zip")));
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
    const QJsonObject published = server_.control("POST", "/control/file",
                                                  QJsonObject{{"name", "VemraRemote/rozuvezere_1.2.3.zip"},
                                                              {"body_b64", QString::fromLatin1(zip.readAll().toBase64())}})
                                      .toObject();
    const QString url = published.value("url").toString();
    ASSERT_TRUE(url.startsWith("https://127.0.0.1:")) << url.toStdString();

    startAgent();
    ASSERT_TRUE(waitFor([&] { return nodeId() != 0; }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor(
        [&] { return call(".ping").value("result").toObject().value("args").toArray() == QJsonArray{"OK"}; }, 30000))
        << console();

    const QJsonObject request{
        {"streamer_version", "1.2.3"},
        {"streamer_url_64", url},
        {"key", sessionKey(QDateTime::currentMSecsSinceEpoch() + 600000, "sess-int")},
        {"salt", "s4lt"},
        {"settings", QString::fromLatin1(QByteArray("{\"fps\":30}").toBase64())},
    };
    const QJsonArray args{"first", "https://rp.example/session/7"};
    const QJsonObject first = call(".vl.start", args, request);
    ASSERT_EQ(first.value("result").toObject().value("args").toArray(), QJsonArray{"INSTALLING"})
        << QJsonDocument(first).toJson().toStdString() << console();

    ASSERT_TRUE(waitFor([&] { return sessionCopies().size() == 1; }, 30000)) << console();
    EXPECT_TRUE(QFileInfo(program()).isExecutable());
    QFile copy(QString::fromStdString(root_.file("opt/VemraRemote/logs/")) + sessionCopies().first());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    const QJsonObject document = QJsonDocument::fromJson(copy.readAll()).object();
    EXPECT_EQ(document.value("keyData").toObject().value("sessionName").toString(), "sess-int");
    EXPECT_EQ(document.value("rpUrl").toString(), "https://rp.example/session/7");
    EXPECT_EQ(document.value("version").toString(), "1.2.3");
    EXPECT_EQ(document.value("settings").toObject(), QJsonObject({{"fps", 30}}));
    EXPECT_TRUE(document.contains("serverTimeOffset")) << "the login's clock offset reaches the session";
    EXPECT_EQ(VLPeer::processesOfProgram(program()).size(), 1u);

    const QJsonObject second = call(".vl.start", args, request);
    EXPECT_EQ(second.value("result").toObject().value("args").toArray(), QJsonArray{"READY"})
        << QJsonDocument(second).toJson().toStdString() << console();
    EXPECT_TRUE(waitFor([&] { return sessionCopies().size() == 2; }, 10000));
    EXPECT_EQ(server_.requests("/files/VemraRemote/rozuvezere_1.2.3.zip").size(), 1) << "one download";
}

} // namespace
