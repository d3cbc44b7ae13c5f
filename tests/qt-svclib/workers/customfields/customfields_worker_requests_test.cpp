// Requests on the custom-field socket, from raw clients in the test's thread.

#include "qt-svclib/workers/customfields/cf_worker_fixture.h"

#include "support/log_capture.h"

#include <gmock/gmock.h>

#include <unistd.h>

using namespace Corvanta::Test;
using CFAdaptor::CFAttribute;
using CFAdaptor::CFDeviceTag;
using CFAdaptor::CFOperation;
using ::testing::HasSubstr;

namespace {

const QString kToken = QStringLiteral("0b5c3a8e-1111-4222-8333-944455556666");

class CFWorkerRequestTest : public CFWorkerFixture {
protected:
    void SetUp() override
    {
        CFWorkerFixture::SetUp();
        worker->checkIPC();
        client = std::make_unique<RawClient>();
        ASSERT_TRUE(client->connected);
    }
    CFOperation ask(CFOperation op) { return client->exchange(op); }
    // As ask, running the retry waits the request parks on the way.
    CFOperation askReleasing(const CFOperation& op)
    {
        client->send(QJsonDocument(op.toJson()).toJson(QJsonDocument::Compact));
        QJsonObject reply;
        spinUntil(
            [&] {
                if (!parked.empty())
                    releaseParked();
                client->received.append(client->socket.readAll());
                return RawClient::firstObjectEnd(client->received) > 0;
            },
            3000);
        return CFOperation::fromJson(client->reply());
    }
    CFOperation tagOp(CFOperation::OperationType cmd, const QString& name = QString(), const QString& token = QString())
    {
        CFOperation op;
        op.cmd = cmd;
        op.secureChainToken = token;
        if (!name.isEmpty()) {
            CFDeviceTag t;
            t.name = name;
            op.cfTags << t;
        }
        return op;
    }
    static QStringList names(const QList<CFAttribute>& list)
    {
        QStringList out;
        for (const CFAttribute& a : list)
            out << a.attributeName;
        return out;
    }
    std::unique_ptr<RawClient> client;
};

TEST_F(CFWorkerRequestTest, FailureTable)
{
    Corvanta::Common::registerSecureChainToken(kToken);
    CFOperation twoFields = deviceOp(CFOperation::Info, QStringLiteral("color"));
    twoFields.fields << twoFields.fields.first();
    CFOperation noTemplate;
    noTemplate.cmd = CFOperation::Instances;

    struct Case {
        const char* name;
        CFOperation request;
        QString error;
        int fieldsInReply;
    };
    const Case cases[] = {
        {"missing field", deviceOp(CFOperation::Info, QStringLiteral("nosuch")),
         QStringLiteral("Unable to find the specified field: nosuch"), 0},
        {"secure field with info", deviceOp(CFOperation::Info, QStringLiteral("secret"), {}, kToken),
         QStringLiteral("Unable to operate with security fields: secret"), 0},
        {"secure field with options", deviceOp(CFOperation::Options, QStringLiteral("secret"), {}, kToken),
         QStringLiteral("Unable to operate with security fields: secret"), 0},
        {"secure get without token", deviceOp(CFOperation::Get, QStringLiteral("secret")),
         QStringLiteral("Access to requested secure field value possible only from automation script"), 1},
        {"secure get with an unknown token", deviceOp(CFOperation::Get, QStringLiteral("secret"), {}, kToken.toUpper()),
         QStringLiteral("Access to requested secure field value possible only from automation script"), 1},
        {"unsupported type", deviceOp(CFOperation::Info, QStringLiteral("odd")),
         QStringLiteral("Unable to operate with unsupported field types: odd (hologram)"), 0},
        {"two entries", twoFields, QStringLiteral("Field list has wrong length"), 2},
        {"instances without template", noTemplate, QStringLiteral("Please specify Template Id or Name."), 0},
        {"read-only write", deviceOp(CFOperation::Set, QStringLiteral("locked"), QStringLiteral("y")),
         QStringLiteral("Unable to update read-only attribute"), 0},
        {"write-only read", deviceOp(CFOperation::Get, QStringLiteral("hidden")),
         QStringLiteral("Unable to read write-only attribute"), 0},
        {"wrong value kind", deviceOp(CFOperation::Set, QStringLiteral("count"), QStringLiteral("ten")),
         QStringLiteral("Wrong value format for field 'count': Value should be a number"), 0},
        {"number out of range", deviceOp(CFOperation::Set, QStringLiteral("count"), 1e12),
         QStringLiteral("Wrong value format for field 'count': Value should be Integer between -2147483648 and "
                        "2147483647"), 0},
    };
    for (const Case& c : cases) {
        const CFOperation reply = ask(c.request);
        EXPECT_EQ(reply.res, 1) << c.name;
        EXPECT_EQ(reply.errorText.toStdString(), c.error.toStdString()) << c.name;
        EXPECT_EQ(reply.fields.size(), c.fieldsInReply) << c.name;
    }
    EXPECT_TRUE(worker->pendingAttributes().isEmpty());
}

TEST_F(CFWorkerRequestTest, TemplateAndTagFailures)
{
    Corvanta::Common::registerSecureChainToken(kToken);
    const CFOperation ambiguous = ask(docOp(CFOperation::DocsGetByTemplateName, QStringLiteral("port"), QStringLiteral("5"), QString()));
    EXPECT_EQ(ambiguous.errorText, QStringLiteral("Name/Id required for specified template"));
    EXPECT_TRUE(ambiguous.cdFields.isEmpty());

    const CFOperation nameless = ask(docOp(CFOperation::DocsGetById, QStringLiteral("port"), QStringLiteral("5"), QString(), QStringLiteral("99")));
    EXPECT_EQ(nameless.errorText, QStringLiteral("Unable to find the specified field: port"));

    const CFOperation assigned = ask(tagOp(CFOperation::TagSet, QStringLiteral("WEB"), kToken));
    EXPECT_EQ(assigned.errorText, QStringLiteral("Tag with this name is already assigned"));
    const CFOperation notAssigned = ask(tagOp(CFOperation::TagClear, QStringLiteral("db"), kToken));
    EXPECT_EQ(notAssigned.errorText, QStringLiteral("No tag with this name is found in the assigned list"));
    EXPECT_TRUE(worker->pendingAssignedTags().isEmpty());
    EXPECT_TRUE(worker->pendingRemovedTags().isEmpty());
}

TEST_F(CFWorkerRequestTest, RequestInThreeChunksIsAnsweredOnce)
{
    const QByteArray message =
        QJsonDocument(deviceOp(CFOperation::Get, QStringLiteral("color")).toJson()).toJson(QJsonDocument::Compact);
    const int third = message.size() / 3;
    client->send(message.left(third));
    processEventsFor(20);
    client->send(message.mid(third, third));
    processEventsFor(20);
    EXPECT_TRUE(client->socket.bytesAvailable() == 0 && client->received.isEmpty());
    client->send(message.mid(2 * third));
    const CFOperation reply = CFOperation::fromJson(client->reply());
    EXPECT_EQ(reply.res, 0);
    ASSERT_EQ(reply.fields.size(), 1);
    EXPECT_EQ(reply.fields.first().valueToString(), QStringLiteral("blue"));
    processEventsFor(30);
    EXPECT_EQ(client->socket.bytesAvailable(), 0); // nothing more
}

TEST_F(CFWorkerRequestTest, SecureGetNeedsATokenAndAPendingSetNeedsNoFetch)
{
    const QString path = QStringLiteral("/ws/agent/secure/attribute/value/12");
    net->documents[path] = "hunter2";
    EXPECT_EQ(ask(deviceOp(CFOperation::Get, QStringLiteral("secret"))).res, 1);
    EXPECT_EQ(net->count(path), 0);

    Corvanta::Common::registerSecureChainToken(kToken);
    const CFOperation got = ask(deviceOp(CFOperation::Get, QStringLiteral("secret"), {}, kToken));
    ASSERT_EQ(got.res, 0) << got.errorText.toStdString();
    EXPECT_EQ(got.fields.first().rawValue.toString(), QStringLiteral("hunter2"));
    EXPECT_EQ(got.secureChainToken, kToken); // handed back for follow-up requests
    EXPECT_EQ(net->count(path), 1);

    ASSERT_EQ(ask(deviceOp(CFOperation::Set, QStringLiteral("secret"), QStringLiteral("newpw"), kToken)).res, 0);
    const CFOperation again = ask(deviceOp(CFOperation::Get, QStringLiteral("secret"), {}, kToken));
    EXPECT_EQ(again.fields.first().rawValue.toString(), QStringLiteral("newpw"));
    EXPECT_EQ(net->count(path), 1);
}

TEST_F(CFWorkerRequestTest, TagCommandsNeedATokenInternalOnesToo)
{
    const CFOperation::OperationType commands[] = {CFOperation::TagGetListAssigned,
                                                    CFOperation::TagGetListAssignedInternal,
                                                    CFOperation::TagGetListAvailable,
                                                    CFOperation::TagGetListAvailableInternal};
    LogCapture log;
    for (auto cmd : commands) {
        const CFOperation refused = ask(tagOp(cmd));
        EXPECT_EQ(refused.errorText, QStringLiteral("Access to tags is possible only from automation script")) << cmd;
        EXPECT_TRUE(refused.cfTags.isEmpty()) << cmd;
    }
    EXPECT_EQ(ask(tagOp(CFOperation::TagSet, QStringLiteral("db"))).res, 1);
    EXPECT_TRUE(worker->pendingAssignedTags().isEmpty());
    // Every refusal names the local process that asked.
    EXPECT_TRUE(log.contains(QStringLiteral("refused for uid=%1 pid=%2").arg(::getuid()).arg(::getpid()).toStdString()));

    Corvanta::Common::registerSecureChainToken(kToken);
    EXPECT_EQ(ask(tagOp(CFOperation::TagGetListAssigned, QString(), kToken)).cfTags.size(), 1);
    EXPECT_EQ(ask(tagOp(CFOperation::TagGetListAvailableInternal, QString(), kToken)).cfTags.size(), 3);
}

TEST_F(CFWorkerRequestTest, TagChangesCancelEachOther)
{
    Corvanta::Common::registerSecureChainToken(kToken);
    ASSERT_EQ(ask(tagOp(CFOperation::TagClear, QStringLiteral("web"), kToken)).res, 0);
    EXPECT_EQ(worker->pendingRemovedTags().size(), 1);
    EXPECT_TRUE(ask(tagOp(CFOperation::TagGetListAssigned, QString(), kToken)).cfTags.isEmpty());
    // Setting a tag pending removal cancels the removal and queues the assignment.
    ASSERT_EQ(ask(tagOp(CFOperation::TagSet, QStringLiteral("web"), kToken)).res, 0);
    EXPECT_TRUE(worker->pendingRemovedTags().isEmpty());
    EXPECT_EQ(worker->pendingAssignedTags().size(), 1);

    ASSERT_EQ(ask(tagOp(CFOperation::TagSet, QStringLiteral("db"), kToken)).res, 0);
    ASSERT_EQ(ask(tagOp(CFOperation::TagClear, QStringLiteral("db"), kToken)).res, 0);
    const auto removed = worker->pendingRemovedTags();
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed.first().name, QStringLiteral("db"));
    EXPECT_EQ(worker->pendingAssignedTags().size(), 1); // web only
}

TEST_F(CFWorkerRequestTest, GetAllSortsLeavesOutSecureFieldsAndShowsPendingValues)
{
    ASSERT_EQ(ask(deviceOp(CFOperation::Set, QStringLiteral("color"), QStringLiteral("red"))).res, 0);
    CFOperation all;
    all.cmd = CFOperation::GetAll;
    const CFOperation reply = ask(all);
    ASSERT_EQ(reply.res, 0);
    EXPECT_EQ(names(reply.fields), (QStringList{QStringLiteral("color"), QStringLiteral("count"), QStringLiteral("hidden"),
                                               QStringLiteral("locked"), QStringLiteral("odd")}));
    EXPECT_EQ(reply.fields.first().valueToString(), QStringLiteral("red"));
}

TEST_F(CFWorkerRequestTest, SetThenGetAndAForgedDefinitionDoesNotRedirectTheWrite)
{
    CFOperation set = deviceOp(CFOperation::Set, QStringLiteral("color"), QStringLiteral("green"));
    set.fields.first().attributeId = 999;
    set.fields.first().valueId = 1234;
    set.fields.first().entityType = QStringLiteral("ORGANIZATION");
    set.fields.first().attributeType = QStringLiteral("TEXT_MULTILINE");
    ASSERT_EQ(ask(set).res, 0);
    const auto pending = worker->pendingAttributes();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending.first().getAttrId(), 17);
    EXPECT_EQ(pending.first().valueId.toInt(), 5);
    EXPECT_EQ(pending.first().entityType, QStringLiteral("NODE"));
    EXPECT_EQ(pending.first().attributeType, QStringLiteral("TEXT"));
    EXPECT_EQ(ask(deviceOp(CFOperation::Get, QStringLiteral("COLOR"))).fields.first().valueToString(),
              QStringLiteral("green"));

    ASSERT_EQ(ask(deviceOp(CFOperation::Clear, QStringLiteral("color"), QStringLiteral("ignored"))).res, 0);
    EXPECT_TRUE(worker->pendingAttributes().first().rawValue.isNull());
    EXPECT_EQ(worker->pendingAttributes().size(), 1);
}

TEST_F(CFWorkerRequestTest, MissingFieldRetryWaitsOnATimerAndOthersGoOn)
{
    // Three different missing names within one heartbeat: 0, 1 and 2 s.
    EXPECT_EQ(ask(deviceOp(CFOperation::Get, QStringLiteral("m1"))).errorText,
              QStringLiteral("Unable to find the specified field: m1"));
    EXPECT_EQ(net->count(QStringLiteral("/ws/agent/attributes")), 2); // refreshed at once
    client->send(QJsonDocument(deviceOp(CFOperation::Get, QStringLiteral("m2")).toJson()).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(spinUntil([&] { return parked.size() == 1; }, 2000));

    // The parked request does not block another client.
    RawClient other;
    const CFOperation meanwhile = other.exchange(deviceOp(CFOperation::Get, QStringLiteral("color")));
    EXPECT_EQ(meanwhile.res, 0);
    // Its own connection's next request waits behind it.
    client->send(QJsonDocument(deviceOp(CFOperation::Get, QStringLiteral("count")).toJson()).toJson(QJsonDocument::Compact));
    processEventsFor(30);
    EXPECT_TRUE(client->received.isEmpty() && client->socket.bytesAvailable() == 0);
    releaseParked();
    EXPECT_EQ(CFOperation::fromJson(client->reply()).errorText, QStringLiteral("Unable to find the specified field: m2"));
    EXPECT_EQ(CFOperation::fromJson(client->reply()).res, 0);

    client->exchange(deviceOp(CFOperation::Get, QStringLiteral("m3")));
    EXPECT_TRUE(spinUntil([&] { return parked.size() == 1; }, 2000));
    releaseParked();
    client->reply();
    EXPECT_EQ(delays, (std::vector<int>{1000, 2000}));
    worker->heartbeat();
    client->send(QJsonDocument(deviceOp(CFOperation::Get, QStringLiteral("m4")).toJson()).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(spinUntil([&] { return parked.size() == 1; }, 2000));
    releaseParked();
    client->reply();
    EXPECT_EQ(delays, (std::vector<int>{1000, 2000, 2000}));
}

TEST_F(CFWorkerRequestTest, DocumentationRequests)
{
    CFOperation templates;
    templates.cmd = CFOperation::Templates;
    const CFOperation t = ask(templates);
    ASSERT_EQ(t.templates.size(), 2);
    EXPECT_EQ(t.templates.at(0).name, QStringLiteral("Servers"));

    CFOperation instances;
    instances.cmd = CFOperation::Instances;
    instances.cmdParams << QStringLiteral("servers");
    EXPECT_EQ(ask(instances).instances.size(), 2);

    const CFOperation byName = ask(docOp(CFOperation::DocsGetByName, QStringLiteral("port"), QStringLiteral("5"), QStringLiteral("beta")));
    ASSERT_EQ(byName.res, 0) << byName.errorText.toStdString();
    EXPECT_EQ(byName.cdFields.first().attribute.valueToString(), QStringLiteral("80"));

    // A document not made yet, of a template that has others: the template's
    // field with a null value and the requested document.
    const CFOperation fresh = ask(docOp(CFOperation::DocsGetByNameInternal, QStringLiteral("port"), QStringLiteral("5"), QStringLiteral("Gamma")));
    ASSERT_EQ(fresh.res, 0) << fresh.errorText.toStdString();
    EXPECT_EQ(fresh.cdFields.first().instance.name, QStringLiteral("Gamma"));
    EXPECT_EQ(fresh.cdFields.first().attribute.getAttrId(), 31);
    EXPECT_TRUE(fresh.cdFields.first().attribute.rawValue.isNull());

    // A write to it is built from the template's field, without a document id.
    CFOperation write = docOp(CFOperation::DocsSetByName, QStringLiteral("port"), QStringLiteral("5"), QStringLiteral("Gamma"), QStringLiteral("777"), 8080.0);
    const CFOperation written = askReleasing(write);
    ASSERT_EQ(written.res, 0) << written.errorText.toStdString();
    const auto pending = worker->pendingDocAttributes();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_TRUE(pending.first().instance.id.isEmpty());
    EXPECT_FALSE(pending.first().instance.created);
    EXPECT_EQ(pending.first().instance.name, QStringLiteral("Gamma"));
    EXPECT_EQ(pending.first().attribute.getAttrId(), 31);

    // By template: the only document of "Network" is found without a name.
    const CFOperation set = askReleasing(docOp(CFOperation::DocsSetByTemplateName, QStringLiteral("gateway"), QStringLiteral("6"), QString(), QString(), QStringLiteral("10.0.0.1")));
    ASSERT_EQ(set.res, 0) << set.errorText.toStdString();
    const CFOperation get = ask(docOp(CFOperation::DocsGetByTemplateName, QStringLiteral("gateway"), QStringLiteral("6"), QString()));
    EXPECT_EQ(get.cdFields.first().attribute.valueToString(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(worker->pendingDocAttributes().size(), 2);
}

TEST_F(CFWorkerRequestTest, AllFieldsOfADocumentShowSecureValuesOnlyWithAToken)
{
    const auto passwordOf = [](const CFOperation& reply) {
        for (const auto& f : reply.cdFields)
            if (f.attribute.attributeName == QLatin1String("password"))
                return f.attribute.rawValue;
        return QJsonValue(QJsonValue::Undefined);
    };
    CFOperation all = docOp(CFOperation::DocsGetAllById, QString(), QStringLiteral("5"), QString(), QStringLiteral("40"));
    const CFOperation without = ask(all);
    ASSERT_EQ(without.cdFields.size(), 2);
    EXPECT_EQ(without.cdFields.at(0).attribute.attributeName, QStringLiteral("password")); // sorted by name
    EXPECT_TRUE(passwordOf(without).isNull());

    Corvanta::Common::registerSecureChainToken(kToken);
    all.secureChainToken = kToken;
    EXPECT_EQ(passwordOf(ask(all)).toString(), QStringLiteral("pw"));
}

TEST_F(CFWorkerRequestTest, DocumentationWritesNeedTheDelegate)
{
    net->documents[QStringLiteral("/ws/agent/client/documentation")] = standardDocumentation(false);
    const CFOperation refused = ask(docOp(CFOperation::DocsSetByName, QStringLiteral("port"), QStringLiteral("5"), QStringLiteral("Alpha"), QString(), 1.0));
    EXPECT_EQ(refused.errorText, QStringLiteral("Documentation read/write delegate is disabled for this device. Only "
                                                "read-only functionality available"));
    EXPECT_TRUE(refused.cdFields.isEmpty());
    EXPECT_EQ(ask(docOp(CFOperation::DocsGetByName, QStringLiteral("port"), QStringLiteral("5"), QStringLiteral("Alpha"))).res, 0);
    EXPECT_TRUE(worker->pendingDocAttributes().isEmpty());
}

TEST_F(CFWorkerRequestTest, UnknownCommandIsAnsweredAndLoggedWithoutSecrets)
{
    LogCapture log;
    client->send(R"({"cmd":"explode","secureChainToken":"tok-secret-1","fields":[{"attributeName":"s","attributeType":"TEXT_ENCRYPTED","value":"pw-secret-2"}]})");
    const QJsonObject reply = client->reply();
    EXPECT_EQ(reply.value(QStringLiteral("res")).toInt(), 1);
    EXPECT_EQ(reply.value(QStringLiteral("errorText")).toString(), QStringLiteral("Unable to fill operation type"));
    EXPECT_TRUE(log.contains("We couldn't parse the input data"));
    EXPECT_TRUE(log.contains("********"));
    EXPECT_FALSE(log.contains("tok-secret-1"));
    EXPECT_FALSE(log.contains("pw-secret-2"));
}

// ---- what clients may make the agent hold -------------------------------------------

// True once the worker closed the client's connection.
bool droppedByAgent(RawClient& c, int ms = 3000)
{
    return spinUntil(
        [&] {
            c.socket.waitForReadyRead(10);
            c.received.append(c.socket.readAll());
            return c.socket.state() == QLocalSocket::UnconnectedState;
        },
        ms);
}

// Writes `bytes` in pieces, letting the worker read between them, until the
// worker drops the connection or everything is written.
void stream(RawClient& c, const QByteArray& bytes, int piece = 64 * 1024)
{
    for (int at = 0; at < bytes.size() && c.socket.state() == QLocalSocket::ConnectedState; at += piece) {
        c.socket.write(bytes.mid(at, piece));
        spinUntil([&] { return c.socket.bytesToWrite() == 0 || c.socket.state() != QLocalSocket::ConnectedState; },
                  2000);
    }
}

TEST_F(CFWorkerRequestTest, AClientWithoutARequestEndIsDroppedAtItsCapAndOthersAreServed)
{
    LogCapture log;
    const qint64 cap = CustomFieldsWorker::socketLimits().maxBytesPerConnection;
    RawClient flood;
    ASSERT_TRUE(flood.connected);
    QByteArray open = R"({"cmd":"set","fields":[{"attributeName":"color","value":")";
    stream(flood, open + QByteArray(static_cast<int>(cap), 'x'));
    EXPECT_TRUE(droppedByAgent(flood)) << "the worker kept " << cap << " bytes without a request end";
    EXPECT_TRUE(flood.received.isEmpty());
    EXPECT_TRUE(log.contains("dropping client")) << log.text();
    EXPECT_EQ(worker->clientCount(), 1);
    EXPECT_EQ(worker->peerLimits().pooledBytes(), 0) << "its bytes went back to the pool";

    // The fixture's client was never disturbed.
    const CFOperation reply = ask(deviceOp(CFOperation::Get, QStringLiteral("color")));
    EXPECT_EQ(reply.res, 0);
    ASSERT_EQ(reply.fields.size(), 1);
    EXPECT_EQ(reply.fields.first().valueToString(), QStringLiteral("blue"));
}

TEST_F(CFWorkerRequestTest, BytesThatCannotBecomeARequestDropTheClientAtOnce)
{
    const QByteArray get =
        QJsonDocument(deviceOp(CFOperation::Get, QStringLiteral("color")).toJson()).toJson(QJsonDocument::Compact);
    struct Case {
        const char* what;
        QByteArray bytes;
        int answers;
    } cases[] = {
        {"an array", "[1,2,3]", 0},
        {"text", "hello agent", 0},
        {"a request, then junk", get + "]", 1},
        {"a request that is no JSON (a bad number)", R"({"cmd":"get","res":01})", 0},
    };
    for (const Case& c : cases) {
        RawClient other;
        ASSERT_TRUE(other.connected);
        other.send(c.bytes);
        EXPECT_TRUE(droppedByAgent(other)) << c.what;
        int answers = 0;
        while (RawClient::firstObjectEnd(other.received) > 0) {
            other.received.remove(0, RawClient::firstObjectEnd(other.received));
            ++answers;
        }
        EXPECT_EQ(answers, c.answers) << c.what;
    }
    EXPECT_EQ(ask(deviceOp(CFOperation::Get, QStringLiteral("color"))).res, 0);
}

TEST_F(CFWorkerRequestTest, RequestsSentTogetherAreAnsweredInTheirOrder)
{
    QByteArray both;
    for (const char* name : {"color", "count", "nosuchfield"})
        both += QJsonDocument(deviceOp(CFOperation::GetInternal, QString::fromLatin1(name)).toJson())
                    .toJson(QJsonDocument::Compact);
    client->send(both);
    const CFOperation first = CFOperation::fromJson(client->reply());
    const CFOperation second = CFOperation::fromJson(client->reply());
    const CFOperation third = CFOperation::fromJson(client->reply());
    ASSERT_EQ(first.fields.size(), 1);
    EXPECT_EQ(first.fields.first().attributeName, QStringLiteral("color"));
    ASSERT_EQ(second.fields.size(), 1);
    EXPECT_EQ(second.fields.first().attributeName, QStringLiteral("count"));
    EXPECT_EQ(third.res, 1);
    EXPECT_EQ(third.errorText, QStringLiteral("Unable to find the specified field: nosuchfield"));
}

TEST_F(CFWorkerRequestTest, PartialRequestsOfManyClientsShareOnePoolAndShortRequestsStillPass)
{
    const LocalPeerLimits::Limits limits = CustomFieldsWorker::socketLimits();
    // Each holds just under its own cap; together they pass the pool.
    const qint64 each = limits.maxBytesPerConnection - 1024;
    const int fit = static_cast<int>(limits.sharedBytes / (each - limits.allowancePerConnection));
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i <= fit; ++i) {
        holders.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(holders.back()->connected);
        stream(*holders.back(), R"({"cmd":"set","fields":[{"value":")" + QByteArray(static_cast<int>(each) - 40, 'y'));
        processEventsFor(20);
    }
    int dropped = 0;
    for (auto& h : holders)
        dropped += droppedByAgent(*h, 200) ? 1 : 0;
    EXPECT_EQ(dropped, 1) << "the client that went past the pool";
    EXPECT_LE(worker->peerLimits().pooledBytes(), limits.sharedBytes);
    // A short request of someone else is not held up by the full pool.
    RawClient late;
    ASSERT_TRUE(late.connected);
    EXPECT_EQ(late.exchange(deviceOp(CFOperation::Get, QStringLiteral("color"))).res, 0);
}

TEST_F(CFWorkerRequestTest, OneUserGetsAFixedNumberOfConnectionsAndAFreedOneIsTakenAgain)
{
    const int perUid = CustomFieldsWorker::socketLimits().maxConnectionsPerUid;
    std::vector<std::unique_ptr<RawClient>> more;
    // The fixture's client is one of them.
    for (int i = 1; i < perUid; ++i) {
        more.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(more.back()->connected);
    }
    ASSERT_TRUE(spinUntil([&] { return worker->clientCount() == perUid; }, 3000));
    RawClient refused;
    EXPECT_TRUE(droppedByAgent(refused));
    EXPECT_EQ(worker->clientCount(), perUid);
    more.front()->socket.disconnectFromServer();
    ASSERT_TRUE(spinUntil([&] { return worker->clientCount() == perUid - 1; }, 3000));
    RawClient admitted;
    ASSERT_TRUE(admitted.connected);
    EXPECT_EQ(admitted.exchange(deviceOp(CFOperation::Get, QStringLiteral("color"))).res, 0);
}

TEST_F(CFWorkerRequestTest, AClientThatLeavesRepliesUnreadGetsNoMoreUntilItReads)
{
    // 600 requests sent at once, each padded to about 200 bytes; every reply
    // lists all device fields.
    CFOperation getAll;
    getAll.cmd = CFOperation::GetAll;
    getAll.cmdParams << QString(150, QLatin1Char('p'));
    const QByteArray one = QJsonDocument(getAll.toJson()).toJson(QJsonDocument::Compact);
    const int count = 600;
    QByteArray all;
    for (int i = 0; i < count; ++i)
        all += one;
    client->socket.setReadBufferSize(4096); // this client does not read on its own
    client->send(all);
    processEventsFor(500);
    // The worker stopped answering with requests still held (beyond the
    // allowance, so they show in the pool)...
    EXPECT_GT(worker->peerLimits().pooledBytes(), 0);
    // ...and answers them all once the client reads.
    client->socket.setReadBufferSize(0);
    int replies = 0;
    spinUntil(
        [&] {
            client->received.append(client->socket.readAll());
            int end;
            while ((end = RawClient::firstObjectEnd(client->received)) > 0) {
                client->received.remove(0, end);
                ++replies;
            }
            return replies == count;
        },
        10000);
    EXPECT_EQ(replies, count);
    EXPECT_EQ(worker->peerLimits().pooledBytes(), 0);
}

} // namespace

namespace {

TEST_F(CFWorkerRequestTest, AConnectionWithoutACompleteRequestIsDroppedAfterTheTimeOut)
{
    // The fixture's client keeps the time-out it was accepted with.
    ASSERT_TRUE(spinUntil([&] { return worker->clientCount() == 1; }, 3000));
    const int timeout = 300;
    worker->setRequestTimeout(timeout);
    const QByteArray get =
        QJsonDocument(deviceOp(CFOperation::Get, QStringLiteral("color")).toJson()).toJson(QJsonDocument::Compact);
    struct Case {
        const char* what;
        QByteArray sent; // before the wait; the answers it gets are counted
        int answers;
    } cases[] = {
        {"sends nothing", "", 0},
        {"half a request", get.left(get.size() / 2), 0},
        {"a request, then silence (counted from the reply)", get, 1},
        {"a request and the start of another", get + get.left(5), 1},
    };
    // The drops of one user id are one line per episode: the first is
    // written, the others counted.
    LogCapture log;
    for (const Case& c : cases) {
        RawClient peer;
        ASSERT_TRUE(peer.connected) << c.what;
        if (!c.sent.isEmpty())
            peer.send(c.sent);
        EXPECT_TRUE(droppedByAgent(peer, 20 * timeout)) << c.what;
        int answers = 0;
        while (RawClient::firstObjectEnd(peer.received) > 0) {
            peer.received.remove(0, RawClient::firstObjectEnd(peer.received));
            ++answers;
        }
        EXPECT_EQ(answers, c.answers) << c.what;
        EXPECT_TRUE(log.contains("no complete request within 300 ms")) << c.what << log.text();
    }
    const std::string text = log.text();
    std::size_t lines = 0;
    for (std::size_t at = text.find("CF socket: dropping client"); at != std::string::npos;
         at = text.find("CF socket: dropping client", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_EQ(worker->peerLimits().connections(), 1) << "the dropped ones gave their places back";
}

TEST_F(CFWorkerRequestTest, ARequestTheAgentIsStillHandlingIsNotTimedOut)
{
    const int timeout = 200;
    worker->setRequestTimeout(timeout);
    RawClient peer;
    ASSERT_TRUE(peer.connected);
    // The first missing field refreshes at once; the second waits on a retry.
    EXPECT_EQ(peer.exchange(deviceOp(CFOperation::Get, QStringLiteral("m1"))).res, 1);
    peer.send(QJsonDocument(deviceOp(CFOperation::Get, QStringLiteral("m2")).toJson()).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(spinUntil([&] { return parked.size() == 1; }, 2000));
    processEventsFor(4 * timeout);
    EXPECT_EQ(peer.socket.state(), QLocalSocket::ConnectedState) << "dropped while the agent worked on its request";
    releaseParked();
    EXPECT_EQ(CFOperation::fromJson(peer.reply()).errorText, QStringLiteral("Unable to find the specified field: m2"));
    // From the reply on, the client's time runs again.
    EXPECT_TRUE(droppedByAgent(peer, 20 * timeout));
}

} // namespace
