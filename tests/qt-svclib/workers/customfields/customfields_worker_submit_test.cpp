// Submission of queued changes on the heartbeat, the stored queues, and
// custom-field conditions.

#include "qt-svclib/workers/customfields/cf_worker_fixture.h"

#include "agent-common/globals.h"
#include "agent-common/worker_keys.h"
#include "support/log_capture.h"

#include <QFile>

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

using namespace Corvanta::Test;
using CFAdaptor::CFAttribute;
using CFAdaptor::CFDeviceTag;
using CFAdaptor::CFOperation;
using std::chrono::seconds;

namespace {

const QString kToken = QStringLiteral("5e0c1a2b-aaaa-4bbb-8ccc-0123456789ab");
const QString kSubmitAttrs = QStringLiteral("/ws/agent/submit/attributes");
const QString kSubmitDocs = QStringLiteral("/ws/agent/submit/client/documentation");
const QString kTagsAdd = QStringLiteral("/ws/agent/itam-tags/add");
const QString kTagsRemove = QStringLiteral("/ws/agent/itam-tags/remove");

QJsonArray bodyOf(const RecordingNet::Request* r) { return QJsonDocument::fromJson(r->payload).array(); }

class CFWorkerSubmitTest : public CFWorkerFixture {
protected:
    void SetUp() override
    {
        CFWorkerFixture::SetUp();
        for (const QString& p : {kSubmitAttrs, kSubmitDocs, kTagsAdd, kTagsRemove})
            net->documents[p] = "{\"resultCode\":\"SUCCESS\"}";
        worker->checkIPC();
        client = std::make_unique<RawClient>();
        ASSERT_TRUE(client->connected);
        Corvanta::Common::registerSecureChainToken(kToken);
    }
    void set(const QString& name, const QJsonValue& value)
    {
        const CFOperation r = client->exchange(deviceOp(CFOperation::Set, name, value, kToken));
        ASSERT_EQ(r.res, 0) << r.errorText.toStdString();
    }
    void tag(CFOperation::OperationType cmd, const QString& name)
    {
        CFOperation op;
        op.cmd = cmd;
        op.secureChainToken = kToken;
        CFDeviceTag t;
        t.name = name;
        op.cfTags << t;
        const CFOperation r = client->exchange(op);
        ASSERT_EQ(r.res, 0) << r.errorText.toStdString();
    }
    // One heartbeat, then the submission's result is delivered.
    void beat()
    {
        worker->heartbeat();
        spinUntil([&] { return !worker->submissionInFlight(); }, 2000);
    }
    QString valueOf(const QString& name)
    {
        for (const CFAttribute& a : worker->cachedCFAttributes())
            if (a.attributeName == name)
                return a.valueToString();
        return QStringLiteral("<none>");
    }
    std::unique_ptr<RawClient> client;
};

TEST_F(CFWorkerSubmitTest, EmptyQueuesSendNothing)
{
    LogCapture log;
    const auto before = net->requests.size();
    worker->heartbeat();
    EXPECT_EQ(net->requests.size(), before);
    EXPECT_FALSE(worker->submissionInFlight());
    EXPECT_FALSE(log.contains("jobID"));
}

TEST_F(CFWorkerSubmitTest, DeviceFieldsGoFirstTagsAfterTheirResult)
{
    set(QStringLiteral("color"), QStringLiteral("red"));
    tag(CFOperation::TagSet, QStringLiteral("db"));
    net->autoAnswer = false;
    worker->heartbeat();
    worker->heartbeat(); // in flight: nothing else goes
    ASSERT_EQ(net->count(kSubmitAttrs), 1);
    EXPECT_EQ(net->count(kTagsAdd), 0);
    const auto* patch = net->to(kSubmitAttrs).front();
    EXPECT_EQ(patch->method, PATCH);
    EXPECT_FALSE(patch->secured);
    EXPECT_EQ(patch->retries, 3);
    EXPECT_EQ(QString::fromUtf8(patch->payload),
              QStringLiteral(R"([{"attributeId":17,"entityType":"NODE","value":"red","valueId":5}])"));
    net->answerAll();
    EXPECT_FALSE(worker->submissionInFlight());
    EXPECT_EQ(valueOf(QStringLiteral("color")), QStringLiteral("red"));
    EXPECT_TRUE(worker->pendingAttributes().isEmpty());

    net->autoAnswer = true;
    beat();
    ASSERT_EQ(net->count(kTagsAdd), 1);
    EXPECT_EQ(net->to(kTagsAdd).front()->method, POST);
    EXPECT_EQ(QString::fromUtf8(net->to(kTagsAdd).front()->payload), QStringLiteral("[4]"));
    EXPECT_EQ(worker->cachedAssignedDeviceTags().size(), 2);
}

TEST_F(CFWorkerSubmitTest, FailedSubmissionMergesByUpdateTime)
{
    struct Case {
        const char* name;
        int queuedOffsetSeconds; // when the second change is queued, relative to the first; 0: none
        QString expected;
    };
    const Case cases[] = {
        {"newer queued change stays", 10, QStringLiteral("green")},
        {"older queued change is replaced", -100, QStringLiteral("red")},
        {"no queued change: appended", 0, QStringLiteral("red")},
    };
    worker->cachedCFAttributes(); // answered before the test answers by hand
    for (const Case& c : cases) {
        net->autoAnswer = false;
        set(QStringLiteral("color"), QStringLiteral("red"));
        worker->heartbeat();
        if (c.queuedOffsetSeconds != 0) {
            clock->setWall(clock->now() + seconds(c.queuedOffsetSeconds));
            set(QStringLiteral("color"), QStringLiteral("green"));
        }
        net->scripted[kSubmitAttrs] = {{500, "{\"errorMessage\":\"busy\"}", false}};
        net->answerAll();
        const auto pending = worker->pendingAttributes();
        ASSERT_EQ(pending.size(), 1) << c.name;
        EXPECT_EQ(pending.first().valueToString(), c.expected) << c.name;
        EXPECT_FALSE(worker->submissionInFlight()) << c.name;
        // Empty the queue for the next case.
        net->autoAnswer = true;
        beat();
        ASSERT_TRUE(worker->pendingAttributes().isEmpty()) << c.name;
        clock->setWall(clock->now() + seconds(1000));
    }
}

TEST_F(CFWorkerSubmitTest, UnknownFieldInABatchDropsOnlyThatEntry)
{
    set(QStringLiteral("color"), QStringLiteral("red"));
    set(QStringLiteral("count"), 11.0);
    set(QStringLiteral("hidden"), QStringLiteral("zz"));
    const RecordingNet::Answer notFound{400, "{\"errorMessage\":\"ATTRIBUTE_CONTENT_VALUE_NOT_FOUND\"}", false};
    const RecordingNet::Answer ok{200, "{}", true};
    net->scripted[kSubmitAttrs] = {notFound, ok, ok, notFound};
    for (int i = 0; i < 4; ++i)
        beat();
    const auto sent = net->to(kSubmitAttrs);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(bodyOf(sent[0]).size(), 3);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(bodyOf(sent[i]).size(), 1) << i;
    EXPECT_TRUE(worker->pendingAttributes().isEmpty());
    EXPECT_EQ(valueOf(QStringLiteral("color")), QStringLiteral("red"));
    EXPECT_EQ(valueOf(QStringLiteral("count")), QStringLiteral("11"));
    EXPECT_EQ(valueOf(QStringLiteral("hidden")), QStringLiteral("h")); // dropped, not confirmed
    beat();
    EXPECT_EQ(net->to(kSubmitAttrs).size(), 4u);
}

// A submission the agent's stop cut, after a try that answered "not found",
// drops nothing: the field waits in its queue and goes with the next one,
// and no error line is written.
TEST_F(CFWorkerSubmitTest, ASubmissionCutByTheStopDropsNothing)
{
    set(QStringLiteral("color"), QStringLiteral("red"));
    const RecordingNet::Answer cut{400, "{\"errorMessage\":\"ATTRIBUTE_CONTENT_VALUE_NOT_FOUND\"}", false, true};
    net->scripted[kSubmitAttrs] = {cut};
    LogCapture log;
    beat();
    ASSERT_EQ(net->to(kSubmitAttrs).size(), 1u);
    EXPECT_FALSE(worker->submissionInFlight());
    ASSERT_EQ(worker->pendingAttributes().size(), 1) << "the cut submission dropped the field";
    EXPECT_TRUE(log.contains("The agent stops: the custom field submission is not fetched now")) << log.text();
    EXPECT_FALSE(log.contains("ERROR LAMBDA")) << log.text();
    net->scripted[kSubmitAttrs] = {{200, "{}", true}};
    beat();
    ASSERT_EQ(net->to(kSubmitAttrs).size(), 2u);
    EXPECT_TRUE(worker->pendingAttributes().isEmpty());
    EXPECT_EQ(valueOf(QStringLiteral("color")), QStringLiteral("red"));
}

TEST_F(CFWorkerSubmitTest, SecureChangeIsSecuredAndNotLogged)
{
    Globals globals("LINUX_AGENT");
    Globals::setInstance(&globals);
    globals.setDebug(true);
    LogCapture log;
    set(QStringLiteral("secret"), QStringLiteral("pa55word-xyz"));
    beat();
    set(QStringLiteral("color"), QStringLiteral("teal"));
    beat();
    Globals::setInstance(nullptr);
    const auto sent = net->to(kSubmitAttrs);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0]->secured);
    EXPECT_FALSE(sent[1]->secured);
    EXPECT_FALSE(log.contains("pa55word-xyz"));
    EXPECT_TRUE(log.contains("CustomFieldsSyncGenericData[{\"attributeId\":17"));
}

TEST_F(CFWorkerSubmitTest, Status204IsASuccess)
{
    set(QStringLiteral("color"), QStringLiteral("red"));
    net->scripted[kSubmitAttrs] = {{204, QByteArray(), true}};
    LogCapture log;
    beat();
    EXPECT_TRUE(log.contains(" PARTIAL ERROR jobID# "));
    EXPECT_TRUE(worker->pendingAttributes().isEmpty());
    EXPECT_EQ(valueOf(QStringLiteral("color")), QStringLiteral("red"));
}

TEST_F(CFWorkerSubmitTest, DocumentationReloadFollowsTheSentDocuments)
{
    // A created document: the copy stays fresh, even after a push marked it.
    CFOperation existing = docOp(CFOperation::DocsSetByName, QStringLiteral("port"), QStringLiteral("5"),
                                 QStringLiteral("Alpha"), QString(), 2222.0);
    ASSERT_EQ(client->exchange(existing).res, 0);
    worker->applyConfigPush(QStringLiteral(".fetch:CLIENTDOCUMENTATION_CONFIG"));
    beat();
    const auto docsSent = net->to(kSubmitDocs);
    ASSERT_EQ(docsSent.size(), 1u);
    EXPECT_EQ(QString::fromUtf8(docsSent[0]->payload),
              QStringLiteral(R"([{"attributeId":31,"documentId":40,"entityType":"DOC","templateId":5,"value":2222,"valueId":70}])"));
    const int fetches = net->count(QStringLiteral("/ws/agent/client/documentation"));
    worker->cachedCDAttributes();
    EXPECT_EQ(net->count(QStringLiteral("/ws/agent/client/documentation")), fetches);

    // A document not made yet: the next reader fetches the new ids.
    CFOperation fresh = docOp(CFOperation::DocsSetByTemplateName, QStringLiteral("gateway"), QStringLiteral("6"),
                              QString(), QString(), QStringLiteral("10.1.1.1"));
    ASSERT_EQ(client->exchange(fresh).res, 0);
    beat();
    worker->cachedCDAttributes();
    EXPECT_EQ(net->count(QStringLiteral("/ws/agent/client/documentation")), fetches + 1);
}

TEST_F(CFWorkerSubmitTest, TagResultsKeepTheAssignedListFree)
{
    net->documents[QStringLiteral("/ws/agent/itam-tags/ids")] = "[3, 3]";
    ASSERT_EQ(worker->cachedAssignedDeviceTags().size(), 2);
    tag(CFOperation::TagSet, QStringLiteral("db"));
    // The server assigned it meanwhile.
    net->documents[QStringLiteral("/ws/agent/itam-tags/ids")] = "[3, 3, 4]";
    worker->applyConfigPush(QStringLiteral(".fetch:ITAMTAGS_CONFIG"));
    ASSERT_EQ(worker->cachedAssignedDeviceTags().size(), 3);
    beat();
    EXPECT_EQ(worker->cachedAssignedDeviceTags().size(), 3); // not added twice

    tag(CFOperation::TagClear, QStringLiteral("web"));
    beat();
    EXPECT_EQ(QString::fromUtf8(net->to(kTagsRemove).front()->payload), QStringLiteral("[3]"));
    const auto left = worker->cachedAssignedDeviceTags();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.first().name, QStringLiteral("db"));
}

TEST_F(CFWorkerSubmitTest, RefusedSubmissionKeepsTheEntries)
{
    set(QStringLiteral("color"), QStringLiteral("red"));
    tag(CFOperation::TagClear, QStringLiteral("web"));
    net->accept = false;
    worker->heartbeat();
    EXPECT_FALSE(worker->submissionInFlight());
    EXPECT_EQ(worker->pendingAttributes().size(), 1);
    net->accept = true;
    beat();
    beat();
    EXPECT_TRUE(worker->pendingAttributes().isEmpty());
    EXPECT_TRUE(worker->pendingRemovedTags().isEmpty());
}

TEST_F(CFWorkerSubmitTest, QueuesSurviveARestartWithoutSecrets)
{
    // The agent database under the temporary root.
    worker.reset();
    client.reset();
    worker = makeWorker(false);
    worker->checkIPC();
    client = std::make_unique<RawClient>();
    set(QStringLiteral("color"), QStringLiteral("red"));
    set(QStringLiteral("secret"), QStringLiteral("top-secret-value"));
    tag(CFOperation::TagSet, QStringLiteral("db"));
    CFOperation doc = docOp(CFOperation::DocsSetByName, QStringLiteral("port"), QStringLiteral("5"),
                            QStringLiteral("Beta"), QString(), 8443.0);
    ASSERT_EQ(client->exchange(doc).res, 0);
    net->autoAnswer = false;
    worker->heartbeat(); // in flight when the agent stops: still stored
    client.reset();
    worker.reset();

    const QString path = QString::fromStdString(root.dataDir()) + QStringLiteral("/storage/agent.sqlite3");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_FALSE(bytes.contains("top-secret-value"));
    file.close();

    auto restarted = makeWorker(false);
    restarted->startServices();
    const auto pending = restarted->pendingAttributes();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending.first().attributeName, QStringLiteral("color"));
    EXPECT_EQ(pending.first().valueToString(), QStringLiteral("red"));
    EXPECT_EQ(restarted->pendingAssignedTags().size(), 1);
    ASSERT_EQ(restarted->pendingDocAttributes().size(), 1);
    EXPECT_EQ(restarted->pendingDocAttributes().first().instance.id, QStringLiteral("41"));
    worker = restarted;
}

// ---- conditions ------------------------------------------------------------------------------

CFAttribute field(const char* type, const QJsonValue& value, const QJsonValue& valueId = 1)
{
    CFAttribute a;
    a.attributeType = QString::fromLatin1(type);
    a.rawValue = value;
    a.valueId = valueId;
    a.attributeId = 1;
    return a;
}

TEST(CFConditionMatch, ByTypeAndOperator)
{
    const QJsonValue null(QJsonValue::Null);
    struct Case {
        const char* name;
        CFAttribute field;
        const char* op;
        QJsonValue value;
        bool met;
    };
    const Case cases[] = {
        {"text contains", field("TEXT", "abc"), "CONTAINS", "b", true},
        {"text contains is case-sensitive", field("TEXT", "abc"), "CONTAINS", "B", false},
        {"text contains any", field("TEXT", "abc"), "CONTAINS_ANY", "x,b", true},
        {"text contains any, empty part", field("TEXT", "abc"), "CONTAINS_ANY", "x,", true},
        {"text contains any, miss", field("TEXT", "abc"), "CONTAINS_ANY", "x,y", false},
        {"text contains none takes the whole text", field("TEXT", "abc"), "CONTAINS_NONE", "x,b", true},
        {"text is null", field("TEXT", "abc"), "IS_NULL", null, false},
        {"empty text is null", field("TEXT", null), "IS_NULL", null, true},
        {"text equals", field("TEXT", "abc"), "EQUALS", "abc", true},
        {"unknown operator", field("TEXT", "abc"), "equals", "abc", false},
        {"numeric greater", field("NUMERIC", 10), "GREATER_THAN", 9, true},
        {"numeric greater, equal", field("NUMERIC", 10), "GREATER_THAN", 10, false},
        {"numeric text value", field("NUMERIC", 10), "LESS_OR_EQUAL_THAN", "10", true},
        {"numeric value rounds", field("NUMERIC", 10), "EQUALS", 9.6, true},
        {"numeric not a text operator", field("NUMERIC", 10), "IS_NOT_NULL", null, false},
        {"numeric empty, less", field("NUMERIC", null, null), "LESS_THAN", 5, false},
        {"numeric empty equals 0", field("NUMERIC", null, null), "EQUALS", 0, true},
        {"decimal rounds the condition", field("DECIMAL", 1.23456), "EQUALS", 1.23456, false},
        {"decimal greater", field("DECIMAL", 1.23456), "GREATER_THAN", 1.2345, true},
        {"decimal text operator", field("DECIMAL", 1.23456), "IS_NOT_NULL", null, true},
        {"decimal empty, greater", field("DECIMAL", null, null), "GREATER_THAN", -1, false},
        {"checkbox true", field("CHECKBOX", true), "EQUALS", true, true},
        {"checkbox text 1", field("CHECKBOX", true), "EQUALS", "1", true},
        {"checkbox TRUE with blanks", field("CHECKBOX", true), "EQUALS", " TRUE ", true},
        {"checkbox number 1", field("CHECKBOX", true), "EQUALS", 1, true},
        {"checkbox yes", field("CHECKBOX", true), "EQUALS", "yes", false},
        {"checkbox number 0", field("CHECKBOX", true), "EQUALS", 0, false},
        {"checkbox not equals", field("CHECKBOX", true), "NOT_EQUALS", false, false},
        {"date greater in ms", field("DATE", 500), "GREATER_THAN", 499, true},
        {"date equals in ms", field("DATE", 500), "EQUALS", 500, true},
        {"empty date meets nothing", field("DATE", null, null), "LESS_THAN", 5, false},
        {"empty date time meets nothing", field("DATE_TIME", null, null), "NOT_EQUALS", 5, false},
        {"time compares stored ms", field("TIME", 3600000), "GREATER_OR_EQUAL_THAN", 3600000, true},
        {"empty time meets nothing", field("TIME", null, null), "EQUALS", 0, false},
        {"node drop-down never", field("NODE_DROPDOWN", "x"), "EQUALS", "x", false},
        {"drop-down by text", field("DROPDOWN", "opt-1"), "EQUALS", "opt-1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CustomFieldsWorker::matchCondition(c.field, c.value, QString::fromLatin1(c.op)), c.met) << c.name;
}

class CFConditionTest : public CFWorkerSubmitTest {};

QJsonObject criterion(const QJsonValue& id, const char* op, const QJsonValue& value)
{
    return QJsonObject{{QStringLiteral("attributeId"), id},
                       {QStringLiteral("operator"), QString::fromLatin1(op)},
                       {QStringLiteral("attributeValue"), value}};
}

TEST_F(CFConditionTest, Groups)
{
    const QJsonObject colorBlue = criterion(17, "EQUALS", "blue");
    const QJsonObject colorRed = criterion(QStringLiteral("17"), "EQUALS", "red");
    const QJsonObject nobody = criterion(4711, "IS_NULL", QJsonValue());
    struct Case {
        const char* name;
        QJsonObject criteria;
        bool met;
    };
    const Case cases[] = {
        {"no groups", QJsonObject{}, true},
        {"both empty", QJsonObject{{"matchAll", QJsonArray{}}, {"matchAny", QJsonArray{}}}, true},
        {"all: unmatched id", QJsonObject{{"matchAll", QJsonArray{nobody}}, {"matchAny", QJsonArray{colorBlue}}}, false},
        {"all: hit", QJsonObject{{"matchAll", QJsonArray{colorBlue, criterion(21, "GREATER_THAN", 9)}}}, true},
        {"any: hit", QJsonObject{{"matchAny", QJsonArray{colorRed, colorBlue}}}, true},
        {"any: miss", QJsonObject{{"matchAny", QJsonArray{colorRed}}}, false},
        {"id as text", QJsonObject{{"matchAll", QJsonArray{criterion(QStringLiteral("17"), "EQUALS", "blue")}}}, true},
        {"id true selects id 0", QJsonObject{{"matchAll", QJsonArray{criterion(true, "EQUALS", "blue")}}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(worker->matchConditionParameters(c.criteria), c.met) << c.name;

    set(QStringLiteral("color"), QStringLiteral("red"));
    EXPECT_TRUE(worker->matchConditionParameters(QJsonObject{{"matchAll", QJsonArray{colorRed}}}));
    EXPECT_FALSE(worker->matchConditionParameters(QJsonObject{{"matchAll", QJsonArray{colorBlue}}}));
}

TEST_F(CFConditionTest, EightThreadsEvaluateWhileTheWorkerChangesItsLists)
{
    // Color is blue on the server and red or blue in the queue: always met.
    const QJsonObject criteria{{"matchAny", QJsonArray{criterion(17, "EQUALS", "blue"), criterion(17, "EQUALS", "red")}}};
    worker->cachedCFAttributes();
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::atomic<int> evaluations{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                if (!worker->matchConditionParameters(criteria))
                    ++misses;
                ++evaluations;
            }
            ++finished;
        });
    }
    for (int i = 0; i < 40; ++i) {
        set(QStringLiteral("color"), i % 2 ? QStringLiteral("red") : QStringLiteral("blue"));
        worker->applyConfigPush(QStringLiteral(".fetch:ALL_CONFIG"));
        worker->cachedCFAttributes();
        beat();
        QCoreApplication::processEvents();
    }
    // Let the threads finish a fetch one of them may have started.
    spinUntil([&] { return evaluations.load() > 100; }, 2000);
    done = true;
    // A thread may wait for a fetch whose result this thread delivers.
    EXPECT_TRUE(spinUntil([&] { return finished.load() == 8; }, 5000));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_GT(evaluations.load(), 100);
}

} // namespace
