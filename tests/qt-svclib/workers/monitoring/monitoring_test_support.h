#pragma once
// Shared pieces of the Linux collector tests: recorded fixtures, a host that
// records what the platform part hands it, the process globals with a chosen
// root flag, and a fixture tree standing in for the host's files.

#include "agent-common/globals.h"
#include "base/host_files.h"
#include "logging/vr_logger.h"
#include "support/temp_dir.h"
#include "qt-svclib/workers/monitoring/monitoring_host.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Corvanta::Test {

// Bytes of tests/qt-svclib/workers/monitoring/data/<name>; fails the test
// when the fixture is missing.
inline QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(CORVANTA_SOURCE_DIR "/tests/qt-svclib/workers/monitoring/data/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing fixture " << name;
        return {};
    }
    return file.readAll();
}

struct QueuedActivity {
    QString type, status, message, severity;
    QJsonObject data;
};

class FakeMonitoringHost final : public IMonitoringHost {
public:
    bool check() override
    {
        ++checks;
        return checksAllowed < 0 || checks <= checksAllowed;
    }
    void addQueuedActivity(const QString& type, const QString& status, const QString& message,
                           const QString& severity, const QJsonObject& data) override
    {
        activities.push_back({type, status, message, severity, data});
    }
    QJsonDocument lastDocument() const override { return staticDocument; }
    QJsonDocument lastAcceptedPerformanceDocument() const override { return performanceDocument; }
    void setRunningProcesses(const QJsonArray& rows) override
    {
        runningProcesses = rows;
        ++runningProcessUpdates;
    }

    int checks = 0;
    int checksAllowed = -1; // -1: always running
    std::vector<QueuedActivity> activities;
    QJsonDocument staticDocument;
    QJsonDocument performanceDocument;
    QJsonArray runningProcesses;
    int runningProcessUpdates = 0;
};

// Process globals for the scope, with the root flag given.
class ScopedGlobals {
public:
    explicit ScopedGlobals(bool root) : globals_("LINUX_AGENT", dir_.path())
    {
        globals_.setRunningAsRoot(root);
        Globals::setInstance(&globals_);
    }
    ~ScopedGlobals() { Globals::setInstance(nullptr); }

private:
    TempDir dir_;
    Globals globals_;
};

// A fixture tree standing in for the host's files (/proc, /sys, /etc, /usr/bin).
// Verbose logging for the scope (debug lines written); construct it after a
// LogCapture, whose first set-up of the test log clears the flag.
class ScopedVerboseLog {
public:
    ScopedVerboseLog() : was_(AgentLogger::isVerbose()) { AgentLogger::instance().setVerbose(true); }
    ~ScopedVerboseLog() { AgentLogger::instance().setVerbose(was_); }
    ScopedVerboseLog(const ScopedVerboseLog&) = delete;
    ScopedVerboseLog& operator=(const ScopedVerboseLog&) = delete;

private:
    bool was_;
};

class HostTree {
public:
    HostTree() : scope_(dir_.path()) {}
    void write(const std::string& hostPath, const std::string& content) { dir_.write(hostPath.substr(1), content); }
    void write(const std::string& hostPath, const char* content) { write(hostPath, std::string(content)); }
    void write(const std::string& hostPath, const QByteArray& content) { write(hostPath, content.toStdString()); }
    std::string root() const { return dir_.path(); }

private:
    TempDir dir_;
    Common::ScopedHostRoot scope_;
};

inline QJsonValue datasetData(const QJsonDocument& document, const char* name)
{
    return MonitoringDocumentHelpers::firstDatapointData(document, QLatin1String(name));
}

inline QStringList datasetNames(const QJsonDocument& document)
{
    QStringList names;
    const QJsonArray nodes = document.object().value(QStringLiteral("nodes")).toArray();
    for (const QJsonValue& d : nodes.first().toObject().value(QStringLiteral("datasets")).toArray())
        names.append(d.toObject().value(QStringLiteral("dataspecName")).toString());
    return names;
}

} // namespace Corvanta::Test
