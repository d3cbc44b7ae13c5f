// The worker's server data, secure values, tokens, the socket server and the
// deployment of the command-line tool.

#include "qt-svclib/workers/customfields/cf_worker_fixture.h"

#include "agent-common/resource_reader.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Corvanta::Test;
using CFAdaptor::CFAttribute;
using CFAdaptor::CFOperation;
using std::chrono::seconds;
using ::testing::HasSubstr;

namespace {

const QString kAttrs = QStringLiteral("/ws/agent/attributes");
const QString kDocs = QStringLiteral("/ws/agent/client/documentation");
const QString kAvailable = QStringLiteral("/ws/agent/itam-tags/all");
const QString kAssigned = QStringLiteral("/ws/agent/itam-tags/ids");

class CFWorkerDataTest : public CFWorkerFixture {};

TEST_F(CFWorkerDataTest, OneGetPerListUntilItIsStaleAgain)
{
    const auto first = worker->cachedCFAttributes();
    ASSERT_EQ(first.size(), 6);
    EXPECT_EQ(first.at(0).attributeName, QStringLiteral("color"));
    worker->cachedCFAttributes();
    EXPECT_EQ(net->count(kAttrs), 1);
    const auto& r = *net->to(kAttrs).front();
    EXPECT_EQ(r.method, GET);
    EXPECT_TRUE(r.secured);
    EXPECT_EQ(r.retries, 3);

    // Pushes mark only their own lists.
    EXPECT_TRUE(worker->applyConfigPush(QStringLiteral(".fetch:ALL_CONFIG")));
    worker->cachedCDAttributes();
    worker->cachedCDAttributes();
    EXPECT_EQ(net->count(kDocs), 1);
    worker->cachedCFAttributes();
    EXPECT_EQ(net->count(kAttrs), 2);
    EXPECT_TRUE(worker->applyConfigPush(QStringLiteral(".fetch:CUSTOMFIELDS_CONFIG")));
    worker->cachedCFAttributes();
    EXPECT_EQ(net->count(kAttrs), 3);

    worker->cachedAvailableDeviceTags();
    worker->cachedAssignedDeviceTags();
    EXPECT_TRUE(worker->applyConfigPush(QStringLiteral(".fetch:ITAMTAGS_CONFIG")));
    worker->cachedAssignedDeviceTags(); // refetches the available tags first, inside its result
    EXPECT_EQ(net->count(kAvailable), 2);
    EXPECT_EQ(net->count(kAssigned), 2);
    EXPECT_FALSE(worker->applyConfigPush(QStringLiteral(".fetch:OTHER")));
}

TEST_F(CFWorkerDataTest, ReaderDuringAFetchGetsTheOldCopyAndStartsNoSecondGet)
{
    worker->cachedCFAttributes();
    worker->applyConfigPush(QStringLiteral(".fetch:ALL_CONFIG"));
    net->documents[kAttrs] = json(R"([{"attributeId":1,"attributeName":"New","attributeType":"TEXT"}])");
    net->autoAnswer = false;
    QList<CFAttribute> during;
    // The nested reader runs inside the first reader's wait.
    QTimer::singleShot(0, worker.get(), [&] {
        during = worker->cachedCFAttributes();
        net->answerAll();
    });
    const auto after = worker->cachedCFAttributes();
    EXPECT_EQ(during.size(), 6); // the copy as it was
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after.at(0).attributeName, QStringLiteral("new"));
    EXPECT_EQ(net->count(kAttrs), 2);
}

TEST_F(CFWorkerDataTest, ResultAfterTheWaitEndedWritesNothing)
{
    // A condition's thread waits for the list; its loops end (shut-down)
    // before the answer comes.
    net->autoAnswer = false;
    QThread reader;
    QObject context;
    context.moveToThread(&reader);
    std::atomic<bool> returned{false};
    int seen = -1;
    reader.start();
    QMetaObject::invokeMethod(&context, [&] {
        seen = worker->cachedCFAttributes().size();
        returned = true;
    });
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard<std::mutex> lock(net->mutex);
        return net->requests.size() == 1;
    }, 2000));
    reader.quit();
    ASSERT_TRUE(spinUntil([&] { return returned.load(); }, 2000));
    reader.wait();
    EXPECT_EQ(seen, 0);
    net->answerAll(); // the late result
    // Nothing was written: the list is still stale and is asked for again.
    net->autoAnswer = true;
    EXPECT_EQ(worker->cachedCFAttributes().size(), 6);
    EXPECT_EQ(net->count(kAttrs), 2);
}

TEST_F(CFWorkerDataTest, FourFailuresPauseTheDeviceFieldFetchForHalfAnHour)
{
    net->documents.erase(kAttrs); // every GET fails
    for (int i = 0; i < 4; ++i)
        worker->cachedCFAttributes();
    EXPECT_EQ(net->count(kAttrs), 4);
    LogCapture log;
    clock->advance(seconds(1799));
    worker->cachedCFAttributes();
    EXPECT_EQ(net->count(kAttrs), 4);
    EXPECT_TRUE(log.contains("Not enough time (30mins) has elapse"));

    // A wall clock set back an hour keeps the pause.
    clock->setWall(clock->now() - std::chrono::hours(1));
    worker->cachedCFAttributes();
    EXPECT_EQ(net->count(kAttrs), 4);
    clock->setWall(clock->now() + std::chrono::hours(1) + seconds(1));
    net->documents[kAttrs] = standardAttributes();
    EXPECT_EQ(worker->cachedCFAttributes().size(), 6);
    EXPECT_EQ(net->count(kAttrs), 5);
}

TEST_F(CFWorkerDataTest, ThreeFailuresThenSuccessStartNoPause)
{
    net->scripted[kAttrs] = {{500, "x", false}, {500, "x", false}, {500, "x", false}, {200, standardAttributes(), true}};
    for (int i = 0; i < 4; ++i)
        worker->cachedCFAttributes();
    net->scripted[kAttrs] = {{500, "x", false}, {500, "x", false}, {500, "x", false}};
    worker->applyConfigPush(QStringLiteral(".fetch:ALL_CONFIG"));
    for (int i = 0; i < 3; ++i)
        worker->cachedCFAttributes();
    worker->cachedCFAttributes(); // the fourth failure of the new run is still sent
    EXPECT_EQ(net->count(kAttrs), 8);
}

TEST_F(CFWorkerDataTest, AnswerThatIsNotA200ArrayKeepsTheCopyAndTheQueue)
{
    worker->checkIPC();
    RawClient c;
    ASSERT_TRUE(c.connected);
    const CFOperation set = c.exchange(deviceOp(CFOperation::Set, QStringLiteral("color"), QStringLiteral("red")));
    ASSERT_EQ(set.res, 0) << set.errorText.toStdString();
    ASSERT_EQ(worker->pendingAttributes().size(), 1);

    struct Case {
        int status;
        QByteArray body;
    };
    for (const Case& c2 : {Case{204, QByteArray()}, Case{200, json("{\"a\":1}")}, Case{200, json("not json")}}) {
        worker->applyConfigPush(QStringLiteral(".fetch:ALL_CONFIG"));
        net->scripted[kAttrs] = {{c2.status, c2.body, true}};
        EXPECT_EQ(worker->cachedCFAttributes().size(), 6) << c2.status;
        EXPECT_EQ(worker->pendingAttributes().size(), 1) << c2.status;
    }
    // Still stale: the next reader asks again and gets the server's list.
    const int before = net->count(kAttrs);
    worker->cachedCFAttributes();
    EXPECT_EQ(net->count(kAttrs), before + 1);
}

TEST_F(CFWorkerDataTest, QueuedChangeForAFieldTheServerDropsIsPruned)
{
    worker->checkIPC();
    RawClient c;
    ASSERT_EQ(c.exchange(deviceOp(CFOperation::Set, QStringLiteral("count"), 11.0)).res, 0);
    LogCapture log;
    net->documents[kAttrs] = json(R"([{"attributeId":17,"attributeName":"Color","attributeType":"TEXT"}])");
    worker->applyConfigPush(QStringLiteral(".fetch:ALL_CONFIG"));
    worker->cachedCFAttributes();
    EXPECT_TRUE(worker->pendingAttributes().isEmpty());
    EXPECT_TRUE(log.contains("CustomFields parsed generic attributes: 1, 1, 0, 1"));
}

TEST_F(CFWorkerDataTest, DocumentationCreatedRulesAndNamelessDocument)
{
    struct Case {
        const char* name;
        QByteArray body;
        QString documentName;
        bool created;
    };
    const Case cases[] = {
        {"two documents are both created",
         json(R"({"agentDocumentTemplates":[{"id":5,"name":"T","clientDocuments":[
            {"id":40,"name":"A","created":false,"attributes":[{"attributeName":"x","valueId":null}]},
            {"id":41,"name":"B","created":false,"attributes":[]}]}]})"),
         QStringLiteral("A"), true},
        {"single document with the template's id and null values keeps its flag",
         json(R"({"agentDocumentTemplates":[{"id":6,"name":"Net","clientDocuments":[
            {"id":6,"name":"","created":false,"attributes":[{"attributeName":"x","valueId":null}]}]}]})"),
         QStringLiteral("Net"), false},
        {"single document with a value id is created",
         json(R"({"agentDocumentTemplates":[{"id":6,"name":"Net","clientDocuments":[
            {"id":6,"name":"N","created":false,"attributes":[{"attributeName":"y","valueId":null},
                                                             {"attributeName":"x","valueId":17}]}]}]})"),
         QStringLiteral("N"), true},
        {"single document with its own id is created",
         json(R"({"agentDocumentTemplates":[{"id":6,"name":"Net","clientDocuments":[
            {"id":60,"name":"N","created":false,"attributes":[{"attributeName":"x","valueId":null}]}]}]})"),
         QStringLiteral("N"), true},
    };
    for (const Case& c : cases) {
        net->documents[kDocs] = c.body;
        worker->applyConfigPush(QStringLiteral(".fetch:CLIENTDOCUMENTATION_CONFIG"));
        const auto docs = worker->cachedCDAttributes();
        ASSERT_FALSE(docs.isEmpty()) << c.name;
        EXPECT_EQ(docs.first().instance.name, c.documentName) << c.name;
        EXPECT_EQ(docs.first().instance.created, c.created) << c.name;
        EXPECT_FALSE(worker->isDocumentationDelegate()) << c.name; // missing key reads as false
    }
    net->documents[kDocs] = standardDocumentation(true);
    worker->applyConfigPush(QStringLiteral(".fetch:CLIENTDOCUMENTATION_CONFIG"));
    const auto docs = worker->cachedCDAttributes();
    ASSERT_EQ(docs.size(), 4);
    EXPECT_EQ(docs.at(0).instance.id, QStringLiteral("40"));
    EXPECT_EQ(docs.at(0).instance.cdTemplate.name, QStringLiteral("Servers"));
    EXPECT_TRUE(worker->isDocumentationDelegate());
}

TEST_F(CFWorkerDataTest, AssignedTagsFollowTheAvailableList)
{
    net->documents[kAssigned] = json("[3, 0, 99]");
    LogCapture log;
    const auto assigned = worker->cachedAssignedDeviceTags();
    ASSERT_EQ(assigned.size(), 3);
    EXPECT_EQ(assigned.at(0).id, 3);
    EXPECT_EQ(assigned.at(0).name, QStringLiteral("web"));
    EXPECT_EQ(assigned.at(0).creatTime, 8); // 7.6 rounded
    EXPECT_EQ(assigned.at(1).id, 0);
    EXPECT_TRUE(assigned.at(1).name.isEmpty());
    EXPECT_EQ(assigned.at(2).id, 0);
    EXPECT_TRUE(log.contains("invalid tag id 0"));
    EXPECT_TRUE(log.contains("tag id 0 not found in available tags"));
    EXPECT_TRUE(log.contains("tag id 99 not found in available tags"));
    EXPECT_EQ(net->count(kAvailable), 1);
}

TEST_F(CFWorkerDataTest, RefusedRequestEndsTheWaitAtOnce)
{
    net->accept = false;
    EXPECT_TRUE(worker->cachedCFAttributes().isEmpty());
    EXPECT_TRUE(worker->cachedCDAttributes().isEmpty());
    EXPECT_TRUE(worker->cachedAvailableDeviceTags().isEmpty());
    EXPECT_TRUE(worker->cachedAssignedDeviceTags().isEmpty());
    const auto secure = worker->retrieveDeviceSecureValueById(12.0);
    EXPECT_FALSE(secure.second);
    net->accept = true;
    EXPECT_EQ(worker->cachedCFAttributes().size(), 6); // still stale: asked again
}

// A fetch the agent's stop cut (after a try the server answered with an
// error) is no failure of the server: no error line, nothing counted towards
// the half-hour pause, the list still stale; the same for a secure value and
// for requests refused once the stop began.
TEST_F(CFWorkerDataTest, AFetchCutByTheStopIsNoFailureOfTheServer)
{
    const QString secure = QStringLiteral("/ws/agent/secure/attribute/value/7");
    const RecordingNet::Answer cut{500, "{\"errorMessage\":\"busy\"}", false, true};
    for (const QString& path : {kAttrs, QStringLiteral("/ws/agent/client/documentation"),
                                QStringLiteral("/ws/agent/itam-tags/all"), QStringLiteral("/ws/agent/itam-tags/ids"),
                                secure})
        net->scripted[path] = {cut, cut, cut, cut, cut};
    LogCapture log;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(worker->cachedCFAttributes().isEmpty());
        EXPECT_FALSE(worker->retrieveDeviceSecureValueById(7.0).second) << "no value came";
    }
    EXPECT_TRUE(worker->cachedCDAttributes().isEmpty());
    EXPECT_TRUE(worker->cachedAvailableDeviceTags().isEmpty());
    EXPECT_TRUE(worker->cachedAssignedDeviceTags().isEmpty());
    EXPECT_EQ(net->count(kAttrs), 5) << "cut fetches were counted as failures and paused the fetch";
    EXPECT_EQ(net->count(secure), 5);
    EXPECT_TRUE(log.contains("The agent stops: /ws/agent/attributes is not fetched now"));
    EXPECT_TRUE(log.contains("The agent stops: /ws/agent/itam-tags/ids is not fetched now"));
    EXPECT_TRUE(log.contains("The agent stops: a secure custom field value is not fetched now"));
    EXPECT_FALSE(log.contains(" ERROR get")) << log.text();
    EXPECT_FALSE(log.contains("Unable to get CF value from srv"));

    // Refused because the stop began: no failure either.
    manager->beginStop();
    net->accept = false;
    LogCapture refused;
    EXPECT_TRUE(worker->cachedCFAttributes().isEmpty());
    EXPECT_FALSE(worker->retrieveDeviceSecureValueById(8.0).second);
    EXPECT_TRUE(refused.contains("The agent stops: /ws/agent/attributes is not fetched now"));
    EXPECT_FALSE(refused.contains(" ERROR get")) << refused.text();
    EXPECT_FALSE(refused.contains("Unable to get CF value from srv"));
}

TEST_F(CFWorkerDataTest, SecureValueIsCachedForFiveMinutes)
{
    const QString path = QStringLiteral("/ws/agent/secure/attribute/value/12");
    net->documents[path] = json("s3cret");
    auto first = worker->retrieveDeviceSecureValueById(12.0);
    EXPECT_TRUE(first.second);
    EXPECT_EQ(first.first.toString(), QStringLiteral("s3cret"));
    ASSERT_EQ(net->count(path), 1);
    EXPECT_TRUE(net->to(path).front()->secured);
    EXPECT_EQ(net->to(path).front()->retries, 1);

    clock->advance(seconds(300));
    EXPECT_EQ(worker->retrieveDeviceSecureValueById(12.0).first.toString(), QStringLiteral("s3cret"));
    EXPECT_EQ(net->count(path), 1);
    clock->advance(seconds(1));
    EXPECT_TRUE(worker->getExtraCachedDeviceValue(12).isNull());
    worker->retrieveDeviceSecureValueById(12.0);
    EXPECT_EQ(net->count(path), 2);
}

TEST_F(CFWorkerDataTest, SecureValueIdsAndFailures)
{
    EXPECT_EQ(worker->retrieveDeviceSecureValueById(QJsonValue(QJsonValue::Null)),
              qMakePair(QJsonValue(QJsonValue::Null), true));
    EXPECT_TRUE(net->requests.empty());

    worker->retrieveDeviceSecureValueById(QStringLiteral("12"));
    ASSERT_EQ(net->requests.size(), 1u);
    EXPECT_EQ(net->requests.back().path, QStringLiteral("/ws/agent/secure/attribute/value/0"));

    const QString path = QStringLiteral("/ws/agent/secure/attribute/value/7");
    LogCapture log;
    const auto failed = worker->retrieveDeviceSecureValueById(7.0);
    EXPECT_FALSE(failed.second);
    EXPECT_TRUE(failed.first.isNull());
    EXPECT_TRUE(log.contains("Unable to get CF value from srv"));
    EXPECT_TRUE(worker->getExtraCachedDeviceValue(7).isNull());
    worker->retrieveDeviceSecureValueById(7.0);
    EXPECT_EQ(net->count(path), 2);
}

TEST_F(CFWorkerDataTest, ExtraCacheSweepAndPush)
{
    worker->setExtraCachedDeviceValue(1, QStringLiteral("a"));
    clock->advance(seconds(1));
    worker->setExtraCachedDeviceValue(2, QStringLiteral("b"));
    worker->setExtraCachedDeviceValue(2, QStringLiteral("c"));
    clock->advance(seconds(300));
    worker->clearExtraCachedDeviceValuesByTTL();
    EXPECT_TRUE(worker->getExtraCachedDeviceValue(1).isNull());
    EXPECT_EQ(worker->getExtraCachedDeviceValue(2).toString(), QStringLiteral("c"));
    worker->applyConfigPush(QStringLiteral(".fetch:CLIENTDOCUMENTATION_CONFIG"));
    EXPECT_TRUE(worker->getExtraCachedDeviceValue(2).isNull());
}

// ---- tokens --------------------------------------------------------------------------------

TEST_F(CFWorkerDataTest, TokenLifetimeFollowsTheScript)
{
    using namespace Corvanta::Common;
    registerSecureChainToken(QStringLiteral("tok-A"), 600);
    EXPECT_FALSE(isValidSecureChainToken(QStringLiteral("TOK-A")));
    clock->advance(seconds(301));
    registerSecureChainToken(QStringLiteral("tok-B")); // sweeps expired tokens only
    EXPECT_TRUE(isValidSecureChainToken(QStringLiteral("tok-A")));
    EXPECT_TRUE(isValidSecureChainToken(QStringLiteral("tok-B")));
    clock->advance(seconds(300));
    EXPECT_FALSE(isValidSecureChainToken(QStringLiteral("tok-A")));
    unregisterSecureChainToken(QStringLiteral("tok-B"));
    EXPECT_FALSE(isValidSecureChainToken(QStringLiteral("tok-B")));

    registerSecureChainToken(QStringLiteral("tok-C"), 1000000);
    EXPECT_EQ(secureChainTokens().value(QStringLiteral("tok-C")) - std::chrono::duration_cast<seconds>(
                                                                        clock->now().time_since_epoch())
                                                                        .count(),
              SecureChainTokenMaxLifetimeSeconds);
}

TEST_F(CFWorkerDataTest, TokensFromEightThreads)
{
    using namespace Corvanta::Common;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                const QString token = QStringLiteral("t%1-%2").arg(t).arg(i);
                registerSecureChainToken(token, 60);
                if (!isValidSecureChainToken(token))
                    ++failures;
                unregisterSecureChainToken(token);
                if (isValidSecureChainToken(token))
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(secureChainTokens().isEmpty());
}

// ---- socket server ---------------------------------------------------------------------------

TEST_F(CFWorkerDataTest, FirstCheckRestartsTheServerAndADeletedSocketComesBack)
{
    QtMessageCapture messages;
    worker->checkIPC();
    EXPECT_TRUE(worker->isListening());
    EXPECT_THAT(messages.text(), HasSubstr("CustomFields IPC is not listening or not accessible, restart"));
    const QString name = CFAdaptor::ipcServerName();
    EXPECT_TRUE(QFileInfo(name).exists());
    struct stat st {};
    ASSERT_EQ(::stat(name.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    messages.clear();
    worker->checkIPC(); // healthy: nothing logged
    EXPECT_THAT(messages.text(), ::testing::Not(HasSubstr("restart")));

    QFile::remove(name);
    EXPECT_FALSE(RawClient().connected);
    worker->heartbeat();
    EXPECT_THAT(messages.text(), HasSubstr("restart"));
    RawClient again;
    EXPECT_TRUE(again.connected);
}

TEST_F(CFWorkerDataTest, ClientsAreNamedApartAndAReplyForAGoneClientIsDropped)
{
    worker->checkIPC();
    processEventsFor(20); // the self-test connection comes and goes
    RawClient a;
    RawClient b;
    ASSERT_TRUE(spinUntil([&] { return worker->clientCount() == 2; }, 2000));
    const QStringList names = worker->connectionNames();
    ASSERT_EQ(names.size(), 2);
    EXPECT_NE(names.at(0), names.at(1));
    const QRegularExpression form(QStringLiteral("^0x[0-9a-f]{16}__\\d+$"));
    for (const QString& n : names)
        EXPECT_TRUE(form.match(n).hasMatch()) << n.toStdString();
    CFOperation op;
    op.cmd = CFOperation::GetAll;
    const CFOperation ra = a.exchange(op);
    const CFOperation rb = b.exchange(op);
    EXPECT_EQ(ra.res, 0);
    EXPECT_EQ(rb.res, 0);

    LogCapture log;
    worker->sendReplyToClient(QStringLiteral("0x0000000000000001__99"), "{}");
    EXPECT_TRUE(log.contains("Could not send CF reply to client socket is disconnected."));
    a.socket.disconnectFromServer();
    EXPECT_TRUE(spinUntil([&] { return worker->clientCount() == 1; }, 2000));
}

TEST_F(CFWorkerDataTest, ToolIsDeployedOnceWithMode0755)
{
    const QString target = QString::fromStdString(root.dataDir()) + QStringLiteral("/corvanta-cli");
    worker->startServices();
    ASSERT_TRUE(QFileInfo::exists(target));
    struct stat mode {};
    ASSERT_EQ(::stat(target.toLocal8Bit().constData(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 07777, 0755u);
    const auto resource = Corvanta::Common::readResource(QStringLiteral(":/translations/i18n_agent.json"));
    ASSERT_TRUE(resource.has_value());
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), *resource);
    file.close();

    struct stat before {};
    ::stat(target.toLocal8Bit().constData(), &before);
    auto second = makeWorker();
    worker.reset();
    second->startServices();
    struct stat after {};
    ::stat(target.toLocal8Bit().constData(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino); // not rewritten
    worker = second;
}

} // namespace
