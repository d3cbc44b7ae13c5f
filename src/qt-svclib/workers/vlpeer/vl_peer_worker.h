#pragma once
// The remote-control streamer peer: keeps the streamer program installed at
// the version the server asks for and starts one streamer per session with a
// private session document. Handlers, HTTP results and timers all run in
// this worker's thread.
//
// The seams (random source, waits, environment, authorisation, the HTTP
// worker, the streamer count, the build architecture, the session-file
// lifetime) default to the real machine; tests replace them.

#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class INetWorker;

class VLPeerWorker : public BaseWorker {
    Q_OBJECT

public:
    enum ErrorCode {
        NO_ERROR = 0,
        MAX_NUMBER_OF_RUNNING_STREAMERS_REACHED = 1,
        UNABLE_TO_START_STREAMER_PROCESS = 2,
        OPERATION_IS_IN_PROGRESS = 3,
        EMPTY_URL_PARAM = 4,
        EMPTY_VERSION_PARAM = 5,
        UNABLE_TO_CREATE_SESSION_FILE = 6,
        NO_LOGGEDON_USER = 7,
        TOO_BIG_TIMELAG = 8,
        MISSED_OS_DEPENDENCIES = 9,
    };

    // The parameters of one install or session.
    struct Helper {
        int autoUpdate = 0;
        QString version;
        QString url;
        QByteArray key;
        QByteArray salt;
        QByteArray settings;
        QString downloadPath;
        QString rpUrl;
        QJsonObject moreKWArgs;
        QJsonArray moreArgs;
        vemra_wamp_invocation invocation;

        // The session document; with masked, "key", "salt" and "keyData"
        // hold asterisks.
        QJsonObject toJson(bool masked = false) const;
        // Answers the call, once; false when there is no call or it was
        // answered already.
        bool answer(const QString& text) const;
        bool answerError(int code) const;
    };

    struct Seams {
        std::function<std::uint32_t()> random;
        std::function<void(int ms)> sleepMs;
        std::function<QProcessEnvironment()> environment;
        std::function<bool(vemra_wamp_invocation)> authorize;
        std::function<std::shared_ptr<INetWorker>()> net;
        std::function<int()> runningCount;
        QString architecture; // "x86_64", "arm64", "arm"; empty: the build's
        int sessionFileLifetimeMs = 30000;
    };

    // Log identity "VRCTRLWRK", heartbeat 30000 ms.
    explicit VLPeerWorker(ManagerPtr manager, QObject* parent = nullptr);
    ~VLPeerWorker() override;
    void setSeams(Seams seams);

    // {"error": name, "errorCode": code as text}.
    static QMap<QString, QString> createErrorMessage(int code);
    // Removes the installed streamer (no worker needed).
    static void uninstall();
    static QString buildArchitecture();
    static QString installFolder();
    static QString programPath();
    static Helper helperFromInvocation(const vemra_wamp_invocation& invocation, const QString& architecture);
    static Helper helperFromConfig(const QJsonObject& streamer);

    // The handlers (this worker's thread).
    void registerWAMPHandlers();
    void startCall(vemra_wamp_invocation invocation);
    void fetchConfigCall(vemra_wamp_invocation invocation);

    void install(const Helper& helper);
    void checkForStartedAndSendParams(const Helper& helper);
    int startStreamer(const Helper& helper);
    void getVLPeerAutoUpdateConfig();
    void scheduleAutoUpdateCheck();
    // The background check, when due (the heartbeat's work).
    void checkAutoUpdateDue();

    QDateTime autoUpdateCheckAt() const { return m_autoUpdateCheckAt; }
    QString lastError() const { return m_lastError; }
    QJsonObject config() const { return m_config; }

    // The streamer's state on disk.
    bool isInstalled() const;
    QString installedVersion() const;
    bool updateNeeded(const QString& requestedVersion) const;
    void killStreamer(bool force);

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    void downloadFinished(const Helper& helper, const NetJobPtr& job);
    void installFromArchive(const Helper& helper);
    void configFinished(const NetJobPtr& job);
    int runningCount() const;
    bool envFlag(const char* name) const;

    Seams m_seams;
    QJsonObject m_config;
    QDateTime m_autoUpdateCheckAt;
    QString m_lastError;
};
