#pragma once
// The development server for the integration tests: started once per test
// binary as a child process in a temporary folder (free loopback ports, ends
// with the test process), and a small client of its control API.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <memory>
#include <string>

namespace Corvanta::Test {

class DevServer {
public:
    // The running server; the first call starts it (a failure to start fails
    // the calling test via the empty info).
    static DevServer& instance();

    bool running() const { return !info_.isEmpty(); }
    const QJsonObject& info() const { return info_; }
    int httpsPort() const { return info_.value("https_port").toInt(); }
    QString baseUrl() const { return info_.value("base_url").toString(); }
    QString caFile() const { return info_.value("ca_file").toString(); }

    // One control request; the answer's JSON (an empty object when there is none).
    // The request ends after `timeoutSeconds` without an answer.
    QJsonValue control(const QString& method, const QString& path, const QJsonObject& body = QJsonObject(),
                       long timeoutSeconds = 30);
    // Publishes a file of any size at /files/<name> (streamed into the
    // server's files folder); the answer: name, size, sha256, url.
    QJsonObject publishFile(const QString& name, const std::string& content);
    // The same from the local file at `path`, streamed without being read
    // whole (a multi-GiB file); empty on failure.
    QJsonObject putFile(const QString& name, const QString& path);
    // Queues one scripted answer.
    void script(const QJsonObject& answer) { control("POST", "/control/script", answer); }
    // Recorded requests of a path, after the request id `since`.
    QJsonArray requests(const QString& path, int since = 0);
    // Id of the newest recorded request (0 when none).
    int lastRequestId();

    // A fresh registered node with a session: nodeId, divisionUid, sessionKey...
    QJsonObject createNode();

    ~DevServer();

private:
    DevServer();
    void start();

    struct Process;
    std::unique_ptr<Process> process_;
    QJsonObject info_;
};

} // namespace Corvanta::Test
