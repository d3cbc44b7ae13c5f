// The streamer peer end to end: the server's caller asks ".vl.start" for a
// session, the agent downloads the stand-in streamer from the development
// server over https, installs it under the root's /opt/VemraRemote and
// starts it with the session document; the next call finds it ready.

#include "agent_under_test.h"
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
using Corvanta::Test::waitFor;

namespace {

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
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        server_.control("POST", "/control/authorize", QJsonObject{{"default", true}, {"rules", QJsonArray()}});
    }

    void TearDown() override
    {
        Corvanta::Test::killAgent(agent_);
        // The streamers this test's agent started.
        VLPeer::signalProgram(program(), SIGKILL);
    }

    QString program() const { return QString::fromStdString(root_.file("opt/VemraRemote/rozuvezere")); }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        for (const char* name : {"VR_TERM_STREAMER", "VR_KEEP_STREAMER", "IGNORE_VERSION_MISMATCH",
                                 "VR_STREAMER_LINUX_START_COMMAND", "VR_STREAMER_AUTO_UPDATE_WINDOW"})
            env.remove(name);
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }

    int nodeId() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }

    QJsonObject call(const QString& procedure, const QJsonArray& args = {}, const QJsonObject& kwargs = {})
    {
        return Corvanta::Test::callAgent(server_, nodeId(), procedure, "backend", 30, args, kwargs);
    }

    QStringList sessionCopies() const
    {
        return QDir(QString::fromStdString(root_.file("opt/VemraRemote/logs")))
            .entryList({"session-*.json"}, QDir::Files, QDir::Time);
    }

    std::string console() const { return Corvanta::Test::agentLog(root_, 8000); }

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
