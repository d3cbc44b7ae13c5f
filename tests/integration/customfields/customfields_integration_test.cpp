// The agent program with its custom-fields worker against the development
// server, in a temporary installation root, used through the corvanta-cli it
// deploys: reads and writes of device and documentation fields, the access
// rules, and the submission of a change (also across a restart).

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUuid>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>
#include <thread>

#include <sys/stat.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

QByteArray sha256Of(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

const char* kAttributes = R"([
 {"attributeId":17,"attributeName":"color","attributeType":"TEXT","value":"blue","valueId":5,"entityType":"NODE",
  "scriptPermission":"READ_WRITE","attributeDefinitionScope":["NODE"]},
 {"attributeId":18,"attributeName":"secret","attributeType":"TEXT_ENCRYPTED","value":null,"valueId":12,
  "entityType":"NODE","attributeDefinitionScope":["NODE"]},
 {"attributeId":19,"attributeName":"locked","attributeType":"TEXT","value":"x","valueId":6,"entityType":"NODE",
  "scriptPermission":"READ_ONLY","attributeDefinitionScope":["NODE"]},
 {"attributeId":21,"attributeName":"size","attributeType":"DROPDOWN","value":"s","valueId":7,"entityType":"NODE",
  "valueOptions":[{"uid":"s","name":"Small"},{"uid":"l","name":"Large"}],"attributeDefinitionScope":["NODE"]}])";

const char* kDocumentation = R"({"isDocumentationDelegate":true,"agentDocumentTemplates":[
 {"id":5,"name":"Servers","clientDocuments":[
   {"id":40,"name":"Alpha","created":true,"attributes":[
     {"attributeId":31,"attributeName":"port","attributeType":"NUMERIC","value":22,"valueId":70,"entityType":"DOC"}]},
   {"id":41,"name":"Beta","created":true,"attributes":[
     {"attributeId":31,"attributeName":"port","attributeType":"NUMERIC","value":80,"valueId":72,"entityType":"DOC"}]}]},
 {"id":6,"name":"Network","clientDocuments":[
   {"id":60,"name":"Network","created":true,"attributes":[
     {"attributeId":33,"attributeName":"gateway","attributeType":"TEXT","value":"10.0.0.1","valueId":73,
      "entityType":"DOC"}]}]}]})";

class CustomFieldsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);

        // Server-wide custom-field data.
        const QJsonObject docs[] = {
            {{"path", "/ws/agent/attributes"}, {"body_text", kAttributes}, {"content_type", "application/json"}},
            {{"path", "/ws/agent/client/documentation"}, {"body_text", kDocumentation},
             {"content_type", "application/json"}},
            {{"path", "/ws/agent/itam-tags/all"}, {"body_text", R"([{"id":3,"name":"web"}])"},
             {"content_type", "application/json"}},
            {{"path", "/ws/agent/itam-tags/ids"}, {"body_text", "[3]"}, {"content_type", "application/json"}},
        };
        for (const QJsonObject& d : docs)
            server_.control("POST", "/control/document", d);
        server_.control("DELETE", "/control/script");
        startId_ = server_.lastRequestId();
    }

    void TearDown() override
    {
        Corvanta::Test::killAgent(agent_);
        server_.control("DELETE", "/control/script");
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", QString::fromStdString(root_.file("bin")) + ":" + env.value("PATH"));
        env.insert("CORVANTA_ROOT", QString::fromStdString(root_.path()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(root_.file("user-config")));
        env.remove("VEMRA_SECURE_CHAIN_TOKEN");
        return env;
    }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = environment();
        env.insert("DAEMON_RUN", "1");
        env.insert("USER", "root");
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    }

    void stopAgent()
    {
        ::kill(static_cast<pid_t>(agent_.processId()), SIGTERM);
        ASSERT_TRUE(agent_.waitForFinished(20000)) << log();
    }

    QString tool() const { return QString::fromStdString(root_.file("opt/CorvantaAgent/programdata/corvanta-cli")); }
    QString socketPath() const { return QString::fromStdString(root_.file("tmp/cfipc0")); }

    struct Result {
        int code = -1;
        QString out;
        QString err;
    };
    Result cli(const QStringList& args)
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(tool(), args);
        p.waitForFinished(15000);
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
                QString::fromUtf8(p.readAllStandardError()).trimmed()};
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    QJsonObject call(const QString& procedure, const QJsonArray& args)
    {
        QJsonObject body{{"node", nodeId().toInt()}, {"procedure", procedure}, {"args", args},
                         {"role", "backend"}, {"timeout", 10}};
        return server_.control("POST", "/control/call", body).toObject();
    }

    // Submissions of the device fields after `since`, as JSON bodies.
    QList<QJsonArray> submissions(int since, int status = 0)
    {
        QList<QJsonArray> out;
        for (const auto& r : server_.requests("/ws/agent/submit/attributes", since)) {
            const QJsonObject o = r.toObject();
            if (o.value("method").toString() != "PATCH" || (status && o.value("status").toInt() != status))
                continue;
            out << QJsonDocument::fromJson(o.value("body").toString().toUtf8()).array();
        }
        return out;
    }

    std::string log() const { return Corvanta::Test::agentLog(root_); }

    void waitForSocket()
    {
        ASSERT_TRUE(waitFor([&] { return cli({"get", "color"}).code == 0; }, 45000))
            << cli({"get", "color"}).err.toStdString() << log();
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(CustomFieldsIntegration, ToolReadsAndWritesThroughTheAgent)
{
    startAgent();
    waitForSocket();

    // The deployed tool is the built one, 0755, and stays as it is at the next start.
    struct stat st {};
    ASSERT_EQ(::stat(tool().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(sha256Of(tool()), sha256Of(QStringLiteral(CORVANTA_CLI_BINARY)));
    struct stat sock {};
    ASSERT_EQ(::stat(socketPath().toLocal8Bit().constData(), &sock), 0);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));

    struct Step {
        QStringList args;
        int code;
        QString out; // standard output, or standard error for code 1
    };
    const Step steps[] = {
        {{"get", "color"}, 0, "blue"},
        {{"set", "color", "red"}, 0, ""},
        {{"get", "color"}, 0, "red"},
        {{"clear", "color"}, 0, ""},
        {{"get", "color"}, 0, ""},
        {{"options", "size"}, 0, "l=Large\ns=Small"},
        {{"templates", "--names"}, 0, "Servers\nNetwork"},
        {{"documents", "Servers"}, 0, "40=Alpha\n41=Beta"},
        {{"get", "Servers", "Beta", "port"}, 0, "80"},
        {{"org-set", "Servers", "Beta", "port", "8080"}, 0, ""},
        {{"get", "Servers", "Beta", "port"}, 0, "8080"},
        {{"org-set", "Network", "gateway", "10.0.0.254"}, 0, ""},
        {{"get", "Network", "gateway"}, 0, "10.0.0.254"},
        {{"get", "secret"}, 1, "Access to requested secure field value possible only from automation script"},
        {{"tag-get"}, 1, "Access to tags is possible only from automation script"},
        {{"set", "locked", "y"}, 1, "Unable to update read-only attribute"},
    };
    for (const Step& s : steps) {
        const Result r = cli(s.args);
        EXPECT_EQ(r.code, s.code) << s.args.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_EQ(s.code == 0 ? r.out : r.err, s.out) << s.args.join(' ').toStdString();
    }

    // A raw client that skips the tool's own checks is refused by the agent.
    QLocalSocket raw;
    raw.connectToServer(socketPath());
    ASSERT_TRUE(raw.waitForConnected(3000));
    raw.write(R"({"cmd":"set","fields":[{"attributeName":"locked","attributeId":19,"value":"forced"}]})");
    QByteArray answer;
    waitFor([&] {
        raw.waitForReadyRead(100);
        answer += raw.readAll();
        return QJsonDocument::fromJson(answer).isObject();
    }, 5000);
    const QJsonObject reply = QJsonDocument::fromJson(answer).object();
    EXPECT_EQ(reply.value("res").toInt(), 1) << answer.toStdString();
    EXPECT_EQ(reply.value("errorText").toString(), "Unable to update read-only attribute");

    // The configuration push of the device fields answers "OK".
    QJsonObject push;
    ASSERT_TRUE(waitFor([&] {
        push = call(".fetch", QJsonArray{"CUSTOMFIELDS_CONFIG"});
        return push.value("result").toObject().value("args").toArray() == QJsonArray{"OK"};
    }, 30000)) << QJsonDocument(push).toJson().toStdString() << log();

    stopAgent();
    struct stat before {};
    ::stat(tool().toLocal8Bit().constData(), &before);
    startAgent();
    waitForSocket();
    struct stat after {};
    ::stat(tool().toLocal8Bit().constData(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the tool was rewritten";
    EXPECT_EQ(before.st_mtime, after.st_mtime);
}

TEST_F(CustomFieldsIntegration, ChangeIsSubmittedAndSurvivesARestart)
{
    // Changes go out at the worker's heartbeat: a short one keeps the case
    // from waiting a whole default period three times.
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_,
                                       [](Settings& s) { s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000); });
    startAgent();
    waitForSocket();
    const int since = server_.lastRequestId();
    ASSERT_EQ(cli({"set", "color", "red"}).code, 0);
    ASSERT_TRUE(waitFor([&] { return !submissions(since).isEmpty(); }, 65000)) << log();
    const QJsonArray expected{QJsonObject{{"attributeId", 17}, {"entityType", "NODE"}, {"value", "red"}, {"valueId", 5}}};
    EXPECT_EQ(submissions(since).first(), expected);

    // Every submission fails; the agent stops with the change queued.
    server_.script(QJsonObject{{"path", "/ws/agent/submit/attributes"}, {"status", 500},
                               {"body_text", "{\"errorMessage\":\"busy\"}"}, {"times", -1}});
    const int failing = server_.lastRequestId();
    ASSERT_EQ(cli({"set", "color", "green"}).code, 0);
    ASSERT_TRUE(waitFor([&] { return !submissions(failing).isEmpty(); }, 65000)) << log();
    stopAgent();
    server_.control("DELETE", "/control/script");

    const int restarted = server_.lastRequestId();
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !submissions(restarted, 200).isEmpty(); }, 90000)) << log();
    const QJsonArray green{QJsonObject{{"attributeId", 17}, {"entityType", "NODE"}, {"value", "green"}, {"valueId", 5}}};
    EXPECT_EQ(submissions(restarted, 200).first(), green);
}

// Other users on the socket, as uid 65534 (and a second uid) would come.
TEST_F(CustomFieldsIntegration, OtherUsersFloodingTheSocketStayBoundedAndLockNobodyOut)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    ::chmod(root_.path().c_str(), 0755); // the socket's folders, reachable by every user
    startAgent();
    waitForSocket();
    const qint64 pid = agent_.processId();
    const long before = Corvanta::Test::residentKib(pid);
    ASSERT_GT(before, 0);

    // Requests that never end, 16 connections at a time writing 4 MiB each
    // (twice the most a connection may hold), three times over.
    long peak = before;
    const QJsonObject flood = Corvanta::Test::runLocalPeer(
        root_, Corvanta::Test::asNobody(),
        {"cf-flood", socketPath(), "--connections", "16", "--bytes", QString::number(4 << 20), "--rounds", "3"}, pid,
        &peak);
    ASSERT_FALSE(flood.isEmpty()) << "the flood did not run\n" << log();
    EXPECT_GE(flood["written"].toDouble(), 3 * 16 * 64 * 1024.0) << QJsonDocument(flood).toJson().toStdString();
    EXPECT_EQ(flood["dropped"].toInt() + flood["refused"].toInt(), 48) << QJsonDocument(flood).toJson().toStdString();
    const long after = Corvanta::Test::residentKib(pid);
    EXPECT_LT(peak - before, Corvanta::Test::residentGrowthBoundKib(32 * 1024)) << "KiB at start " << before << ", peak " << peak;
    EXPECT_LT(after - before, Corvanta::Test::residentGrowthBoundKib(32 * 1024)) << "KiB at start " << before << ", after " << after;
    std::cout << "custom-field flood: resident KiB at start " << before << ", peak " << peak << ", after " << after
              << ", bytes written " << static_cast<qint64>(flood["written"].toDouble()) << std::endl;
    EXPECT_NE(log().find("dropping client"), std::string::npos) << log();
    // The worker answers.
    const Result r = cli({"get", "color"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "blue");

    // 70 connections of uid 65534: it keeps 16, and another user still gets in.
    Corvanta::Test::HeldConnections held(root_, Corvanta::Test::asNobody(), socketPath(), 70);
    EXPECT_EQ(held.report()["opened"].toInt(), 70) << QJsonDocument(held.report()).toJson().toStdString();
    EXPECT_EQ(held.report()["kept"].toInt(), 16) << QJsonDocument(held.report()).toJson().toStdString();
    const QJsonObject second = Corvanta::Test::runLocalPeer(
        root_, Corvanta::Test::asUid(65533),
        {"cf-exchange", socketPath(), "--wait", "10", R"({"cmd":"get","fields":[{"attributeName":"color"}]})"});
    const QJsonObject reply = QJsonDocument::fromJson(second["reply"].toString().toUtf8()).object();
    EXPECT_EQ(reply["res"].toInt(-1), 0) << QJsonDocument(second).toJson().toStdString() << log();
    EXPECT_EQ(reply["fields"].toArray().at(0).toObject()["value"].toString(), "blue");
    held.release();
}

// Four accounts that are not root fill the socket's 64 places with
// connections that never send a request: root still gets its answers, and
// nobody else does.
TEST_F(CustomFieldsIntegration, RootIsAnsweredWhileOtherAccountsHoldEveryPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    ::chmod(root_.path().c_str(), 0755); // the socket's folders, reachable by every user
    startAgent();
    waitForSocket();

    std::vector<std::unique_ptr<Corvanta::Test::HeldConnections>> holders;
    int kept = 0;
    for (uid_t uid : {65530u, 65531u, 65532u, 65533u}) {
        holders.push_back(std::make_unique<Corvanta::Test::HeldConnections>(root_, Corvanta::Test::asUid(uid),
                                                                              socketPath(), 16));
        EXPECT_EQ(holders.back()->report()["kept"].toInt(), 16)
            << uid << ": " << QJsonDocument(holders.back()->report()).toJson().toStdString();
        kept += holders.back()->report()["kept"].toInt();
    }
    ASSERT_EQ(kept, 64) << log();

    // The socket is full for everybody else ...
    Corvanta::Test::HeldConnections fifth(root_, Corvanta::Test::asUid(65529), socketPath(), 1);
    EXPECT_EQ(fifth.report()["kept"].toInt(), 0) << QJsonDocument(fifth.report()).toJson().toStdString();
    // ... but root's tool is answered, again and again.
    for (int i = 0; i < 3; ++i) {
        const Result r = cli({"get", "color"});
        EXPECT_EQ(r.code, 0) << r.err.toStdString() << log();
        EXPECT_EQ(r.out, "blue");
    }
    for (auto& h : holders)
        h->release();
}

// A connection that begins a request and never ends it, or sends nothing,
// is dropped after the agent setting "CustomFieldsRequestTimeoutMs".
TEST_F(CustomFieldsIntegration, AnUnfinishedRequestIsDroppedAfterTheTimeOut)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    constexpr int timeoutMs = 1500;
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "CustomFieldsRequestTimeoutMs", timeoutMs);
    });
    ::chmod(root_.path().c_str(), 0755);
    startAgent();
    waitForSocket();

    struct Case {
        const char* what;
        QStringList sent;
    } cases[] = {
        {"half a request", {R"({"cmd":"get","fields":[{"attributeName":"col)"}},
        {"nothing at all", {}},
    };
    for (const Case& c : cases) {
        const QJsonObject seen = Corvanta::Test::runLocalPeer(
            root_, Corvanta::Test::asNobody(), QStringList{"cf-partial", socketPath(), "--wait", "30"} + c.sent);
        EXPECT_TRUE(seen["closed"].toBool()) << c.what << ": " << QJsonDocument(seen).toJson().toStdString() << log();
        // Not before its time, and well before the peer gave up.
        EXPECT_GE(seen["after"].toDouble(), 0.8 * timeoutMs / 1000.0) << c.what;
        EXPECT_LT(seen["after"].toDouble(), 25.0) << c.what;
    }
    EXPECT_NE(log().find("no complete request within 1500 ms"), std::string::npos) << log();
    // A whole request is still answered.
    const Result r = cli({"get", "color"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "blue");
}

} // namespace
