// The large-file uploader against the development server's raw TLS upload
// listener: every byte arrives for sizes around its piece edges, the request
// head is the one built, and a refusal, a stop or a dropped connection end
// the transfer quickly with an error and no temporary file left.

#include "devserver.h"

#include "qt-svclib/workers/remotefilebrowser/components/largefileuploader/largefileuploader.h"

#include "support/qt_app.h"
#include "support/scoped_root.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <filesystem>
#include <random>
#include <thread>

#include <unistd.h>

using Corvanta::LargeFileUploader;
using Corvanta::Test::DevServer;

namespace {

class UploaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Trust the development server's CA for the uploader's TLS connection.
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificates(QSslCertificate::fromPath(DevServer::instance().caFile()));
        QSslConfiguration::setDefaultConfiguration(conf);
    }
    void SetUp() override
    {
        ASSERT_TRUE(server.running());
        server.control("DELETE", "/control/script");
        LargeFileUploader::setCapacityProbe([](LargeFileUploader::Capacity& c) {
            c.available = 100LL << 30;
            c.total = 200LL << 30;
            return true;
        });
    }
    void TearDown() override { LargeFileUploader::setCapacityProbe({}); }

    QString url(const QString& path) const
    {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(server.info().value("upload_port").toInt()).arg(path);
    }
    // A file of the size: random bytes, or a hole when sparse.
    std::string makeFile(const std::string& name, qint64 size, bool sparse = false)
    {
        const std::string path = root.path() + "/" + name;
        QFile f(QString::fromStdString(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        if (sparse) {
            EXPECT_TRUE(f.resize(size));
        } else {
            std::mt19937_64 rng(static_cast<unsigned>(size));
            QByteArray data(static_cast<int>(size), Qt::Uninitialized);
            for (int i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(rng());
            f.write(data);
        }
        return path;
    }
    static QString sha256(const std::string& path)
    {
        QFile f(QString::fromStdString(path));
        f.open(QIODevice::ReadOnly);
        QCryptographicHash h(QCryptographicHash::Sha256);
        h.addData(&f);
        return QString::fromLatin1(h.result().toHex());
    }
    QJsonObject lastUpload()
    {
        const QJsonArray all = server.control("GET", "/control/uploads").toObject().value("uploads").toArray();
        return all.isEmpty() ? QJsonObject() : all.last().toObject();
    }
    // Runs one upload; "completed", "error" or "none".
    std::string run(LargeFileUploader& uploader, const std::string& file, const QString& target)
    {
        std::string outcome = "none";
        QObject::connect(&uploader, &LargeFileUploader::uploadCompleted, [&] { outcome = "completed"; });
        QObject::connect(&uploader, &LargeFileUploader::uploadError, [&] { outcome = "error"; });
        uploader.upload(QString::fromStdString(file), target);
        return outcome;
    }
    bool tempFolderEmpty() const
    {
        const std::string dir = root.path() + "/opt/CorvantaAgent/programdata/tmp";
        std::error_code ec;
        return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir, ec);
    }

    Corvanta::Test::ScopedCoreApplication app;
    DevServer& server = DevServer::instance();
    Corvanta::Test::ScopedRoot root;
};

TEST_F(UploaderTest, EveryByteArrivesAroundThePieceEdges)
{
    const qint64 mib5 = 5 * 1024 * 1024;
    struct Case {
        qint64 size;
        bool sparse;
    };
    const Case cases[] = {{0, false},        {1, false},    {12287, false},       {12288, false},
                          {mib5 - 1, false}, {mib5, false}, {mib5 + 1, false},    {60 * 1024 * 1024 + 1, true}};
    for (const Case& c : cases) {
        const std::string file = makeFile("up-" + std::to_string(c.size) + ".bin", c.size, c.sparse);
        LargeFileUploader uploader;
        uploader.setSendDelayMs(100);
        std::vector<std::pair<qint64, qint64>> progress;
        QObject::connect(&uploader, &LargeFileUploader::uploadProgress, &uploader,
                         [&](qint64 total, qint64 remain, const QString&) { progress.emplace_back(total, remain); },
                         Qt::DirectConnection);
        ASSERT_EQ(run(uploader, file, url("/upload/big?k=v")), "completed") << c.size;
        const QJsonObject up = lastUpload();
        EXPECT_EQ(up.value("size").toDouble(), static_cast<double>(c.size)) << c.size;
        EXPECT_EQ(up.value("sha256").toString(), sha256(file)) << c.size;
        EXPECT_TRUE(up.value("complete").toBool()) << c.size;
        EXPECT_EQ(up.value("status").toInt(), 200) << c.size;
        // The URL's query stays; "?filesize=" follows it as on the small-file path.
        EXPECT_EQ(up.value("rawQuery").toString(), "k=v?filesize=" + QString::number(c.size));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), std::make_pair(c.size, qint64(0))) << c.size;
        EXPECT_TRUE(tempFolderEmpty()) << c.size;
    }
}

TEST_F(UploaderTest, TheRequestHeadIsTheOneBuilt)
{
    const std::string file = makeFile("head.txt", 100);
    LargeFileUploader uploader;
    uploader.setSendDelayMs(50);
    ASSERT_EQ(run(uploader, file, url("/upload/head?a=1")), "completed");
    const QJsonObject up = lastUpload();
    const QByteArray received = (up.value("head").toString() + up.value("partHead").toString()).toUtf8();
    const int at = received.indexOf("boundary=");
    ASSERT_GT(at, 0);
    const QByteArray boundary = received.mid(at + 9, 32);
    EXPECT_EQ(boundary.size(), 32);
    EXPECT_EQ(received, LargeFileUploader::requestHead(url("/upload/head?a=1"), "head.txt", "text/plain", 100, boundary));
    // A new boundary for every request.
    LargeFileUploader again;
    again.setSendDelayMs(50);
    ASSERT_EQ(run(again, file, url("/upload/head")), "completed");
    EXPECT_FALSE(lastUpload().value("head").toString().contains(QString::fromLatin1(boundary)));
}

TEST_F(UploaderTest, ARefusalAStopAndADroppedConnectionAreErrors)
{
    const std::string small = makeFile("small.bin", 4096);
    server.control("POST", "/control/script", QJsonObject{{"path", "/upload/refused"}, {"status", 500}});
    {
        LargeFileUploader uploader;
        uploader.setSendDelayMs(50);
        EXPECT_EQ(run(uploader, small, url("/upload/refused")), "error");
    }
    EXPECT_TRUE(tempFolderEmpty());

    const std::string big = makeFile("big.bin", 400LL * 1024 * 1024, true);
    {
        // The server closes the connection after 1 MiB of the body.
        server.control("POST", "/control/script", QJsonObject{{"path", "/upload/cut"}, {"cut", 1 << 20}});
        LargeFileUploader uploader;
        uploader.setSendDelayMs(50);
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(run(uploader, big, url("/upload/cut")), "error");
        EXPECT_LT(t.elapsed(), 15000);
    }
    EXPECT_TRUE(tempFolderEmpty());
    {
        LargeFileUploader uploader;
        uploader.setSendDelayMs(50);
        QElapsedTimer sinceStop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sinceStop.start();
            emit uploader.worker_stopped();
        });
        EXPECT_EQ(run(uploader, big, url("/upload/stopped")), "error");
        stopper.join();
        EXPECT_LT(sinceStop.elapsed(), 5000);
        const QJsonObject up = lastUpload();
        EXPECT_FALSE(up.value("complete").toBool());
    }
    EXPECT_TRUE(tempFolderEmpty());
    // Nobody listening: the connection fails, no thread hangs.
    LargeFileUploader uploader;
    uploader.setSendDelayMs(50);
    EXPECT_EQ(run(uploader, small, "https://127.0.0.1:1/upload"), "error");
}

} // namespace
