// The HTTP worker against the development server: what goes on the wire,
// URL rules, retries, resumed downloads, delivery and global actions.

#include "net_fixture.h"

#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QThread>

#include <sys/stat.h>

namespace {

using Corvanta::Test::NetFixture;
using Corvanta::Test::processEventsFor;
using Corvanta::Test::spinUntil;
using Corvanta::Common::Net::NetStore;

using NetWorkerIntegration = NetFixture;

QByteArray fileContent(const NetJobPtr& job)
{
    QFile f(job->file->fileName());
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

TEST_F(NetWorkerIntegration, RequestsCarryTheAgentHeadersAndTheSessionCookie)
{
    const NetJobPtr get = request(GET, "agent/server-info");
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->success);
    EXPECT_EQ(get->httpCode, 200);
    EXPECT_EQ(get->status, Finished);
    EXPECT_TRUE(QJsonDocument::fromJson(get->response).object().contains("connect")) << get->response.constData();
    EXPECT_EQ(get->context, "TESTRCV");

    const NetJobPtr post = request(POST, "/ws/agent/submit/activity", R"({"nodes":[]})");
    ASSERT_TRUE(post);
    EXPECT_TRUE(post->success);

    const QJsonArray gets = recorded("/ws/agent/server-info");
    const QJsonArray posts = recorded("/ws/agent/submit/activity");
    ASSERT_EQ(gets.size(), 1);
    ASSERT_EQ(posts.size(), 1);
    for (const auto& recorded : {gets[0].toObject(), posts[0].toObject()}) {
        const QJsonObject headers = recorded["headers"].toObject();
        EXPECT_EQ(headers["User-Agent"].toString(), "Vemra-Networker 0.1");
        EXPECT_EQ(headers["X-VR-ID"].toString(), node["divisionUid"].toString() + ":" + nodeId);
        EXPECT_EQ(recorded["cookies"].toObject()["sessionKey"].toString(), node["sessionKey"].toString());
        EXPECT_EQ(recorded["status"].toInt(), 200);
    }
    EXPECT_EQ(posts[0].toObject()["headers"].toObject()["Content-Type"].toString(), "application/json");
    EXPECT_EQ(posts[0].toObject()["body"].toString(), R"({"nodes":[]})");
}

TEST_F(NetWorkerIntegration, UrlRules)
{
    Corvanta::Test::ScopedDistress distress;
    const qint64 now = clock->nowMs() / 1000;
    const qint64 tenDaysAgo = now - 10 * 86400;
    struct Case {
        QString path;
        qint64 timestamp;
        QString basePath;
        QString recorded;
    };
    const std::vector<Case> cases = {
        {"agent/url-a", -1, "", "/ws/agent/url-a"},
        {"/ws/agent/url-b", -1, "", "/ws/agent/url-b"},
        {"/agent/url-c", -1, "", "/ws/agent/url-c"},
        {"agent/url-d", -1, "/api/v9/", "/api/v9/agent/url-d"},
        {"/ws/agent/url-e", -1, "/api/v9/", "/api/v9/agent/url-e"},
        {server.baseUrl() + "/ws/agent/url-f", -1, "/api/v9/", "/ws/agent/url-f"},
        {"agent/url-g", 0, "", "/ws/agent/url-g/0"},
        {"agent/url-h", tenDaysAgo, "", "/ws/agent/url-h/" + QString::number(tenDaysAgo)},
        {"agent/url-i", now - 31 * 86400, "", "/ws/agent/url-i/" + QString::number(now)},
        {"agent/url-j", now + 31 * 86400, "", "/ws/agent/url-j/" + QString::number(now)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        settings->setValue(NetStore::Agent, "BasePath", c.basePath);
        const int since = server.lastRequestId();
        ASSERT_TRUE(request(GET, c.path, QByteArray(), {}, c.timestamp));
        const QJsonArray sent = server.control("GET", "/control/requests?since=" + QString::number(since))
                                    .toObject()["requests"]
                                    .toArray();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].toObject()["path"].toString(), c.recorded);
    }
    // The two corrected time stamps were reported.
    EXPECT_EQ(distress->codes(), (std::vector<std::string>{"REQUEST_TIME_WAS_INVALID_NETWKNG",
                                                           "REQUEST_TIME_WAS_INVALID_NETWKNG"}));
}

TEST_F(NetWorkerIntegration, RetryTable)
{
    struct Case {
        const char* name;
        QJsonArray scripts;
        int requests;
        bool success;
        int httpCode;
    };
    const auto answer = [](int status, int times) {
        return QJsonObject{{"path", "/ws/agent/retry"}, {"status", status}, {"times", times},
                           {"body", QJsonObject{{"resultCode", "ERROR"}}}};
    };
    const std::vector<Case> cases = {
        {"404 is final", {answer(404, 1)}, 1, false, 404},
        {"500 is final", {answer(500, 1)}, 1, false, 500},
        {"503 three times, then the job fails", {answer(503, 3)}, 3, false, 503},
        {"503 once, then the answer", {answer(503, 1), answer(200, 1)}, 2, true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.control("DELETE", "/control/script");
        server.control("POST", "/control/script", QJsonObject{{"scripts", c.scripts}});
        const int since = server.lastRequestId();
        const NetJobPtr job = request(GET, "agent/retry");
        ASSERT_TRUE(job);
        EXPECT_EQ(job->success, c.success);
        EXPECT_EQ(job->httpCode, c.httpCode);
        processEventsFor(100); // no late resend
        EXPECT_EQ(recorded("/ws/agent/retry", since).size(), c.requests);
    }
}

TEST_F(NetWorkerIntegration, RetryAfterHoldsTheResendUntilItsTime)
{
    server.script({{"path", "/ws/agent/later"}, {"status", 503}, {"headers", QJsonObject{{"Retry-After", "30"}}}});
    server.script({{"path", "/ws/agent/later"}, {"status", 200}, {"body", QJsonObject{{"resultCode", "SUCCESS"}}}});
    QObject receiver;
    NetJobPtr got;
    ASSERT_GT(net->Iservice(makeTracer(__FILE__, __LINE__, "t"), GET, &receiver, QByteArray(), "agent/later",
                            [&](NetJobPtr job) { got = job; }, {}, -1, {}),
              0);
    waitForRequests("/ws/agent/later", 1);
    processEventsFor(300); // some fifteen heartbeats
    EXPECT_EQ(recorded("/ws/agent/later").size(), 1);
    EXPECT_FALSE(got);

    clock->advance(std::chrono::seconds(29));
    processEventsFor(100);
    EXPECT_EQ(recorded("/ws/agent/later").size(), 1);

    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(spinUntil([&] { return got != nullptr; }, 5000));
    EXPECT_TRUE(got->success);
    EXPECT_EQ(QJsonDocument::fromJson(got->response).object()["resultCode"].toString(), "SUCCESS");
    EXPECT_EQ(recorded("/ws/agent/later").size(), 2);
}

TEST_F(NetWorkerIntegration, BrokenDownloadResumesWithARangeAndEqualsTheOriginal)
{
    const QByteArray data = randomBytes(300000, 7);
    storeFile("resume.bin", data);
    server.script({{"path", "/files/resume.bin"}, {"cut", 120000}});

    NetJobPtr got;
    QObject receiver;
    ASSERT_GT(net->downloadFile(server.baseUrl() + "/files/resume.bin", 2, [&](NetJobPtr j) { got = j; }, &receiver),
              0);
    ASSERT_TRUE(spinUntil([&] { return got != nullptr; }, 8000));
    EXPECT_TRUE(got->success);
    EXPECT_EQ(got->httpCode, 206);
    EXPECT_EQ(got->bytesCollected, data.size());
    EXPECT_TRUE(fileContent(got) == data);
    // Held in the worker's private folder, for its owner only.
    const std::string held = got->file->fileName().toStdString();
    EXPECT_EQ(held.rfind(staging.file("downloads") + "/vrxFile_", 0), 0u) << held;
    struct stat st {};
    ASSERT_EQ(::stat(held.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(staging.file("downloads").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const QJsonArray sent = recorded("/files/resume.bin");
    ASSERT_EQ(sent.size(), 2);
    const QString range = sent[1].toObject()["headers"].toObject()["Range"].toString();
    ASSERT_TRUE(range.startsWith("bytes=")) << range.toStdString();
    const qint64 offset = range.mid(6, range.size() - 7).toLongLong();
    EXPECT_GT(offset, 0);
    EXPECT_LE(offset, 120000);
    EXPECT_EQ(sent[1].toObject()["status"].toInt(), 206);
}

TEST_F(NetWorkerIntegration, WholeAnswerToARangeRestartsTheFile)
{
    const QByteArray data = randomBytes(200000, 11);
    storeFile("restart.bin", data);
    server.script({{"path", "/files/restart.bin"}, {"cut", 50000}});
    // The server ignores the range and sends everything again.
    server.script({{"path", "/files/restart.bin"}, {"status", 200}, {"body_b64", QString::fromLatin1(data.toBase64())},
                   {"content_type", "application/octet-stream"}});

    NetJobPtr got;
    QObject receiver;
    net->downloadFile(server.baseUrl() + "/files/restart.bin", 2, [&](NetJobPtr j) { got = j; }, &receiver);
    ASSERT_TRUE(spinUntil([&] { return got != nullptr; }, 8000));
    EXPECT_TRUE(got->success);
    EXPECT_EQ(got->httpCode, 200);
    EXPECT_EQ(got->bytesCollected, data.size());
    EXPECT_TRUE(fileContent(got) == data);
    const QJsonArray sent = recorded("/files/restart.bin");
    ASSERT_EQ(sent.size(), 2);
    EXPECT_TRUE(sent[1].toObject()["headers"].toObject().contains("Range"));
}

TEST_F(NetWorkerIntegration, PartAnswerThatDoesNotContinueTheFileStartsItOver)
{
    const QByteArray data = randomBytes(200000, 13);
    storeFile("mismatch.bin", data);
    server.script({{"path", "/files/mismatch.bin"}, {"cut", 50000}});
    // A part, but not the one asked for.
    server.script({{"path", "/files/mismatch.bin"}, {"status", 206},
                   {"headers", QJsonObject{{"Content-Range", QString("bytes 10-19/%1").arg(data.size())}}},
                   {"body_b64", QString::fromLatin1(data.mid(10, 10).toBase64())}});

    NetJobPtr got;
    QObject receiver;
    net->downloadFile(server.baseUrl() + "/files/mismatch.bin", 3, [&](NetJobPtr j) { got = j; }, &receiver);
    ASSERT_TRUE(spinUntil([&] { return got != nullptr; }, 8000));
    EXPECT_TRUE(got->success);
    EXPECT_EQ(got->httpCode, 200);
    EXPECT_TRUE(fileContent(got) == data);
    const QJsonArray sent = recorded("/files/mismatch.bin");
    ASSERT_EQ(sent.size(), 3);
    EXPECT_TRUE(sent[1].toObject()["headers"].toObject().contains("Range"));
    EXPECT_FALSE(sent[2].toObject()["headers"].toObject().contains("Range"));
}

TEST_F(NetWorkerIntegration, DroppedAnswerIsNotCollectedTwice)
{
    QByteArray body = "{\"text\":\"";
    body += QByteArray(60000, 'x') + "\"}";
    server.control("POST", "/control/document",
                   QJsonObject{{"path", "/ws/agent/big-doc"}, {"body_text", QString::fromLatin1(body)}});
    server.script({{"path", "/ws/agent/big-doc"}, {"cut", 20000}});
    const NetJobPtr job = request(GET, "agent/big-doc");
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->success);
    EXPECT_TRUE(job->response == body) << job->response.size();
    EXPECT_EQ(recorded("/ws/agent/big-doc").size(), 2);
}

TEST_F(NetWorkerIntegration, StalledRequestIsAbortedAndRetried)
{
    // The first answer would take ten seconds; after one second without
    // progress the worker gives up on it and asks again.
    net->setNoProgressRestartSecs(1);
    server.script({{"path", "/ws/agent/stall"}, {"delay", 10}});
    server.control("POST", "/control/document",
                   QJsonObject{{"path", "/ws/agent/stall"}, {"body", QJsonObject{{"ok", true}}}});
    QObject receiver;
    NetJobPtr got;
    net->Iservice(makeTracer(__FILE__, __LINE__, "t"), GET, &receiver, QByteArray(), "agent/stall",
                  [&](NetJobPtr job) { got = job; }, {}, -1, {});
    waitForRequests("/ws/agent/stall", 1);
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(spinUntil([&] { return got != nullptr; }, 3000));
    EXPECT_TRUE(got->success);
    EXPECT_EQ(recorded("/ws/agent/stall").size(), 2);

    // Without retries the caller learns of the failure instead of waiting.
    server.script({{"path", "/ws/agent/stall"}, {"delay", 10}});
    got.reset();
    net->Iservice(makeTracer(__FILE__, __LINE__, "t"), GET, &receiver, QByteArray(), "agent/stall",
                  [&](NetJobPtr job) { got = job; },
                  [](QNetworkRequest& r) { r.setAttribute(NetRequestAttribute::Retries, 0); }, -1, {});
    waitForRequests("/ws/agent/stall", 3);
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(spinUntil([&] { return got != nullptr; }, 3000));
    EXPECT_FALSE(got->success);
    EXPECT_EQ(got->httpCode, -1);
}

TEST_F(NetWorkerIntegration, DelayedJobPastItsTimeToLiveIsDeliveredAsDelayed)
{
    server.script({{"path", "/ws/agent/ttl"}, {"status", 503}, {"headers", QJsonObject{{"Retry-After", "600"}}}});
    QObject receiver;
    NetJobPtr got;
    net->Iservice(makeTracer(__FILE__, __LINE__, "t"), GET, &receiver, QByteArray(), "agent/ttl",
                  [&](NetJobPtr job) { got = job; },
                  [](QNetworkRequest& r) { r.setAttribute(NetRequestAttribute::TimeToLive, 60); }, -1, {});
    waitForRequests("/ws/agent/ttl", 1);
    processEventsFor(100);
    EXPECT_FALSE(got);
    clock->advance(std::chrono::seconds(61));
    ASSERT_TRUE(spinUntil([&] { return got != nullptr; }, 3000));
    EXPECT_EQ(got->status, Delayed);
    EXPECT_FALSE(got->success);
    EXPECT_EQ(got->httpCode, 503);
    EXPECT_EQ(recorded("/ws/agent/ttl").size(), 1);
    EXPECT_EQ(net->pendingJobCount(), 0);
}

TEST_F(NetWorkerIntegration, CallbacksRunInTheReceiversThreadAndNeverForAGoneReceiver)
{
    QThread other;
    other.start();
    auto* remote = new QObject;
    remote->moveToThread(&other);
    std::atomic<QThread*> ranIn{nullptr};
    net->Iservice(makeTracer(__FILE__, __LINE__, "t"), GET, remote, QByteArray(), "agent/server-info",
                  [&](NetJobPtr) { ranIn = QThread::currentThread(); }, {}, -1, {});

    // A receiver destroyed while its answer is on the way, and one that was
    // never given: neither is called.
    server.script({{"path", "/ws/agent/slow"}, {"delay", 0.3}, {"times", 2}});
    std::atomic<int> lateCalls{0};
    auto* doomed = new QObject;
    net->Iservice(makeTracer(__FILE__, __LINE__, "t"), GET, doomed, QByteArray(), "agent/slow",
                  [&](NetJobPtr) { ++lateCalls; }, {}, -1, {});
    net->Iservice(makeTracer(__FILE__, __LINE__, "t"), GET, nullptr, QByteArray(), "agent/slow",
                  [&](NetJobPtr) { ++lateCalls; }, {}, -1, {});
    delete doomed;

    ASSERT_TRUE(spinUntil([&] { return ranIn.load() != nullptr; }, 5000));
    EXPECT_EQ(ranIn.load(), &other);
    // Both slow requests were answered; give their deliveries time to arrive.
    spinUntil([&] {
        const QJsonArray r = recorded("/ws/agent/slow");
        return r.size() == 2 && r[0].toObject()["status"].toInt() == 404 && r[1].toObject()["status"].toInt() == 404;
    }, 5000);
    spinUntil([&] { return net->pendingJobCount() == 0; }, 3000);
    processEventsFor(100);
    EXPECT_EQ(lateCalls.load(), 0);

    QMetaObject::invokeMethod(remote, [remote] { delete remote; }, Qt::BlockingQueuedConnection);
    other.quit();
    other.wait();
}

TEST_F(NetWorkerIntegration, GlobalActionsAreTakenOnlyFromTopLevelTexts)
{
    // Customer text deep inside an answer is no reason to restart.
    server.control("POST", "/control/document",
                   QJsonObject{{"path", "/ws/agent/org"},
                               {"body", QJsonObject{{"resultCode", "SUCCESS"},
                                                    {"organization", QJsonObject{{"name", "SESSION_KEY_EXPIRED"}}},
                                                    {"list", QJsonArray{"VERSION_UPGRADE_REQUIRED"}}}}});
    const NetJobPtr nested = request(GET, "agent/org");
    ASSERT_TRUE(nested);
    EXPECT_FALSE(nested->globalActionHandled);

    // The word written with escapes is still the word.
    server.script({{"path", "/ws/agent/escaped"}, {"status", 401}, {"content_type", "application/json"},
                   {"body_text", R"({"resultCode": "SESSION\u005fKEY\u005FEXPIRED"})"}});
    const NetJobPtr escaped = request(GET, "agent/escaped");
    ASSERT_TRUE(escaped);
    EXPECT_TRUE(escaped->globalActionHandled);
    ASSERT_TRUE(spinUntil([&] { return stopReasons().size() == 1; }, 2000));

    server.control("POST", "/control/node",
                   QJsonObject{{"nodeId", node["nodeId"]},
                               {"globalAction", QJsonObject{{"word", "SESSION_KEY_EXPIRED"}, {"status", 401},
                                                            {"on", QJsonArray{"api"}}}}});
    const NetJobPtr expired = request(GET, "agent/org");
    ASSERT_TRUE(expired);
    EXPECT_TRUE(expired->globalActionHandled);
    EXPECT_EQ(expired->httpCode, 401);
    ASSERT_TRUE(spinUntil([&] { return stopReasons().size() == 2; }, 2000));
    EXPECT_EQ(stopReasons(), (std::vector<std::string>{"Session key expired", "Session key expired"}));
}

TEST_F(NetWorkerIntegration, ProxyChangesApplyToTheNextRequest)
{
    // A proxy nobody listens on: the request cannot get through.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 deadPort = closed.serverPort();
    closed.close();
    const auto noRetry = [](QNetworkRequest& r) { r.setAttribute(NetRequestAttribute::Retries, 0); };

    NetWorkerNG::setProxyProvider([deadPort] { return QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", deadPort); });
    net->notifyProxyChanged();
    const NetJobPtr blocked = request(GET, "agent/server-info", QByteArray(), noRetry);
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(blocked->success);
    // Through a tunnel Qt reports the refusal with its text only.
    EXPECT_TRUE(blocked->reply->errorString().contains("Proxy")) << blocked->reply->errorString().toStdString();
    EXPECT_EQ(blocked->httpCode, -1);

    NetWorkerNG::setProxyProvider([] { return QNetworkProxy(QNetworkProxy::NoProxy); });
    net->notifyProxyChanged();
    const NetJobPtr direct = request(GET, "agent/server-info", QByteArray(), noRetry);
    NetWorkerNG::setProxyProvider({});
    ASSERT_TRUE(direct);
    EXPECT_TRUE(direct->success);
}

TEST_F(NetWorkerIntegration, DueRetriesWaitWhileTheNetworkIsDown)
{
    QMetaObject::invokeMethod(net.get(), [this] { net->slotNamNetworkStatusChanged(0); },
                              Qt::BlockingQueuedConnection);
    server.script({{"path", "/ws/agent/offline"}, {"status", 503}});
    server.control("POST", "/control/document",
                   QJsonObject{{"path", "/ws/agent/offline"}, {"body", QJsonObject{{"ok", true}}}});
    QObject receiver;
    NetJobPtr got;
    net->Iservice(makeTracer(__FILE__, __LINE__, "t"), GET, &receiver, QByteArray(), "agent/offline",
                  [&](NetJobPtr job) { got = job; }, {}, -1, {});
    waitForRequests("/ws/agent/offline", 1);
    processEventsFor(200);
    EXPECT_FALSE(got);
    EXPECT_EQ(recorded("/ws/agent/offline").size(), 1);

    QMetaObject::invokeMethod(net.get(), [this] { net->slotNamNetworkStatusChanged(1); },
                              Qt::BlockingQueuedConnection);
    ASSERT_TRUE(spinUntil([&] { return got != nullptr; }, 3000));
    EXPECT_TRUE(got->success);
    EXPECT_EQ(recorded("/ws/agent/offline").size(), 2);
}

TEST_F(NetWorkerIntegration, MethodsThatAreNotSentGetAnIdButNoCallback)
{
    const int since = server.lastRequestId();
    QObject receiver;
    int calls = 0;
    for (HttpMethod method : {DELETEMETHOD, POSTFILE, UndefinedMethod})
        EXPECT_GT(net->Iservice(makeTracer(__FILE__, __LINE__, "t"), method, &receiver, "{}", "agent/unsent",
                                [&](NetJobPtr) { ++calls; }, {}, -1, {}),
                  0);
    ASSERT_TRUE(request(GET, "agent/server-info")); // queued after them, so they ran
    processEventsFor(50);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(recorded("/ws/agent/unsent", since).size(), 0);
}

TEST_F(NetWorkerIntegration, SecretRequestsAreNeverLogged)
{
    // The capture first: setting up the test log resets the verbose flag,
    // and request lines are written only with it.
    Corvanta::Test::LogCapture log;
    const bool verbose = AgentLogger::isVerbose();
    AgentLogger::instance().setVerbose(true);
    server.control("POST", "/control/credential",
                   QJsonObject{{"credentialId", "cred-1"}, {"username", "svc"}, {"password", "pw-Zq81"},
                               {"domain", "D"}});
    const NetJobPtr credential = request(POST, "agent/credential", R"({"credentialId":"cred-1","hint":"h-551"})");
    const NetJobPtr authorize = request(POST, "agent/access/authorize", R"({"procedure":"p-7731"})");
    AgentLogger::instance().setVerbose(verbose);
    ASSERT_TRUE(credential && authorize);
    EXPECT_TRUE(credential->success && credential->securedPayload);
    EXPECT_TRUE(credential->response.contains("pw-Zq81"));
    EXPECT_TRUE(authorize->success && authorize->securedPayload);
    const std::string text = log.text();
    EXPECT_NE(text.find("Data : secured"), std::string::npos) << text;
    for (const char* secret : {"pw-Zq81", "h-551", "p-7731"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// A secured request to an address given whole (a vendor's link out of a
// server answer) keeps the address out of the log: only its origin shows,
// also in the job's dump; the same address unsecured is logged as it is.
TEST_F(NetWorkerIntegration, SecuredAddressesShowOnlyTheirOrigin)
{
    storeFile("kits/tok-A81x/kit.tar", "kit bytes");
    const QString address = server.baseUrl() + "/files/kits/tok-A81x/kit.tar?key=tok-Q27m";
    Corvanta::Test::LogCapture secured;
    const bool verbose = AgentLogger::isVerbose();
    AgentLogger::instance().setVerbose(true);
    const NetJobPtr first = request(GETFILE, address, QByteArray(), [](QNetworkRequest& r) {
        r.setAttribute(NetRequestAttribute::Secured, true);
    });
    ASSERT_TRUE(first && first->success) << secured.text();
    first->dump();
    const std::string securedText = secured.text();
    Corvanta::Test::LogCapture plain;
    const NetJobPtr second = request(GETFILE, address);
    ASSERT_TRUE(second && second->success);
    second->dump();
    const std::string plainText = plain.text();
    AgentLogger::instance().setVerbose(verbose);

    EXPECT_TRUE(fileContent(first) == "kit bytes");
    const std::string origin = QUrl(server.baseUrl()).host().toStdString() + ":" +
                               std::to_string(QUrl(server.baseUrl()).port()) + "/(secured)";
    EXPECT_NE(securedText.find("Completed request: https://" + origin), std::string::npos) << securedText;
    EXPECT_NE(securedText.find("Url[https://" + origin + "]"), std::string::npos) << securedText;
    for (const char* secret : {"tok-A81x", "tok-Q27m"})
        EXPECT_EQ(securedText.find(secret), std::string::npos) << secret << "\n" << securedText;
    EXPECT_NE(plainText.find("tok-Q27m"), std::string::npos) << "an address that is not secured is logged whole";
}

int occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Names of the files in a folder.
std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const QString& n : QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden))
        names.push_back(n.toStdString());
    return names;
}

// A download counts its body against its file bound, announced or as it
// arrives, and one past it leaves no file; exactly the bound is taken. A
// document of a bounded kind is held to its own bound, lower than the
// general one, and its refusal is named once until one is taken.
TEST_F(NetWorkerIntegration, DownloadsAndDocumentsPastTheirBoundsAreRefusedAndLeaveNothing)
{
    constexpr qint64 kMiB = 1024 * 1024;
    const struct {
        const char* name;
        HttpMethod method;
        QString path;
        qint64 fileBound; // 0: the worker's own
        qint64 flood;
        bool chunked;
        bool taken;
    } cases[] = {
        {"download announced past its bound", GETFILE, "/files/flood-a.bin", kMiB, kMiB + 1, false, false},
        {"download growing past its bound", GETFILE, "/files/flood-c.bin", kMiB, kMiB + 1, true, false},
        {"download of exactly its bound", GETFILE, "/files/flood-e.bin", kMiB, kMiB, true, true},
        // The announced length is judged alone, never again with what this
        // transfer already wrote: a body of exactly the bound is taken.
        {"download announced at exactly its bound", GETFILE, "/files/flood-f.bin", kMiB, kMiB, false, true},
        {"maintenance configuration past its bound", GET, "/ws/agent/config/maintenancemode",
         0, Corvanta::Common::kMaximumMaintenanceConfigurationBytes + 1, true, false},
        {"maintenance configuration of exactly its bound", GET, "/ws/agent/config/maintenancemode",
         0, Corvanta::Common::kMaximumMaintenanceConfigurationBytes, false, true},
        {"an answer of another kind of that size", GET, "/ws/agent/other",
         0, Corvanta::Common::kMaximumMaintenanceConfigurationBytes + 1, true, true},
        {"condition job list of exactly its bound", GET, "/ws/agent/job/condition/0",
         0, Corvanta::Common::kMaximumConditionJobsBytes, true, true},
        {"condition job list past its bound", GET, "/ws/agent/job/condition/0",
         0, Corvanta::Common::kMaximumConditionJobsBytes + 1, false, false},
        {"job list of exactly its bound", GET, "/ws/agent/job/actionset/0",
         0, Corvanta::Common::kMaximumJobListBytes, false, true},
        {"job list past its bound", GET, "/ws/agent/job/actionset/0",
         0, Corvanta::Common::kMaximumJobListBytes + 1, true, false},
        {"policy of exactly its bound", GET, "/ws/agent/config/conditions/0",
         0, Corvanta::Common::kMaximumPolicyBytes, true, true},
        {"policy past its bound", GET, "/ws/agent/config/conditions/0",
         0, Corvanta::Common::kMaximumPolicyBytes + 1, false, false},
        {"configuration of exactly its bound", GET, "/ws/agent/config/patchmanagement/0",
         0, Corvanta::Common::kMaximumConfigurationBytes, false, true},
        {"configuration past its bound", GET, "/ws/agent/config/patchmanagement/0",
         0, Corvanta::Common::kMaximumConfigurationBytes + 1, true, false},
        {"answer of exactly the general bound", GET, "/ws/agent/other",
         0, Corvanta::Common::kMaximumAnswerBytes, true, true},
        {"answer past the general bound", GET, "/ws/agent/other",
         0, Corvanta::Common::kMaximumAnswerBytes + 1, false, false},
    };
    const std::string downloads = staging.file("downloads");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script({{"path", c.path}, {"status", 200}, {"body_text", ""}, {"content_type", "application/json"},
                       {"flood", c.flood}, {"chunked", c.chunked}});
        const qint64 bound = c.fileBound;
        NetJobPtr got = request(c.method, server.baseUrl() + c.path, QByteArray(), [bound](QNetworkRequest& r) {
            if (bound > 0)
                r.setAttribute(NetRequestAttribute::MaximumFileBytes, bound);
        }, -1, 30000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->success, c.taken);
        EXPECT_EQ(got->answerTooLarge, !c.taken);
        if (c.method == GETFILE) {
            EXPECT_EQ(got->bytesCollected, c.taken ? c.flood : 0);
            EXPECT_EQ(got->file->size(), c.taken ? c.flood : 0);
        } else {
            EXPECT_EQ(got->response.size(), c.taken ? c.flood : 0);
        }
        got.reset();
        EXPECT_EQ(namesIn(downloads), std::vector<std::string>{});
    }
}

// A download that broke off goes on from what its file holds: the resumed
// answer (the rest announced or in chunks) is judged with that part alone,
// so a body of exactly the bound is taken whole and one byte more is
// refused with nothing left, whichever way each transfer came. (A body past
// the bound announced whole is refused before it breaks off: its first
// transfer here comes in chunks.)
TEST_F(NetWorkerIntegration, AResumedDownloadIsJudgedWithThePartItContinues)
{
    constexpr qint64 kMiB = 1024 * 1024;
    constexpr qint64 kCut = 300000;
    const struct {
        const char* name;
        qint64 size;
        bool firstChunked;
        bool restChunked;
        bool taken;
    } cases[] = {
        {"rest announced, body at the bound", kMiB, false, false, true},
        {"rest in chunks, body at the bound", kMiB, false, true, true},
        {"first in chunks, rest announced, body at the bound", kMiB, true, false, true},
        {"rest announced, body one past the bound", kMiB + 1, true, false, false},
        {"rest in chunks, body one past the bound", kMiB + 1, true, true, false},
    };
    const std::string downloads = staging.file("downloads");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString("resumed-%1.bin").arg(++n);
        const QString path = "/files/" + name;
        const QByteArray data = randomBytes(static_cast<int>(c.size), 17 + n);
        ASSERT_EQ(server.publishFile(name, data.toStdString()).value("size").toVariant().toLongLong(), c.size);
        const int since = server.lastRequestId();
        server.script({{"path", path}, {"cut", kCut}, {"chunked", c.firstChunked}});
        if (c.restChunked)
            server.script({{"path", path}, {"chunked", true}});
        NetJobPtr got = request(GETFILE, server.baseUrl() + path, QByteArray(), [](QNetworkRequest& r) {
            r.setAttribute(NetRequestAttribute::MaximumFileBytes, kMiB);
            r.setAttribute(NetRequestAttribute::Retries, 2);
        });
        ASSERT_TRUE(got);
        const QJsonArray sent = recorded(path, since);
        ASSERT_EQ(sent.size(), 2);
        EXPECT_EQ(sent[0].toObject()["cut"].toInt(), kCut);
        EXPECT_TRUE(sent[1].toObject()["headers"].toObject()["Range"].toString().startsWith("bytes="));
        EXPECT_EQ(sent[1].toObject()["status"].toInt(), 206);
        EXPECT_EQ(got->success, c.taken);
        EXPECT_EQ(got->answerTooLarge, !c.taken);
        if (c.taken) {
            EXPECT_EQ(got->httpCode, 206);
            EXPECT_EQ(got->bytesCollected, c.size);
            EXPECT_TRUE(fileContent(got) == data);
        } else {
            EXPECT_EQ(got->bytesCollected, 0);
            EXPECT_EQ(got->file->size(), 0);
        }
        got.reset();
        EXPECT_EQ(namesIn(downloads), std::vector<std::string>{});
    }
}

// The refusal of a kind of document is named once however often it comes,
// and again after one of that kind was taken.
TEST_F(NetWorkerIntegration, ARefusedKindOfDocumentIsNamedOnceUntilOneIsTaken)
{
    Corvanta::Test::LogCapture log;
    const QString path = "/ws/agent/config/maintenancemode";
    const auto answer = [&](qint64 bytes) {
        server.script({{"path", path}, {"status", 200}, {"body_text", ""}, {"content_type", "application/json"},
                       {"flood", bytes}});
        const NetJobPtr got = request(GET, server.baseUrl() + path);
        return got && got->success;
    };
    const qint64 over = Corvanta::Common::kMaximumMaintenanceConfigurationBytes + 1;
    EXPECT_FALSE(answer(over));
    EXPECT_FALSE(answer(over));
    EXPECT_FALSE(answer(over));
    EXPECT_EQ(occurrences(log.text(), "is larger than 1048576 bytes"), 1);
    EXPECT_TRUE(answer(10));
    EXPECT_FALSE(answer(over));
    EXPECT_EQ(occurrences(log.text(), "is larger than 1048576 bytes"), 2);
}

} // namespace
