// The streamer peer worker: answers of ".vl.start", the install and start of
// a stand-in streamer (a shell script answering -app-version, -x and -f)
// served by a fake HTTP worker, and the background update.

#include "qt-svclib/workers/vlpeer/server_time_offset_provider.h"
#include "qt-svclib/workers/vlpeer/streamer_processes.h"
#include "qt-svclib/workers/vlpeer/vl_peer_worker.h"

#include "agent-common/ziputils.h"
#include "base/host_files.h"
#include "base/clock.h"
#include "logging/vr_logger.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/fake_invocation.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/qt_message_capture.h"
#include "support/scoped_root.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Corvanta::Test::spinUntil;
using json = nlohmann::json;

// Serves "https://files.test/<name>" from a folder; records every request.
class FakeNet : public INetWorker {
public:
    explicit FakeNet(std::string folder) : folder_(std::move(folder)) {}
    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod method, QObject* receiver, QByteArray,
                 const QString& path, NetJobCallback callback, NetRequestSetup setup, qint64, NetStopCallback) override
    {
        requests.push_back({method, path});
        QNetworkRequest request;
        if (setup)
            setup(request);
        retries.push_back(request.attribute(NetRequestAttribute::Retries).toInt());
        const int id = ++lastId_;
        auto job = std::make_shared<NetJob>(id, method, receiver, QByteArray(), QDateTime(), false);
        if (method == GETFILE) {
            const QString name = path.section('/', -1);
            QFile source(QString::fromStdString(folder_) + "/" + name);
            if (path.startsWith("https://files.test/") && source.open(QIODevice::ReadOnly)) {
                auto file = std::make_shared<QTemporaryFile>();
                file->open();
                file->write(source.readAll());
                file->flush();
                job->file = file;
                job->success = true;
                job->httpCode = 200;
            } else {
                job->httpCode = 404;
            }
        } else {
            job->success = configStatus < 400;
            job->httpCode = configStatus;
            job->response = configBody;
        }
        QTimer::singleShot(0, receiver, [this, callback, job] {
            callback(job);
            ++delivered;
        });
        return id;
    }
    bool isLoggedOn() override { return true; }

    std::vector<std::pair<HttpMethod, QString>> requests;
    std::vector<int> retries;
    int delivered = 0;
    QByteArray configBody;
    int configStatus = 200;

private:
    std::string folder_;
    int lastId_ = 0;
};

QString key(std::int64_t validTill, const QByteArray& sessionName)
{
    QByteArray bytes(184, '\x11');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((static_cast<std::uint64_t>(validTill) >> (8 * i)) & 0xff);
    QByteArray name = sessionName;
    name.append(QByteArray(32 - name.size(), '\0'));
    bytes.replace(8, 32, name);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The stand-in streamer: prints its version, ends the sessions of its own
// path with -x, and with -f keeps a copy of the session document in
// VL_LOGDIR (with its mode) and runs until ended.
std::string standIn(const std::string& version)
{
    return "#!/bin/sh\n"
           "case \"$1\" in\n"
           "  -app-version) echo " + version + " ;;\n"
           "  -x) pkill -f -- \"$0 -f\"; exit 0 ;;\n"
           "  -f) cp \"$2\" \"$VL_LOGDIR/session-$$.json\"; stat -c %a \"$2\" > \"$VL_LOGDIR/mode-$$\";\n"
           "      while :; do sleep 0.1; done ;;\n"
           "esac\n";
}

struct Answer {
    json args;
    json kwargs;
    std::size_t count = 0;
};

class VLPeerWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        files_ = std::make_unique<Corvanta::Test::TempDir>();
        net_ = std::make_shared<FakeNet>(files_->path());
        verbose_ = AgentLogger::instance().verbose();
        AgentLogger::instance().setVerbose(true);
        clock_->setWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000000LL)));
        applySeams();
    }
    void TearDown() override
    {
        VLPeer::signalProgram(VLPeerWorker::programPath(), SIGKILL);
        for (const std::string& other : others_)
            VLPeer::signalProgram(QString::fromStdString(other), SIGKILL);
        AgentLogger::instance().setVerbose(verbose_);
    }

    void applySeams()
    {
        VLPeerWorker::Seams seams;
        seams.random = [] { return 1000u; };
        seams.sleepMs = [](int ms) { QThread::msleep(static_cast<unsigned long>(std::min(ms, 150))); };
        seams.environment = [this] { return environment_; };
        seams.authorize = [this](vemra_wamp_invocation invocation) {
            if (duringAuthorization_)
                duringAuthorization_(invocation);
            return allow_;
        };
        seams.net = [this] { return std::static_pointer_cast<INetWorker>(net_); };
        seams.runningCount = [this] {
            return fixedCount_ >= 0 ? fixedCount_
                                    : static_cast<int>(VLPeer::processesOfProgram(VLPeerWorker::programPath()).size());
        };
        seams.architecture = architecture_;
        seams.sessionFileLifetimeMs = sessionFileLifetimeMs_;
        worker_.setSeams(seams);
    }

    std::shared_ptr<Corvanta::Test::WireRecorder> lastWire_;
    Answer call(json kwargs, json args = json::array({"ignored", "https://rp.test/session"}))
    {
        lastWire_ = std::make_shared<Corvanta::Test::WireRecorder>();
        auto raw = Corvanta::Test::makeInvocation(json::object(), args, kwargs, lastWire_);
        worker_.startCall(std::make_shared<Corvanta::WAMP::Invocation>(raw));
        return answerOf(*lastWire_);
    }
    static Answer answerOf(const Corvanta::Test::WireRecorder& wire)
    {
        const auto sent = wire.sent();
        Answer a;
        a.count = sent.size();
        if (!sent.empty()) {
            a.args = sent[0][3];
            a.kwargs = sent[0].size() > 4 ? sent[0][4] : json();
        }
        return a;
    }
    json request(const std::string& version = "1.2.3", const std::string& archive = "streamer.zip")
    {
        return {{"streamer_version", version},
                {"streamer_url_64", "https://files.test/" + archive},
                {"key", key(clock_->nowMs() + 60000, "sess-1").toStdString()},
                {"salt", "pepper"},
                {"settings", QByteArray(R"({"quality":"high"})").toBase64().toStdString()},
                {"tenant", "t-9"}};
    }
    // A zip holding the stand-in of that version, served under name.
    void publish(const std::string& name, const std::string& version)
    {
        Corvanta::Test::TempDir build;
        const std::string program = build.write("rozuvezere", standIn(version), 0755);
        ASSERT_TRUE(Corvanta::Common::zipFile(files_->file(name), program));
    }
    void installDirectly(const std::string& version)
    {
        QDir().mkpath(VLPeerWorker::installFolder());
        QFile file(VLPeerWorker::programPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(standIn(version)));
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QStringList sessionCopies() const
    {
        return QDir(VLPeerWorker::installFolder() + "/logs").entryList({"session-*.json"}, QDir::Files);
    }
    static json errorKw(const char* name, int code) { return {{"error", name}, {"errorCode", std::to_string(code)}}; }

    Corvanta::Test::ScopedCoreApplication app_;
    Corvanta::Test::ScopedRoot root_;
    std::unique_ptr<Corvanta::Test::TempDir> files_;
    std::shared_ptr<FakeNet> net_;
    std::shared_ptr<Corvanta::Common::ManualClock> clock_ = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scopedClock_{clock_};
    bool verbose_ = false;
    QProcessEnvironment environment_;
    bool allow_ = true;
    std::function<void(vemra_wamp_invocation)> duringAuthorization_;
    int fixedCount_ = -1;
    QString architecture_ = "x86_64";
    int sessionFileLifetimeMs_ = 30000;
    std::vector<std::string> others_;
    VLPeerWorker worker_{nullptr};
};

TEST_F(VLPeerWorkerTest, ErrorMessagesNameEveryCode)
{
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "NO_ERROR"},
        {1, "MAX_NUMBER_OF_RUNNING_STREAMERS_REACHED"},
        {2, "UNABLE_TO_START_STREAMER_PROCESS"},
        {3, "OPERATION_IS_IN_PROGRESS"},
        {4, "EMPTY_URL_PARAM"},
        {5, "EMPTY_VERSION_PARAM"},
        {6, "UNABLE_TO_CREATE_SESSION_FILE"},
        {7, "NO_LOGGEDON_USER"},
        {8, "TOO_BIG_TIMELAG"},
        {9, "MISSED_OS_DEPENDENCIES"},
        {10, "UNDEFINED"},
        {-1, "UNDEFINED"},
    };
    for (const auto& c : cases) {
        Corvanta::Test::QtMessageCapture qt;
        const auto message = VLPeerWorker::createErrorMessage(c.first);
        EXPECT_EQ(message, (QMap<QString, QString>{{"error", c.second}, {"errorCode", QString::number(c.first)}}));
        EXPECT_TRUE(qt.contains(std::string("vl.start error: \"") + c.second)) << c.second;
    }
}

TEST_F(VLPeerWorkerTest, RequestChecksAnswerErrorsAndInstallNothing)
{
    const std::int64_t now = clock_->nowMs();
    struct Case {
        const char* name;
        json changes;              // merged over a valid request
        std::vector<std::string> removed;
        const char* error;         // nullptr: passes the checks (the streamer is missing: INSTALLING)
        int code;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"no version", json::object(), {"streamer_version"}, "EMPTY_VERSION_PARAM", 5, nullptr},
        {"no version and no url", json::object(), {"streamer_version", "streamer_url_64"}, "EMPTY_VERSION_PARAM", 5,
         nullptr},
        {"no url", json::object(), {"streamer_url_64"}, "EMPTY_URL_PARAM", 4, "Unknown streamer key name: streamer_version"},
        {"plain http url", {{"streamer_url_64", "http://files.test/streamer.zip"}}, {}, "EMPTY_URL_PARAM", 4,
         "Streamer URL is not https"},
        {"empty key", {{"key", ""}}, {}, "TOO_BIG_TIMELAG", 8, "Too big time lag, local time in future"},
        {"undecodable key", {{"key", "***"}}, {}, "TOO_BIG_TIMELAG", 8, "local time in future"},
        {"key ended just too long ago", {{"key", key(now - 5400001, "s").toStdString()}}, {}, "TOO_BIG_TIMELAG", 8,
         "local time in future"},
        {"key valid for just too long", {{"key", key(now + 5400001, "s").toStdString()}}, {}, "TOO_BIG_TIMELAG", 8,
         "local time in past"},
        {"key ended exactly at the limit", {{"key", key(now - 5400000, "s").toStdString()}}, {}, nullptr, 0, nullptr},
        {"key valid exactly to the limit", {{"key", key(now + 5400000, "s").toStdString()}}, {}, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net_->requests.clear();
        json kwargs = request();
        kwargs.update(c.changes);
        for (const std::string& k : c.removed)
            kwargs.erase(k);
        Corvanta::Test::LogCapture log;
        const Answer answer = call(kwargs);
        ASSERT_EQ(answer.count, 1u);
        if (c.error) {
            EXPECT_EQ(answer.args, json::array({"ERROR"}));
            EXPECT_EQ(answer.kwargs, errorKw(c.error, c.code));
            EXPECT_TRUE(net_->requests.empty());
        } else {
            EXPECT_EQ(answer.args, json::array({"INSTALLING"})) << answer.kwargs.dump();
            EXPECT_EQ(net_->requests.size(), 1u);
        }
        if (c.logLine)
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        QCoreApplication::processEvents(); // the queued download result (no archive: fails)
    }
}

TEST_F(VLPeerWorkerTest, ARefusedOrOverlappingCallStartsNothing)
{
    allow_ = false;
    Answer refused = call(request());
    EXPECT_EQ(refused.args, json::array({"ERROR"}));
    EXPECT_EQ(refused.kwargs, errorKw("UNDEFINED", -1));
    EXPECT_TRUE(net_->requests.empty());

    // A second call arriving while the first waits for its authorisation.
    allow_ = true;
    Answer inner;
    duringAuthorization_ = [&](vemra_wamp_invocation) {
        duringAuthorization_ = nullptr;
        auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
        worker_.startCall(std::make_shared<Corvanta::WAMP::Invocation>(
            Corvanta::Test::makeInvocation(json::object(), nullptr, request(), wire)));
        inner = answerOf(*wire);
    };
    const Answer outer = call(request());
    EXPECT_EQ(inner.args, json::array({"ERROR"}));
    EXPECT_EQ(inner.kwargs, errorKw("OPERATION_IS_IN_PROGRESS", 3));
    EXPECT_EQ(outer.args, json::array({"INSTALLING"}));
    EXPECT_EQ(net_->requests.size(), 1u);

    // Arguments of the wrong type raise and leave no call in progress.
    EXPECT_THROW(call({{"streamer_version", 3}}), msgpack::type_error);
    EXPECT_THROW(call(request(), json::array({"a", 7})), msgpack::type_error);
    EXPECT_EQ(call(json::object()).kwargs, errorKw("EMPTY_VERSION_PARAM", 5));
}

TEST_F(VLPeerWorkerTest, SessionParametersFollowTheBuildArchitecture)
{
    struct Case {
        const char* architecture;
        json kwargs;
        const char* url;
        std::vector<std::string> unknownLogged;
    };
    const json both = {{"streamer_version", "1.2.3"},
                       {"streamer_url_64", "https://x/64.zip"},
                       {"streamer_url_arm64", "https://x/arm64.zip"},
                       {"streamer_url_armv7a", "https://x/armv7a.zip"},
                       {"streamer_url", "https://x/old.zip"},
                       {"streamer_url_32", "https://x/32.zip"},
                       {"key", "k"},
                       {"salt", "s"},
                       {"settings", "e30="},
                       {"extra", "v"}};
    const std::vector<Case> cases = {
        {"x86_64", both, "https://x/64.zip", {}},
        {"arm64", both, "https://x/arm64.zip", {}},
        {"arm", both, "https://x/armv7a.zip", {}},
        {"x86_64", {{"streamer_version", "1"}, {"streamer_url_arm64", "https://x/arm64.zip"}}, "",
         {"streamer_version", "streamer_url_arm64"}},
        {"mips", both, "", {"streamer_url_64", "streamer_url_arm64"}},
    };
    for (const Case& c : cases) {
        Corvanta::Test::LogCapture log;
        auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
        const auto helper = VLPeerWorker::helperFromInvocation(
            std::make_shared<Corvanta::WAMP::Invocation>(Corvanta::Test::makeInvocation(
                json::object(), json::array({"first", "https://rp", "third", "fourth"}), c.kwargs, wire)),
            c.architecture);
        EXPECT_EQ(helper.url.toStdString(), c.url) << c.architecture;
        EXPECT_EQ(helper.rpUrl, "https://rp");
        EXPECT_EQ(helper.moreArgs, QJsonArray({"third", "fourth"}));
        for (const std::string& name : c.unknownLogged)
            EXPECT_TRUE(log.contains("Unknown streamer key name: " + name)) << c.architecture << log.text();
        if (c.unknownLogged.empty())
            EXPECT_FALSE(log.contains("Unknown streamer key name")) << c.architecture;
        if (std::string(c.architecture) == "mips")
            EXPECT_TRUE(log.contains("Unsupported Linux arch: mips"));
    }
    auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
    const auto helper = VLPeerWorker::helperFromInvocation(
        std::make_shared<Corvanta::WAMP::Invocation>(Corvanta::Test::makeInvocation(json::object(), nullptr, both, wire)),
        "x86_64");
    EXPECT_EQ(helper.moreKWArgs, (QJsonObject{{"streamer_url_arm64", "https://x/arm64.zip"},
                                              {"streamer_url_armv7a", "https://x/armv7a.zip"},
                                              {"extra", "v"}}));
    EXPECT_TRUE(helper.rpUrl.isEmpty());
    EXPECT_EQ(helper.settings, "{}");
}

TEST_F(VLPeerWorkerTest, TheLoggedSessionDocumentHidesTheKey)
{
    Corvanta::Test::QtMessageCapture qt;
    json kwargs = request();
    kwargs.erase("streamer_version");
    call(kwargs);
    const int at = qt.indexOf("VLHelperData");
    ASSERT_GE(at, 0);
    const std::string line = qt.messages()[static_cast<std::size_t>(at)].text;
    EXPECT_EQ(line.find(kwargs["key"].get<std::string>()), std::string::npos) << line;
    EXPECT_EQ(line.find("pepper"), std::string::npos) << line;
    EXPECT_EQ(line.find("sess-1"), std::string::npos) << line;
    EXPECT_NE(line.find("\\\"keyData\\\":\\\"******\\\""), std::string::npos) << line;
    EXPECT_NE(line.find("t-9"), std::string::npos) << line;
}

TEST_F(VLPeerWorkerTest, AMissingStreamerIsInstalledThenStartedAndTheNextCallIsReady)
{
    publish("streamer.zip", "1.2.3");
    Corvanta::Common::serverTimeOffsetProvider = [] { return -42; };
    sessionFileLifetimeMs_ = 400;
    applySeams();

    const Answer first = call(request());
    EXPECT_EQ(first.args, json::array({"INSTALLING"}));
    ASSERT_EQ(net_->requests.size(), 1u);
    EXPECT_EQ(net_->requests[0], std::make_pair(GETFILE, QString("https://files.test/streamer.zip")));
    EXPECT_EQ(net_->retries, std::vector<int>{10});

    // The download completes in the worker's thread: install and start.
    ASSERT_TRUE(spinUntil([&] { return sessionCopies().size() == 1; }, 10000)) << worker_.lastError().toStdString();
    EXPECT_TRUE(worker_.lastError().isEmpty()) << worker_.lastError().toStdString();
    EXPECT_EQ(worker_.installedVersion(), "1.2.3.0");
    EXPECT_EQ(QFileInfo(VLPeerWorker::programPath()).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                  QFileDevice::ReadOther | QFileDevice::ExeOther);
    EXPECT_EQ(answerOf(*lastWire_).count, 1u) << "the call was answered once";
    EXPECT_FALSE(QFileInfo::exists(VLPeerWorker::programPath() + ".old"));

    const QString logs = VLPeerWorker::installFolder() + "/logs";
    const QString copy = logs + "/" + sessionCopies().first();
    QFile doc(copy);
    ASSERT_TRUE(doc.open(QIODevice::ReadOnly));
    const QJsonObject session = QJsonDocument::fromJson(doc.readAll()).object();
    EXPECT_EQ(session.value("keyData").toObject().value("sessionName").toString(), "sess-1");
    EXPECT_EQ(session.value("rpUrl").toString(), "https://rp.test/session");
    EXPECT_EQ(session.value("version").toString(), "1.2.3");
    EXPECT_EQ(session.value("salt").toString(), "pepper");
    EXPECT_EQ(session.value("settings").toObject(), QJsonObject({{"quality", "high"}}));
    EXPECT_EQ(session.value("moreKWArgs").toObject(), QJsonObject({{"tenant", "t-9"}}));
    EXPECT_EQ(session.value("serverTimeOffset").toInt(), -42);
    QFile mode(logs + "/mode-" + sessionCopies().first().section('-', 1).section('.', 0, 0));
    ASSERT_TRUE(mode.open(QIODevice::ReadOnly));
    EXPECT_EQ(mode.readAll().trimmed(), "600");
    EXPECT_EQ(QFileInfo(logs).permissions() & 0x0777, QFileDevice::ReadOther | QFileDevice::ExeOther |
                                                          QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                                          QFileDevice::ReadUser | QFileDevice::WriteUser |
                                                          QFileDevice::ExeUser);

    // The session file lives in the private folder and goes after its lifetime.
    const QString privateDir = QString::fromStdString(root_.dataDir()) + "/tmp";
    EXPECT_EQ(QDir(privateDir).entryList({"*.dat"}, QDir::Files).size(), 1);
    EXPECT_TRUE(spinUntil([&] { return QDir(privateDir).entryList({"*.dat"}, QDir::Files).isEmpty(); }, 3000));
    EXPECT_FALSE(QFileInfo::exists(privateDir + "/rozuvezere.zip"));

    const Answer second = call(request());
    EXPECT_EQ(second.args, json::array({"READY"}));
    EXPECT_EQ(net_->requests.size(), 1u) << "no second download";
    EXPECT_TRUE(spinUntil([&] { return sessionCopies().size() == 2; }, 5000));
    Corvanta::Common::serverTimeOffsetProvider = nullptr;
}

TEST_F(VLPeerWorkerTest, AnotherVersionUpgradesAndABrokenArchiveKeepsThePreviousProgram)
{
    installDirectly("1.0.0");
    publish("streamer-2.zip", "2.0.0");
    QFile broken(QString::fromStdString(files_->file("broken.zip")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("PK\x03\x04 this is no archive");
    broken.close();
    publish("wrong.zip", "1.9.0");

    struct Case {
        const char* archive;
        const char* version;
        const char* lastError;
        const char* installedAfter;
    };
    const std::vector<Case> cases = {
        {"broken.zip", "2.0.0", "Extract failed", "1.0.0.0"},
        {"wrong.zip", "2.0.0", "Install failed. IsInstalled: 1. VersionLatest: 2.0.0. VersionInstalled: 1.9.0.0",
         "1.0.0.0"},
        {"streamer-2.zip", "2.0.0", nullptr, "2.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const Answer answer = call(request(c.version, c.archive));
        EXPECT_EQ(answer.args, json::array({"UPGRADING"}));
        ASSERT_TRUE(spinUntil([&] { return !sessionCopies().isEmpty() || !worker_.lastError().isEmpty(); }, 10000));
        spinUntil([&] { return false; }, 300);
        EXPECT_EQ(worker_.installedVersion().toStdString(), c.installedAfter);
        if (c.lastError)
            EXPECT_TRUE(worker_.lastError() == c.lastError || worker_.lastError() == "Can't start streamer")
                << worker_.lastError().toStdString();
        else
            EXPECT_TRUE(worker_.lastError().isEmpty()) << worker_.lastError().toStdString();
        EXPECT_FALSE(QFileInfo::exists(VLPeerWorker::programPath() + ".old"));
        VLPeer::signalProgram(VLPeerWorker::programPath(), SIGKILL);
        QDir(VLPeerWorker::installFolder() + "/logs").removeRecursively();
    }
}

TEST_F(VLPeerWorkerTest, TooManyStreamersAnswerAnErrorAndStartNothing)
{
    installDirectly("1.2.3");
    fixedCount_ = 4;
    applySeams();
    const Answer answer = call(request());
    EXPECT_EQ(answer.kwargs, errorKw("MAX_NUMBER_OF_RUNNING_STREAMERS_REACHED", 1));
    Corvanta::Test::processEventsFor(200);
    EXPECT_TRUE(sessionCopies().isEmpty());
    EXPECT_TRUE(net_->requests.empty());
}

TEST_F(VLPeerWorkerTest, TheStartCommandRunsWithoutAShell)
{
    installDirectly("1.2.3");
    struct Case {
        const char* command; // VR_STREAMER_LINUX_START_COMMAND, "" for the built-in one
        const char* answer;
        json kwargs;
        int sessions;
    };
    const std::vector<Case> cases = {
        {"", "READY", json(), 1},
        {"EXTRA=1 %2 -f %3 &", "READY", json(), 1},
        // A shell would run the second command; without one it is an argument.
        {"/bin/true %3; %2 -f %3", "ERROR", errorKw("UNABLE_TO_START_STREAMER_PROCESS", 2), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        environment_.insert("VR_STREAMER_LINUX_START_COMMAND", c.command);
        applySeams();
        const Answer answer = call(request());
        EXPECT_EQ(answer.args, json::array({c.answer}));
        if (!c.kwargs.is_null())
            EXPECT_EQ(answer.kwargs, c.kwargs);
        Corvanta::Test::processEventsFor(300);
        EXPECT_EQ(sessionCopies().size(), c.sessions);
        if (c.sessions == 0)
            EXPECT_EQ(worker_.lastError(), "Can't start streamer");
        VLPeer::signalProgram(VLPeerWorker::programPath(), SIGKILL);
        QDir(VLPeerWorker::installFolder() + "/logs").removeRecursively();
        Corvanta::Test::processEventsFor(100);
    }
}

TEST_F(VLPeerWorkerTest, EndingStreamersSignalsOnlyTheInstalledProgram)
{
    installDirectly("1.2.3");
    Corvanta::Test::TempDir elsewhere;
    const std::string other = elsewhere.write("rozuvezere", standIn("1.2.3"), 0755);
    others_.push_back(other);
    QDir().mkpath(VLPeerWorker::installFolder() + "/logs");
    const QString logs = VLPeerWorker::installFolder() + "/logs";
    const QString sessionFile = QString::fromStdString(elsewhere.write("s.json", "{}"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VL_LOGDIR", logs);
    qint64 otherPid = 0;
    for (const QString& program : {VLPeerWorker::programPath(), QString::fromStdString(other)}) {
        QProcess p;
        p.setProgram(program);
        p.setArguments({"-f", sessionFile});
        p.setProcessEnvironment(env);
        ASSERT_TRUE(p.startDetached(&otherPid));
    }
    ASSERT_TRUE(spinUntil([&] { return VLPeer::processesOfProgram(QString::fromStdString(other)).size() == 1 &&
                                       VLPeer::processesOfProgram(VLPeerWorker::programPath()).size() == 1; },
                          5000));
    const std::vector<pid_t> otherPids = VLPeer::processesOfProgram(QString::fromStdString(other));
    worker_.killStreamer(true);
    EXPECT_TRUE(spinUntil([&] { return VLPeer::processesOfProgram(VLPeerWorker::programPath()).empty(); }, 3000));
    // The same-named program elsewhere lives on. Its shell forks for a moment
    // in its sleep loop, so only the program's own pid is compared.
    const std::vector<pid_t> after = VLPeer::processesOfProgram(QString::fromStdString(other));
    EXPECT_NE(std::find(after.begin(), after.end(), static_cast<pid_t>(otherPid)), after.end())
        << "a same-named program lives on";
    for (const pid_t pid : otherPids)
        ::kill(pid, SIGKILL);
    ::kill(static_cast<pid_t>(otherPid), SIGKILL);
}

TEST_F(VLPeerWorkerTest, BackgroundUpdatesFollowTheServerConfiguration)
{
    installDirectly("1.0.0");
    publish("streamer-2.zip", "2.0.0");
    struct Case {
        const char* name;
        json config;
        int status;
        const char* installedAfter;
        bool rescheduled;
        const char* logLine;
    };
    const json streamer = {{"version", "2.0.0"}, {"url", ""}, {"url_64", "https://files.test/streamer-2.zip"}};
    const std::vector<Case> cases = {
        {"disabled for the division",
         {{"enabled", true}, {"enabledForDivision", false}, {"shouldUpgradeStreamer", true}, {"vx_streamer", streamer}},
         200, "1.0.0.0", false, "AutoUpdate disabled. Enabled: true, EnabledForDivision: false, StreamerAutoUpdate: true"},
        {"no streamer named", {{"enabled", true}, {"enabledForDivision", true}, {"streamerAutoUpdate", true}}, 200,
         "1.0.0.0", false, "No streamer config in response"},
        {"server error", json::object(), 500, "1.0.0.0", true, nullptr},
        {"upgrade asked",
         {{"enabled", true}, {"enabledForDivision", true}, {"streamerAutoUpdate", false},
          {"shouldUpgradeStreamer", true}, {"vx_streamer", streamer}},
         200, "2.0.0.0", false, "Going to try to update streamer in background"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net_->configBody = QByteArray::fromStdString(json({{"config", c.config}}).dump());
        net_->configStatus = c.status;
        net_->requests.clear();
        Corvanta::Test::LogCapture log;
        environment_.insert("VR_STREAMER_AUTO_UPDATE_WINDOW", "0");
        applySeams();
        worker_.scheduleAutoUpdateCheck();
        worker_.checkAutoUpdateDue();
        EXPECT_TRUE(net_->requests.empty()) << "not due in the same millisecond";
        clock_->advance(std::chrono::milliseconds(1));
        worker_.checkAutoUpdateDue();
        ASSERT_EQ(net_->requests.size(), 1u);
        EXPECT_TRUE(net_->requests[0].second.startsWith("/ws/agent/config/zuzurizaruvu/" +
                                                         QString::number(clock_->nowMs() / 1000)));
        EXPECT_FALSE(worker_.autoUpdateCheckAt().isValid());
        // The configuration answer, and for an update the download too.
        const int before = net_->delivered;
        ASSERT_TRUE(spinUntil([&] { return net_->delivered == before + static_cast<int>(net_->requests.size()); },
                              5000));
        EXPECT_EQ(worker_.installedVersion().toStdString(), c.installedAfter);
        EXPECT_EQ(worker_.autoUpdateCheckAt().isValid(), c.rescheduled);
        if (c.logLine)
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        EXPECT_TRUE(sessionCopies().isEmpty()) << "a background update starts no session";
    }
}

TEST_F(VLPeerWorkerTest, AConfigurationPushFetchesTheConfigurationAndAnswersOk)
{
    net_->configBody = R"({"config": {"enabled": false, "vx_streamer": {"version": "9.9.9"}}})";
    auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
    worker_.fetchConfigCall(std::make_shared<Corvanta::WAMP::Invocation>(
        Corvanta::Test::makeInvocation(json::object(), nullptr, nullptr, wire)));
    const Answer answer = answerOf(*wire);
    EXPECT_EQ(answer.args, json::array({"OK"}));
    ASSERT_EQ(net_->requests.size(), 1u);
    EXPECT_EQ(net_->requests[0].first, GET);
    EXPECT_EQ(net_->retries, std::vector<int>{10});
    ASSERT_TRUE(spinUntil([&] { return net_->delivered == 1; }, 3000));
    EXPECT_EQ(worker_.config().value("vx_streamer").toObject().value("version").toString(), "9.9.9");
    EXPECT_FALSE(worker_.autoUpdateCheckAt().isValid()) << "a successful answer schedules nothing";
}

TEST_F(VLPeerWorkerTest, TheUpdateCheckIsScheduledInTheWindow)
{
    struct Case {
        const char* window; // nullptr: unset
        int minutes;
    };
    const std::vector<Case> cases = {
        {nullptr, 120 + 1000 % 361}, {"0", 0}, {"60", 1000 % 61}, {"200", 120 + 1000 % 81},
        {"500", 120 + 1000 % 361},   {"-5", 120 + 1000 % 361},
    };
    for (const Case& c : cases) {
        environment_.remove("VR_STREAMER_AUTO_UPDATE_WINDOW");
        if (c.window)
            environment_.insert("VR_STREAMER_AUTO_UPDATE_WINDOW", c.window);
        applySeams();
        worker_.scheduleAutoUpdateCheck();
        EXPECT_EQ(worker_.autoUpdateCheckAt().toMSecsSinceEpoch(), clock_->nowMs() + c.minutes * 60000LL)
            << (c.window ? c.window : "unset");
    }
}

TEST_F(VLPeerWorkerTest, UninstallRemovesTheFolderOnlyWhenTheProgramIsThere)
{
    QDir().mkpath(VLPeerWorker::installFolder() + "/logs");
    VLPeerWorker::uninstall();
    EXPECT_TRUE(QFileInfo::exists(VLPeerWorker::installFolder() + "/logs"));
    installDirectly("1.2.3");
    VLPeerWorker::uninstall();
    EXPECT_FALSE(QFileInfo::exists(VLPeerWorker::installFolder()));
}

TEST(StreamerProcesses, NamesNoPidCanHoldAreNoProcesses)
{
    // A fixture's /proc may hold all-digit names beyond any pid; they are
    // passed over instead of read as (truncated) process ids.
    Corvanta::Test::TempDir host;
    Corvanta::Test::TempDir elsewhere;
    const std::string program = elsewhere.write("streamer", "#!/bin/sh\n", 0755);
    Corvanta::Test::makeDirs(host.file("proc/777"));
    Corvanta::Test::makeDirs(host.file("proc/4294968073"));
    Corvanta::Test::makeDirs(host.file("proc/123456789012345678901234567890"));
    for (const char* pid : {"777", "4294968073", "123456789012345678901234567890"})
        ASSERT_EQ(::symlink(program.c_str(), host.file(std::string("proc/") + pid + "/exe").c_str()), 0);
    const Corvanta::Common::ScopedHostRoot root(host.path());
    EXPECT_EQ(VLPeer::processesOfProgram(QString::fromStdString(program)), std::vector<pid_t>{777});
}

} // namespace
