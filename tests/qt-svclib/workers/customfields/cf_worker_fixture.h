#pragma once
// The custom-fields worker in the test's own thread, with a recording HTTP
// worker that answers from documents the test stores, a manual clock, a
// temporary root (so the socket lives under it) and an in-memory queue store.

#include "agent-common/storage/i_agent_setting.h"
#include "base/clock.h"
#include "customfieldsadaptor/cf_ipc.h"
#include "customfieldsadaptor/cf_operation.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/customfields/customfields_worker.h"
#include "qt-svclib/services/secure_chain_tokens.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "support/qt_app.h"
#include "support/scoped_root.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QPointer>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Corvanta::Test {

class RecordingNet : public INetWorker {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        bool success = true;
        bool cutByStop = false; // the agent's stop ended it (after a try that answered `status`)
    };
    struct Request {
        HttpMethod method;
        QString path;
        QByteArray payload;
        bool secured = false;
        int retries = -100;
        NetJobCallback callback;
        QPointer<QObject> receiver;
        bool answered = false;
    };

    std::deque<Request> requests; // stable while requests are added
    std::mutex mutex;              // requests may come from a condition's thread
    bool accept = true;
    bool autoAnswer = true;
    // Answers taken first, per path; then the stored document with 200; else a 404 failure.
    std::map<QString, std::deque<Answer>> scripted;
    std::map<QString, QByteArray> documents;

    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod method, QObject* receiver, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup setup, qint64 timestamp,
                 NetStopCallback) override
    {
        EXPECT_EQ(timestamp, -1);
        if (!accept)
            return 0;
        QNetworkRequest request;
        if (setup)
            setup(request);
        Request r{method, path, payload, request.attribute(NetRequestAttribute::Secured).toBool(),
                  request.attribute(NetRequestAttribute::Retries).toInt(), std::move(callback), receiver};
        int id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(std::move(r));
            id = static_cast<int>(requests.size());
        }
        if (autoAnswer)
            QMetaObject::invokeMethod(receiver, [this, id] { answer(id); }, Qt::QueuedConnection);
        return id;
    }
    bool isLoggedOn() override { return true; }

    void answer(int id)
    {
        std::unique_lock<std::mutex> lock(mutex);
        Request& r = requests.at(static_cast<std::size_t>(id - 1));
        if (r.answered)
            return;
        r.answered = true;
        Answer a;
        auto s = scripted.find(r.path);
        if (s != scripted.end() && !s->second.empty()) {
            a = s->second.front();
            s->second.pop_front();
        } else if (documents.count(r.path)) {
            a.body = documents.at(r.path);
        } else {
            a = Answer{404, QByteArray("{\"errorMessage\":\"not found\"}"), false};
        }
        auto job = std::make_shared<NetJob>(id, r.method, r.receiver, r.payload, QDateTime(), r.secured);
        job->success = a.success;
        job->httpCode = a.status;
        job->response = a.body;
        job->cutByStop = a.cutByStop;
        NetJobCallback callback = r.callback;
        lock.unlock();
        callback(job);
    }
    // Answers every open request (for tests that answer by hand).
    void answerAll()
    {
        const std::size_t n = requests.size();
        for (std::size_t i = 0; i < n; ++i)
            answer(static_cast<int>(i + 1));
    }
    int count(const QString& path) const
    {
        int n = 0;
        for (const Request& r : requests)
            n += r.path == path ? 1 : 0;
        return n;
    }
    std::vector<const Request*> to(const QString& path) const
    {
        std::vector<const Request*> out;
        for (const Request& r : requests)
            if (r.path == path)
                out.push_back(&r);
        return out;
    }
};

inline QByteArray json(const char* text) { return QByteArray(text); }

// Device fields: a text, a secure one (value id 12), a read-only, a write-only,
// a number, and one of a type this agent does not know.
inline QByteArray standardAttributes()
{
    return json(R"([
 {"attributeId":17,"attributeName":"Color","attributeType":"TEXT","value":"blue","valueId":5,"entityType":"NODE",
  "scriptPermission":"READ_WRITE","attributeDefinitionScope":["NODE"],"updateTime":100},
 {"attributeId":18,"attributeName":"Secret","attributeType":"TEXT_ENCRYPTED","value":null,"valueId":12,
  "entityType":"NODE","attributeDefinitionScope":["NODE"]},
 {"attributeId":19,"attributeName":"Locked","attributeType":"TEXT","value":"x","valueId":6,
  "scriptPermission":"READ_ONLY","attributeDefinitionScope":["NODE"]},
 {"attributeId":20,"attributeName":"Hidden","attributeType":"TEXT","value":"h","valueId":8,
  "scriptPermission":"WRITE_ONLY","attributeDefinitionScope":["NODE"]},
 {"attributeId":21,"attributeName":"Count","attributeType":"NUMERIC","value":10,"valueId":7,
  "attributeDefinitionScope":["NODE"]},
 {"attributeId":22,"attributeName":"Odd","attributeType":"HOLOGRAM","value":"?","valueId":9}
])");
}

// Template 5 "Servers" with documents "Alpha" (id 40) and "Beta" (id 41), both
// holding "port"; Alpha also a secure "password".
inline QByteArray standardDocumentation(bool delegate = true)
{
    QByteArray text = json(R"({"isDocumentationDelegate":DELEGATE,"agentDocumentTemplates":[
 {"id":5,"name":"Servers","clientDocuments":[
   {"id":40,"name":"Alpha","created":true,"attributes":[
     {"attributeId":31,"attributeName":"Port","attributeType":"NUMERIC","value":22,"valueId":70,"entityType":"DOC"},
     {"attributeId":32,"attributeName":"Password","attributeType":"TEXT_ENCRYPTED","value":"pw","valueId":71}]},
   {"id":41,"name":"Beta","created":true,"attributes":[
     {"attributeId":31,"attributeName":"Port","attributeType":"NUMERIC","value":80,"valueId":72,"entityType":"DOC"}]}]},
 {"id":6,"name":"Network","clientDocuments":[
   {"id":6,"name":"","created":false,"attributes":[
     {"attributeId":33,"attributeName":"Gateway","attributeType":"TEXT","value":null,"valueId":null}]}]}]})");
    text.replace("DELEGATE", delegate ? "true" : "false");
    return text;
}

inline QByteArray standardAvailableTags()
{
    return json(R"([{"id":3,"name":"web","creatTime":7.6,"updateTime":8,"createdByUserId":1,"updatedByUserId":2},
                    {"id":4,"name":"db"},{"id":5,"name":"edge"}])");
}

class CFWorkerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock = std::make_shared<Common::ManualClock>();
        scopedClock = std::make_unique<Common::ScopedClock>(clock);
        manager = std::make_shared<BaseWorker::Manager>(nullptr);
        net = std::make_shared<RecordingNet>();
        net->documents[QStringLiteral("/ws/agent/attributes")] = standardAttributes();
        net->documents[QStringLiteral("/ws/agent/client/documentation")] = standardDocumentation();
        net->documents[QStringLiteral("/ws/agent/itam-tags/all")] = standardAvailableTags();
        net->documents[QStringLiteral("/ws/agent/itam-tags/ids")] = json("[3]");
        store = std::make_shared<Common::InMemoryAgentSetting>();
        worker = makeWorker();
    }
    void TearDown() override
    {
        for (const auto& token : Common::secureChainTokens().keys())
            Common::unregisterSecureChainToken(token);
        worker.reset();
        manager->releaseWorkers();
    }

    std::shared_ptr<CustomFieldsWorker> makeWorker(bool memoryStore = true)
    {
        auto w = std::make_shared<CustomFieldsWorker>(manager, 60000);
        w->setNetWorker(net);
        if (memoryStore)
            w->setQueueStore(store);
        w->setDataDirectory(QString::fromStdString(root.dataDir()));
        w->setToolResource(QStringLiteral(":/translations/i18n_agent.json")); // any embedded file
        w->setDelayFunction([this](int ms, QObject* context, std::function<void()> task) {
            delays.push_back(ms);
            parked.push_back({QPointer<QObject>(context), std::move(task)});
        });
        return w;
    }

    // Runs the parked retry waits (as their timers would).
    void releaseParked()
    {
        auto waiting = std::move(parked);
        parked.clear();
        for (auto& p : waiting)
            if (p.first)
                p.second();
    }

    ScopedCoreApplication app;
    ScopedRoot root;
    std::shared_ptr<Common::ManualClock> clock;
    std::unique_ptr<Common::ScopedClock> scopedClock;
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<RecordingNet> net;
    std::shared_ptr<Common::InMemoryAgentSetting> store;
    std::shared_ptr<CustomFieldsWorker> worker;
    std::vector<int> delays;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> parked;
};

// A raw client of the worker's socket in the test's thread.
class RawClient {
public:
    RawClient()
    {
        socket.connectToServer(CFAdaptor::ipcServerName());
        connected = socket.waitForConnected(2000);
    }
    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // Waits for one complete JSON reply (replies follow each other without
    // a separator: the first balanced object is taken).
    QJsonObject reply(int timeoutMs = 3000)
    {
        QJsonObject out;
        spinUntil(
            [&] {
                received.append(socket.readAll());
                const int end = firstObjectEnd(received);
                if (end < 0)
                    return false;
                out = QJsonDocument::fromJson(received.left(end)).object();
                received.remove(0, end);
                return true;
            },
            timeoutMs);
        return out;
    }
    static int firstObjectEnd(const QByteArray& bytes)
    {
        int depth = 0;
        bool inString = false;
        for (int i = 0; i < bytes.size(); ++i) {
            const char c = bytes.at(i);
            if (inString) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                return i + 1;
            }
        }
        return -1;
    }
    CFAdaptor::CFOperation exchange(const CFAdaptor::CFOperation& op)
    {
        send(QJsonDocument(op.toJson()).toJson(QJsonDocument::Compact));
        return CFAdaptor::CFOperation::fromJson(reply());
    }

    QLocalSocket socket;
    QByteArray received;
    bool connected = false;
};

inline CFAdaptor::CFOperation deviceOp(CFAdaptor::CFOperation::OperationType cmd, const QString& name,
                                       const QJsonValue& value = QJsonValue(QJsonValue::Null),
                                       const QString& token = QString())
{
    CFAdaptor::CFOperation op;
    op.cmd = cmd;
    op.secureChainToken = token;
    CFAdaptor::CFAttribute a;
    a.attributeName = name;
    a.rawValue = value;
    op.fields << a;
    return op;
}

inline CFAdaptor::CFOperation docOp(CFAdaptor::CFOperation::OperationType cmd, const QString& name,
                                    const QString& templateId, const QString& documentName,
                                    const QString& documentId = QString(),
                                    const QJsonValue& value = QJsonValue(QJsonValue::Null))
{
    CFAdaptor::CFOperation op;
    op.cmd = cmd;
    op.secureChainToken.clear();
    CFAdaptor::CDCFAttribute a;
    a.attribute.attributeName = name;
    a.attribute.rawValue = value;
    a.instance.name = documentName;
    a.instance.id = documentId;
    a.instance.cdTemplate.id = templateId;
    op.cdFields << a;
    return op;
}

} // namespace Corvanta::Test
