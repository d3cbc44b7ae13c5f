#pragma once
// The GravityZone installers configuration (per-platform installer links and
// the product policy): how it is asked for and how each answer of the server
// is taken in, including the server's "Retry-After" back-off and the
// once-only activity and log line for failed answers.
//
// The environment, the activity sink and the cache folder are injected; the
// time comes from the process Clock.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <map>
#include <set>

namespace Corvanta::Common::GravityZone {

struct InstallersAnswer {
    int jobId = 0;
    bool success = false; // the reply ended without a network error
    int status = 0;       // HTTP status, 0 when none
    std::map<QByteArray, QByteArray> headers;
    QByteArray body;
};

class InstallersConfig {
public:
    static constexpr int kOnceFailed4xx500 = 13;
    static constexpr int kOnce5xx = 14;
    // Longest back-off accepted from a "Retry-After" header.
    static constexpr qint64 kMaxRetryAfterSecs = 86400;

    using EnvironmentReader = std::function<QByteArray(const char* name)>;
    using ActivitySink = std::function<void(const QString& status, const QString& message, const QString& locKey)>;

    // dataDirectory: the cache copy goes to its "policy" folder.
    InstallersConfig(EnvironmentReader env, ActivitySink activity, QString dataDirectory);

    // The request's path or absolute URL; also clears the pending back-off.
    QString requestPath(const QString& componentResourcesBase);
    // Takes one answer in. serverConfig and genericConfig are the worker's.
    void handleAnswer(const InstallersAnswer& answer, QJsonObject& serverConfig, QJsonObject& genericConfig);

    // Whether the heartbeat may ask again (a back-off is pending and over).
    bool due(qint64 nowSecs) const { return installersRetryAfter != 0 && installersRetryAfter <= nowSecs; }

    qint64 installersRetryAfter;          // Unix seconds; 0: no request pending
    bool regenerateInstallerLinks = false; // a kit link answered 404
    std::set<int> onceFlags;

    static QString cacheFileName() { return QStringLiteral("ws.agent.config.gravityzone.json"); }
    // The configuration as its cache copy holds it: every installer link
    // (which carries the vendor's token) cut to its origin.
    static QJsonObject withMaskedLinks(const QJsonObject& serverConfig);

private:
    bool envIsOne(const char* name) const;

    EnvironmentReader env_;
    ActivitySink activity_;
    QString dataDirectory_;
};

} // namespace Corvanta::Common::GravityZone
