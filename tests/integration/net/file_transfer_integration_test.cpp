// The file transfer action through the agent's HTTP stack against the
// development server: the HEAD probe over TLS with the server's CA, the
// download, the digest, a second run that needs no download, an archive.

#include "net_fixture.h"

#include "agent-common/ziputils.h"
#include "qt-svclib/filetransferautomation/file_transfer_automation.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "support/scoped_root.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>
#include <QJsonObject>

#include <filesystem>

namespace {

using Corvanta::FileTransfer::FileTransferAutomation;
using Corvanta::FileTransfer::FileTransferRequest;
using Corvanta::Test::NetFixture;
using Corvanta::Test::readFile;
using Corvanta::Test::TempDir;

class FileTransferIntegration : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        downloader = std::make_shared<HttpDownloader>(manager);
    }
    int gets(const QString& path, int since)
    {
        int n = 0;
        for (const auto& r : recorded(path, since))
            n += r.toObject()["method"].toString() == QLatin1String("GET") ? 1 : 0;
        return n;
    }
    bool transfer(const FileTransferRequest& request, std::string& message)
    {
        FileTransferAutomation automation(downloader, nullptr);
        return automation.transferFile(request, message);
    }

    Corvanta::Test::ScopedRoot root;
    TempDir dir;
    std::shared_ptr<HttpDownloader> downloader;
};

TEST_F(FileTransferIntegration, FetchesPlacesAndSkipsAKnownFile)
{
    const QByteArray data = randomBytes(90000, 11);
    storeFile("tool.bin", data);
    FileTransferRequest request;
    request.url = (server.baseUrl() + "/files/tool.bin").toStdString();
    request.sha256 = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toUpper().toStdString();
    request.destination = dir.file("dest");
    request.runAs = "system";

    std::string message;
    ASSERT_TRUE(transfer(request, message)) << message;
    const std::string placed = readFile(dir.file("dest/tool.bin"));
    EXPECT_EQ(QCryptographicHash::hash(QByteArray::fromStdString(placed), QCryptographicHash::Sha256).toHex(),
              QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(gets("/files/tool.bin", startId), 1);

    const int since = server.lastRequestId();
    ASSERT_TRUE(transfer(request, message)) << message;
    EXPECT_EQ(gets("/files/tool.bin", since), 0);
    EXPECT_NE(message.find("The file is already present"), std::string::npos) << message;
}

TEST_F(FileTransferIntegration, ExpandsAServedArchive)
{
    TempDir content;
    content.write("pack/one.txt", "first");
    content.write("pack/sub/two.txt", "second file");
    const std::string archive = content.file("pack.zip");
    ASSERT_TRUE(Corvanta::Common::zipFile(archive, content.file("pack")));
    storeFile("pack.zip", QByteArray::fromStdString(readFile(archive)));

    FileTransferRequest request;
    request.url = (server.baseUrl() + "/files/pack.zip").toStdString();
    request.destination = dir.file("unpacked");
    request.expand = true;
    std::string message;
    ASSERT_TRUE(transfer(request, message)) << message;
    EXPECT_TRUE(std::filesystem::exists(dir.file("unpacked/pack.zip")));
    Corvanta::Common::ZipEntries entries;
    ASSERT_TRUE(Corvanta::Common::getZipEntries(archive, entries));
    for (const auto& e : entries)
        if (e.second > 0)
            EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("unpacked/" + e.first))) << e.first;
    EXPECT_NE(message.find("Transferred Files: (2)"), std::string::npos) << message;
}

} // namespace
