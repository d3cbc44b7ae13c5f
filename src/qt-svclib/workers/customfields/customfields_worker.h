#pragma once
// The agent's custom-fields worker: keeps copies of the device's custom
// fields, the organisation's documentation fields and the device tags in step
// with the server, serves corvanta-cli on the local custom-field socket,
// queues the changes the tool makes and submits them on the heartbeat, and
// answers the alerting engine's custom-field conditions.
//
// Threads: everything runs in the worker's own thread except
// matchConditionParameters (its ICustomFieldConditions service), which other
// threads call.
// What those read (the copies and the queues) is guarded by `dataMutex_` and
// handed out as copies; the worker's thread changes them only under it.
//
// A fetch from the server waits in a nested event loop of the calling thread,
// so other clients, pushes and heartbeats run meanwhile; a reader that comes
// while its list is being fetched gets the current copy and starts nothing.

#include "agent-common/once_per_episode.h"
#include "customfieldsadaptor/cf_message_scanner.h"
#include "customfieldsadaptor/cf_operation.h"
#include "customfieldsadaptor/cf_records.h"
#include "qt-svclib/services/i_custom_field_conditions.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/base/local_peer_limits.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QLocalServer>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class INetWorker;
class QLocalSocket;
class QTimer;
class QTimerEvent;
namespace Corvanta::Common {
class IAgentSetting;
}

class CustomFieldsWorker : public BaseWorker, public ICustomFieldConditions {
    Q_OBJECT

public:
    using AgentSetting = Corvanta::Common::IAgentSetting;
    // Runs `task` in the worker's thread after `ms` milliseconds.
    using DelayFunction = std::function<void(int ms, QObject* context, std::function<void()> task)>;

    static constexpr int SecureValueTtlSeconds = 300;
    static constexpr int AttrsFailurePauseSeconds = 1800;

    // What the socket's peers may make the agent hold. A request is one
    // field with its value (a formatted text of at most 200000 characters
    // with its plain text), so a connection never needs more than its cap.
    static LocalPeerLimits::Limits socketLimits();
    // Replies a client has not read yet; above this its next requests wait.
    static constexpr qint64 MaxUnreadReplyBytes = 256 * 1024;
    // How long a connection may take to complete a request, counted from its
    // acceptance and from each reply (not while the agent works on one); a
    // connection that is still sending, or sends nothing, is dropped then.
    // The agent setting "CustomFieldsRequestTimeoutMs" (at least 100) sets it.
    static constexpr int DefaultRequestTimeoutMs = 30000;
    static constexpr int MinRequestTimeoutMs = 100;

    CustomFieldsWorker(ManagerPtr manager, int heartBeatInterval, QObject* parent = nullptr);
    ~CustomFieldsWorker() override;

    // ---- seams (set before start) ----
    // The HTTP worker; default: the manager's "WORKER_NETNG".
    void setNetWorker(std::shared_ptr<INetWorker> net);
    // Where corvanta-cli is deployed and the agent database lives; default:
    // the program data directory.
    void setDataDirectory(const QString& directory);
    // Store of the change queues; default: the agent database
    // "<data>/storage/agent.sqlite3", opened at start.
    void setQueueStore(std::shared_ptr<AgentSetting> store);
    // The wait of the missing-field retry step; default: a single-shot timer.
    void setDelayFunction(DelayFunction delay);
    // The resource deployed as "<data>/corvanta-cli"; default ":/corvanta-cli".
    void setToolResource(const QString& resourceName);
    // The time a client has to complete a request (DefaultRequestTimeoutMs);
    // the agent setting, when present, replaces it at start.
    void setRequestTimeout(int ms) { requestTimeoutMs_ = ms; }
    int requestTimeout() const { return requestTimeoutMs_; }

    // ---- start (worker thread; afterStart calls it after the base) ----
    // Deploys the tool, reads the stored queues, starts the socket server and
    // registers the configuration-push handlers with the WAMP worker.
    void startServices();
    // One heartbeat's work after the base's check.
    void heartbeat();
    // Makes sure the socket server listens and accepts a connection.
    void checkIPC();
    bool isListening() const { return m_localServer.isListening(); }
    // The flags a configuration push sets, by procedure key; false for an
    // unknown key. The registered handlers answer "OK" after it.
    bool applyConfigPush(const QString& key);

    // ---- server data (copies; any thread) ----
    QList<CFAdaptor::CFAttribute> cachedCFAttributes();
    QList<CFAdaptor::CDCFAttribute> cachedCDAttributes();
    QList<CFAdaptor::CFDeviceTag> cachedAvailableDeviceTags();
    QList<CFAdaptor::CFDeviceTag> cachedAssignedDeviceTags();
    bool isDocumentationDelegate() const { return m_isDocumentationDelegate.load(); }

    // ---- queues (copies; any thread) ----
    QList<CFAdaptor::CFAttribute> pendingAttributes() const;
    QList<CFAdaptor::CDCFAttribute> pendingDocAttributes() const;
    QList<CFAdaptor::CFDeviceTag> pendingAssignedTags() const;
    QList<CFAdaptor::CFDeviceTag> pendingRemovedTags() const;
    bool submissionInFlight() const { return m_submissionInFlight.load(); }

    // ---- conditions (any thread) ----
    bool matchConditionParameters(const QJsonObject& criteria) override;
    static bool matchCondition(CFAdaptor::CFAttribute field, const QJsonValue& value, const QString& op);

    // ---- the socket ----
    void sendReplyToClient(const QString& connectionName, const QByteArray& reply);
    int clientCount() const { return m_clientConnections.size(); }
    QStringList connectionNames() const { return m_clientConnections.keys(); }
    const LocalPeerLimits& peerLimits() const { return m_peerLimits; }

public slots:
    void stop() override;

    void getCFAttributes(bool sync = false);
    void getCFClientDocsAttributes();
    void getCFDeviceAvailableTags();
    void getCFDeviceAssignedTags();

    void checkGenericAttributesPayloadToSync();
    void checkDocumentationAttributesPayloadToSync();
    void checkAssignedDeviceTagsAddedPayloadToSync();
    void checkAssignedDeviceTagsRemovedPayloadToSync();

    QJsonValue getExtraCachedDeviceValue(qint32 valueId);
    void setExtraCachedDeviceValue(qint32 valueId, const QJsonValue& value);
    void clearExtraCachedDeviceValues();
    void clearExtraCachedDeviceValuesByTTL();
    // (value, success); success is false only when the server could not be asked.
    QPair<QJsonValue, bool> retrieveDeviceSecureValueById(const QJsonValue& valueId);

protected slots:
    void afterStart() override;
    void timerEvent(QTimerEvent* event) override;
    void handleNewConnection();
    void clientDisconnected();
    void handleClientMessage();

private:
    struct Request;
    struct FetchWait;
    enum class Fetch { Attributes, Documentation, AvailableTags, AssignedTags };
    enum class Queue { Attributes, Documentation, AddedTags, RemovedTags };

    std::shared_ptr<INetWorker> netWorker() const;
    // Starts the GET of one list; waits when `wait`. False when it was not sent.
    void fetch(Fetch kind, bool wait);
    void fetchFinished(Fetch kind, const std::shared_ptr<FetchWait>& state, bool succeeded, int status,
                       const QByteArray& body, int jobId);
    void fetchFailed(Fetch kind, int jobId, const QByteArray& body);
    void parseServerGenericAttributes(const QJsonArray& array);
    void parseServerClientDocsAttributes(const QJsonObject& object);
    void parseServerAvailableDeviceTags(const QJsonArray& array);
    void parseServerAssignedDeviceTags(const QJsonArray& array);

    // Requests.
    void processBuffer(const QString& connectionName);
    // Closes a client that broke the socket's rules; logged once, here.
    void dropClient(QLocalSocket* socket, const QString& why);
    void forgetClient(const QString& name);
    // The connection's request clock: started when it waits for the client,
    // stopped while the agent handles one of its requests.
    void armRequestTimer(const QString& name, bool waitingForClient);
    void requestTimedOut(const QString& name);
    void runRequest(const std::shared_ptr<Request>& request);
    void finishRequest(const std::shared_ptr<Request>& request);
    void executeCommand(Request& request);
    // Seconds to wait before the refresh of a missing field; -1: no refresh.
    int nextRetryDelay();
    QString maskedRequestText(const QJsonObject& object) const;

    // Submissions.
    void submit(Queue kind);
    void submissionFinished(Queue kind, int jobId, bool succeeded, int status, const QByteArray& body,
                            const QList<CFAdaptor::CFAttribute>& attrs, const QList<CFAdaptor::CDCFAttribute>& docs,
                            const QList<CFAdaptor::CFDeviceTag>& tags);
    void returnToQueue(Queue kind, const QList<CFAdaptor::CFAttribute>& attrs,
                       const QList<CFAdaptor::CDCFAttribute>& docs, const QList<CFAdaptor::CFDeviceTag>& tags);
    void persistQueue(Queue kind);
    // Identity of a queued documentation change (field and document).
    static QString sendAloneKey(const CFAdaptor::CDCFAttribute& change);
    void loadQueues();
    std::shared_ptr<AgentSetting> queueStore();

    void deployTool();
    void registerConfigPushHandlers();

    // Socket server.
    QLocalServer m_localServer;
    QHash<QString, QLocalSocket*> m_clientConnections;
    // Bytes of a client not yet consumed: its complete requests and the one begun.
    QMap<qintptr, CFAdaptor::MessageReader> m_clientBuffers;
    QSet<QString> m_busyConnections; // a request of the connection is being handled
    QHash<QString, QString> m_peerCredentials; // "uid=.. pid=.." read at accept
    QHash<QString, QTimer*> m_requestTimers;   // owned by their sockets
    int requestTimeoutMs_ = DefaultRequestTimeoutMs;
    LocalPeerLimits m_peerLimits{socketLimits()};
    // Lines a peer can make the worker repeat (a connection dropped, a
    // request refused), once per episode of its user id.
    Corvanta::Common::OncePerEpisode m_repeatLines;
    bool lineOnce(const char* line, const QString& source);
    // The user id part of a connection's credentials ("uid=N").
    QString peerSource(const QString& connection) const;

    // Server data. The four lists and the queues are guarded by dataMutex_.
    mutable QMutex dataMutex_;
    std::atomic<bool> m_attrsRequestInProgress{false};
    std::atomic<bool> m_cdAttrsRequestInProgress{false};
    std::atomic<bool> m_availableDeviceTagsRequestInProgress{false};
    std::atomic<bool> m_assignedDeviceTagsRequestInProgress{false};
    QList<CFAdaptor::CFAttribute> m_cfAttributes;
    std::atomic<bool> m_lazyLoadAttrsRequired{true};
    std::atomic<int> m_attrsRequestFailures{0};
    std::atomic<qint64> m_lastAttrsRequestFailure{0}; // wall clock, ns since the epoch
    QList<CFAdaptor::CFAttribute> m_pendingAttributes;
    QList<CFAdaptor::CDCFAttribute> m_pendingDocAttributes;
    QList<CFAdaptor::CFDeviceTag> m_pendingAssignedTags;
    QList<CFAdaptor::CFDeviceTag> m_pendingRemovedTags;
    QList<CFAdaptor::CDCFAttribute> m_cdAttributes;
    std::atomic<bool> m_isDocumentationDelegate{false};
    std::atomic<bool> m_lazyLoadForCDAttrs{true};
    QMap<qint32, QPair<qint64, QJsonValue>> m_extraCachedDeviceValues; // worker thread only
    int m_missingFieldRetryIndex = 0;
    QList<int> m_missingFieldRetryDelays;
    QList<CFAdaptor::CFDeviceTag> m_availableDeviceTags;
    std::atomic<bool> m_lazyLoadAvailableDeviceTagsRequired{true};
    QList<CFAdaptor::CFDeviceTag> m_assignedDeviceTags;
    std::atomic<bool> m_lazyLoadAssignedDeviceTagsRequired{true};

    // Submissions: one request in flight for all four queues; its entries are
    // kept here until the result so that the stored queue still holds them.
    std::atomic<bool> m_submissionInFlight{false};
    QList<CFAdaptor::CFAttribute> m_sentAttributes;
    QList<CFAdaptor::CDCFAttribute> m_sentDocAttributes;
    QList<CFAdaptor::CFDeviceTag> m_sentAddedTags;
    QList<CFAdaptor::CFDeviceTag> m_sentRemovedTags;
    // Queued changes that go alone, one per request: the entries of a batch
    // refused for a field the server does not know (keys: sendAloneKey).
    QSet<QString> m_sendAloneAttrs;
    QSet<QString> m_sendAloneDocs;

    // Seams.
    std::shared_ptr<INetWorker> net_;
    QString dataDirectory_;
    std::shared_ptr<AgentSetting> queueStore_;
    bool queueStoreOpened_ = false;
    DelayFunction delay_;
    QString toolResource_;
};
