#pragma once
// A running HTTP worker pointed at the development server, logged on as a
// fresh node; time of the worker's rules comes from a manual clock.

#include "devserver.h"

#include "base/clock.h"
#include "logging/tracer.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/network/net_settings.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace Corvanta::Test {

class NetFixture : public ::testing::Test {
protected:
    using Manager = WorkerManager<QString, BaseWorker>;

    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << "the development server did not start";
        server.control("DELETE", "/control/script");
        startId = server.lastRequestId();
        node = server.createNode();
        nodeId = QString::number(node.value("nodeId").toInt());
        using Corvanta::Common::Net::NetStore;
        settings->setValue(NetStore::Server, "Host", "https://127.0.0.1");
        settings->setValue(NetStore::Server, "Port", QString::number(server.httpsPort()));
        settings->setValue(NetStore::Server, "DivisionUID", node.value("divisionUid").toString());
        settings->setValue(NetStore::Agent, "NodeId", nodeId);
        settings->setValue(NetStore::Server, "ExtraCaFile", server.caFile());

        context->stopImmediately = [this](bool, const std::string& reason) {
            std::lock_guard<std::mutex> lock(stopsMutex);
            stops.push_back(reason);
        };
        Manager::Timing timing;
        timing.pollMs = 5;
        timing.tries = 400;
        timing.stopWaitMs = 5000;
        manager = std::make_shared<Manager>(context, timing);
        net = manager->add<NetWorkerNG>("WORKER_NETNG", manager);
        net->setStagingDirectory(QString::fromStdString(staging.file("downloads")));
        net->setHeartBeatInterval(20);
        net->setSessionKey(node.value("sessionKey").toString());
        manager->setStopLast("WORKER_NETNG");
        manager->initAll();
        ASSERT_TRUE(manager->startAll());
        ASSERT_TRUE(manager->waitAllRunning());
        ASSERT_TRUE(manager->waitAllReadyAndSyncronize());
    }

    void TearDown() override
    {
        if (manager) {
            manager->stopAll();
            manager->releaseWorkers();
        }
    }

    // Submits one request with a receiver in this thread and waits for its
    // delivery; null when nothing came within timeoutMs.
    NetJobPtr request(HttpMethod method, const QString& path, const QByteArray& payload = QByteArray(),
                      NetRequestSetup setup = {}, qint64 timestamp = -1, int timeoutMs = 8000)
    {
        QObject receiver;
        receiver.setObjectName("TESTRCV");
        NetJobPtr got;
        const int id = net->Iservice(makeTracer(__FILE__, __LINE__, "test"), method, &receiver, payload, path,
                                     [&got](NetJobPtr job) { got = std::move(job); }, std::move(setup), timestamp,
                                     {});
        EXPECT_GT(id, 0);
        spinUntil([&] { return got != nullptr; }, timeoutMs);
        return got;
    }

    // Requests of the path recorded since this test began (or after `since`).
    QJsonArray recorded(const QString& path, int since = -1) { return server.requests(path, since < 0 ? startId : since); }

    // Waits until the server recorded `count` requests of the path.
    QJsonArray waitForRequests(const QString& path, int count, int since = -1, int timeoutMs = 5000)
    {
        QJsonArray found;
        spinUntil(
            [&] {
                found = recorded(path, since);
                return found.size() >= count;
            },
            timeoutMs);
        return found;
    }

    static QByteArray randomBytes(int size, unsigned seed)
    {
        QByteArray out(size, '\0');
        unsigned x = seed;
        for (int i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            out[i] = static_cast<char>(x >> 16);
        }
        return out;
    }

    void storeFile(const QString& name, const QByteArray& data)
    {
        server.control("POST", "/control/file",
                       QJsonObject{{"name", name}, {"body_b64", QString::fromLatin1(data.toBase64())}});
    }

    std::vector<std::string> stopReasons()
    {
        std::lock_guard<std::mutex> lock(stopsMutex);
        return stops;
    }

    ScopedCoreApplication app;
    DevServer& server = DevServer::instance();
    std::shared_ptr<Corvanta::Common::ManualClock> clock = std::make_shared<Corvanta::Common::ManualClock>(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    Corvanta::Common::ScopedClock scopedClock{clock};
    std::shared_ptr<Corvanta::Common::Net::InMemoryNetSettings> settings =
        std::make_shared<Corvanta::Common::Net::InMemoryNetSettings>();
    Corvanta::Common::Net::ScopedNetSettings scopedSettings{settings};
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    TempDir staging; // downloads are held here, private
    std::shared_ptr<Manager> manager;
    std::shared_ptr<NetWorkerNG> net;
    int startId = 0;
    QJsonObject node;
    QString nodeId;
    std::mutex stopsMutex;
    std::vector<std::string> stops;
};

} // namespace Corvanta::Test
