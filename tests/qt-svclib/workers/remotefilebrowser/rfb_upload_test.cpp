// The upload procedure's checks and its choice of transfer path, with both
// transfers recorded instead of run; the work folder clean-up; the free-space
// rule; and the large-file request head.

#include "qt-svclib/workers/wamp/fake_invocation.h"
#include "qt-svclib/workers/wamp/recording_authorizer.h"

#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/remotefilebrowser/components/largefileuploader/largefileuploader.h"
#include "qt-svclib/workers/remotefilebrowser/remotefilebrowserworker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include "qt-shared/utils.h"
#include "support/qt_app.h"
#include "support/scoped_root.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSettings>

#include <filesystem>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Corvanta::LargeFileUploader;
using Corvanta::Test::makeInvocation;
using Corvanta::Test::RecordingAuthorizer;
using Corvanta::Test::WireRecorder;
using nlohmann::json;

struct Transfer {
    std::string path; // "large" or "small"
    QStringList files;
    QString url;
};

class RecordingWorker : public RemoteFileBrowserWorker {
public:
    using RemoteFileBrowserWorker::RemoteFileBrowserWorker;
    std::vector<Transfer> transfers;
    std::vector<std::pair<QString, std::vector<std::pair<std::string, std::string>>>> activities;
    bool runTransfers = false;

    bool largeFileUpload(const QStringList& files, const QString& url, const QString& user) override
    {
        transfers.push_back({"large", files, url});
        return runTransfers && RemoteFileBrowserWorker::largeFileUpload(files, url, user);
    }
    bool uploadFile(const QString& file, const QString& url, const QString& user) override
    {
        transfers.push_back({"small", {file}, url});
        return runTransfers && RemoteFileBrowserWorker::uploadFile(file, url, user);
    }

protected:
    void reportActivity(const QString& status, const QString&, const LocalizedMessage& message) override
    {
        activities.emplace_back(status, message.params);
    }
};

class RfbUploadTest : public ::testing::Test {
protected:
    RfbUploadTest()
    {
        manager = std::make_shared<BaseWorker::Manager>(nullptr);
        wamp = manager->add<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG"), manager, nullptr, 0);
        authorizer = std::make_shared<RecordingAuthorizer>();
        wamp->setAccessAuthorizer(authorizer);
        worker = std::make_shared<RecordingWorker>(manager, wamp, 0);
        files = QFileInfo(QString::fromStdString(root.path())).canonicalFilePath().toStdString() + "/files";
        std::filesystem::create_directories(files);
        // Plenty of room on the temporary volume unless a test says otherwise.
        LargeFileUploader::setCapacityProbe([](LargeFileUploader::Capacity& c) {
            c.available = 100LL << 30;
            c.total = 200LL << 30;
            return true;
        });
    }
    ~RfbUploadTest() override
    {
        LargeFileUploader::setCapacityProbe({});
        worker.reset();
        manager->releaseWorkers();
    }

    std::string file(const std::string& name, qint64 size)
    {
        const std::string path = files + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Corvanta::Test::writeFile(path, "");
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    }
    void setThreshold(qint64 t)
    {
        Utils::writeRegistryValue(QString::fromStdString(root.path() +
                                                         "/opt/CorvantaAgent/programfiles/config/user_adjustbale.conf"),
                                  "largeFileUploadThresh", t);
    }
    json call(json kwargs)
    {
        auto wire = std::make_shared<WireRecorder>();
        auto raw = makeInvocation({{"procedure", "node.1.rmm.xfer.upload.file"}, {"caller_authid", "a.b.c.user9"}},
                                  nullptr, kwargs, wire);
        worker->handleUploadFile(std::make_shared<Corvanta::WAMP::Invocation>(raw));
        Corvanta::Test::spinUntil([] { return false; }, 30); // let the queued transfer start
        const auto sent = wire->sent();
        return sent.empty() ? json() : sent.back().at(3);
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedRoot root;
    std::string files;
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<WampWorkerNG> wamp;
    std::shared_ptr<RecordingAuthorizer> authorizer;
    std::shared_ptr<RecordingWorker> worker;
};

TEST_F(RfbUploadTest, TheThresholdChoosesThePath)
{
    const qint64 t = 1000;
    struct Case {
        qint64 threshold;
        std::vector<qint64> sizes;
        const char* path;
    };
    const Case cases[] = {
        {t, {t}, "large"}, {t, {t - 1}, "small"}, {-1, {50000}, "small"}, {t, {1, 2}, "large"}, {-1, {1, 2}, "large"},
    };
    int n = 0;
    for (const Case& c : cases) {
        setThreshold(c.threshold);
        json objects = json::array();
        for (qint64 size : c.sizes)
            objects.push_back({{"type", "file"}, {"path", file("f" + std::to_string(n++), size)}});
        worker->transfers.clear();
        EXPECT_EQ(call({{"url", "https://h/up"}, {"objects", objects}}), json({"CONNECTED"}));
        ASSERT_EQ(worker->transfers.size(), 1u);
        EXPECT_EQ(worker->transfers[0].path, c.path) << c.threshold << " " << c.sizes.size();
    }
}

// A file named again and again in one call is held, asked about and sent
// once, as a configuration push's kinds are merged.
TEST_F(RfbUploadTest, AFileNamedManyTimesIsSentOnce)
{
    setThreshold(-1);
    const std::string a = file("a.txt", 3);
    const std::string b = file("b.txt", 3);
    json objects = json::array();
    for (int i = 0; i < 500; ++i)
        objects.push_back({{"type", "file"}, {"path", i % 2 ? b : a}});
    EXPECT_EQ(call({{"url", "https://h/up"}, {"objects", objects}}), json({"CONNECTED"}));
    EXPECT_EQ(authorizer->requests.back().value("resource", ""), a + "|" + b + "|");
    ASSERT_EQ(worker->transfers.size(), 1u);
    EXPECT_EQ(worker->transfers[0].files, (QStringList{QString::fromStdString(a), QString::fromStdString(b)}));
}

TEST_F(RfbUploadTest, SourceListResourceAndChecks)
{
    setThreshold(-1);
    const std::string a = file("a.txt", 3);
    const std::string b = file("b.txt", 3);
    // Objects: only type exactly "file" with a path; the resource ends in "|".
    EXPECT_EQ(call({{"url", "https://h/up?x=1"},
                    {"file_spec", "/ignored"},
                    {"objects", json::array({{{"type", "file"}, {"path", a}},
                                             {{"type", "File"}, {"path", b}},
                                             {{"type", "folder"}, {"path", files}},
                                             {{"type", "file"}, {"path", ""}}})}}),
              json({"CONNECTED"}));
    EXPECT_EQ(authorizer->requests.back().value("resource", ""), a + "|");
    EXPECT_EQ(authorizer->requests.back().value("authorization", ""), "https://h/up?x=1");
    EXPECT_EQ(authorizer->requests.back().value("action", ""), "UPLOAD");
    ASSERT_EQ(worker->transfers.size(), 1u);
    EXPECT_EQ(worker->transfers[0].files, QStringList{QString::fromStdString(a)});
    EXPECT_EQ(worker->transfers[0].url, "https://h/up?x=1");

    // No objects: file_spec alone, no bar.
    worker->transfers.clear();
    EXPECT_EQ(call({{"url", "u"}, {"file_spec", b}}), json({"CONNECTED"}));
    EXPECT_EQ(authorizer->requests.back().value("resource", ""), b);

    // Only skipped entries: an empty list goes the large way.
    worker->transfers.clear();
    EXPECT_EQ(call({{"url", "u"}, {"objects", json::array({{{"type", "folder"}, {"path", files}}})}}),
              json({"CONNECTED"}));
    EXPECT_EQ(authorizer->requests.back().value("resource", ""), "");
    ASSERT_EQ(worker->transfers.size(), 1u);
    EXPECT_EQ(worker->transfers[0].path, "large");
    EXPECT_TRUE(worker->transfers[0].files.isEmpty());

    // A folder, a missing file: the check's answer and activity, nothing queued.
    struct Case {
        std::string spec;
        const char* code;
    };
    // A FIFO nobody writes to is refused at once, never opened.
    const std::string fifo = files + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const Case& c : {Case{files, "access_denied"}, Case{files + "/missing", "file_not_found"},
                          Case{fifo, "access_denied"}}) {
        worker->transfers.clear();
        worker->activities.clear();
        EXPECT_EQ(call({{"url", "u"}, {"file_spec", c.spec}}), json({"ERROR", c.code}));
        EXPECT_TRUE(worker->transfers.empty());
        ASSERT_EQ(worker->activities.size(), 1u);
        EXPECT_EQ(worker->activities[0].first, "REMOTE_TOOLS_FILE_TRANSFER_FAILED");
        EXPECT_EQ(worker->activities[0].second,
                  (std::vector<std::pair<std::string, std::string>>{{"user_uid", "user9"}, {"file", c.spec}}));
    }
}

// Through a linked folder: the server is asked about the file the path
// leads to, while the transfer and every activity name the path as given.
TEST_F(RfbUploadTest, ALinkedFolderIsNamedAsGiven)
{
    setThreshold(-1);
    const std::string real = file("reg/real/big30.bin", 30);
    ASSERT_EQ(::symlink("real", (files + "/reg/rel-lnk").c_str()), 0);
    const QString given = QString::fromStdString(files + "/reg/rel-lnk/big30.bin");

    EXPECT_EQ(call({{"url", "u"}, {"file_spec", given.toStdString()}}), json({"CONNECTED"}));
    EXPECT_EQ(authorizer->requests.back().value("resource", ""), real);
    ASSERT_EQ(worker->transfers.size(), 1u);
    EXPECT_EQ(worker->transfers[0].files, QStringList{given});

    // A dot in the given path is taken out; the link stays.
    worker->transfers.clear();
    EXPECT_EQ(call({{"url", "u"}, {"objects", json::array({{{"type", "file"}, {"path", files + "/reg/./rel-lnk/big30.bin"}},
                                                           {{"type", "file"}, {"path", real}}})}}),
              json({"CONNECTED"}));
    ASSERT_EQ(worker->transfers.size(), 1u);
    EXPECT_EQ(worker->transfers[0].files, (QStringList{given, QString::fromStdString(real)}));

    worker->activities.clear();
    const std::string missing = files + "/reg/rel-lnk/gone.bin";
    EXPECT_EQ(call({{"url", "u"}, {"file_spec", missing}}), json({"ERROR", "file_not_found"}));
    ASSERT_EQ(worker->activities.size(), 1u);
    EXPECT_EQ(worker->activities[0].second,
              (std::vector<std::pair<std::string, std::string>>{{"user_uid", "user9"}, {"file", missing}}));
}

TEST_F(RfbUploadTest, AMissingThresholdIsWrittenWithItsDefault)
{
    const std::string conf = root.path() + "/opt/CorvantaAgent/programfiles/config/user_adjustbale.conf";
    ::unlink(conf.c_str());
    EXPECT_EQ(call({{"url", "u"}, {"file_spec", file("x", 10)}}), json({"CONNECTED"}));
    EXPECT_EQ(worker->transfers.back().path, "small");
    QSettings written(QString::fromStdString(conf), QSettings::IniFormat);
    EXPECT_EQ(written.value("largeFileUploadThresh").toLongLong(), 314572800);
}

TEST_F(RfbUploadTest, ANameThatIsNotUtf8IsCheckedSentAndGatheredByItsText)
{
    setThreshold(-1);
    const std::string odd = file("r\xe9sum\xe9.txt", 5);
    const std::string plain = file("plain.txt", 2);
    const QString text =
        QString::fromStdString(files) + "/r" + QChar(0xEFE9) + "sum" + QChar(0xEFE9) + ".txt";
    EXPECT_EQ(call({{"url", "u"}, {"file_spec", text.toStdString()}}), json({"CONNECTED"}));
    EXPECT_EQ(authorizer->requests.back().value("resource", ""), text.toStdString());
    ASSERT_EQ(worker->transfers.size(), 1u);
    EXPECT_EQ(worker->transfers[0].files, QStringList{text});

    QString work;
    QString content;
    ASSERT_TRUE(worker->copySourcesToTempFolder({text, QString::fromStdString(plain)}, work, content));
    const std::string gathered = content.toStdString() + "/r\xe9sum\xe9.txt";
    struct stat st {};
    ASSERT_EQ(::stat(gathered.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    std::filesystem::remove_all(work.toStdString());
}

TEST_F(RfbUploadTest, WorkFoldersAreRemovedOnlyWhenThisTransferMadeThem)
{
    // A user's own folder that looks like a work folder is sent and kept.
    const std::string own = file("vr-temp-x/vr_archive.zip", 100);
    worker->runTransfers = true;
    worker->largeFileUpload({QString::fromStdString(own)}, "https://127.0.0.1:1/up", "user9");
    EXPECT_TRUE(std::filesystem::exists(own));
    ASSERT_FALSE(worker->activities.empty());
    EXPECT_EQ(worker->activities.back().first, "REMOTE_TOOLS_FILE_TRANSFER_FAILED");
    EXPECT_FALSE(worker->removeTempUploadFolder(QFileInfo(QString::fromStdString(own)),
                                                QString::fromStdString(files + "/other")));

    // Two files of one name cannot be gathered; the work folder still goes.
    worker->activities.clear();
    const std::string one = file("p/same.txt", 1);
    const std::string two = file("q/same.txt", 1);
    worker->largeFileUpload({QString::fromStdString(one), QString::fromStdString(two)}, "https://127.0.0.1:1/up", "u");
    ASSERT_EQ(worker->activities.size(), 1u);
    EXPECT_EQ(worker->activities[0].second.back().second, "") << "no data file to name";
    const std::string temp = root.path() + "/opt/CorvantaAgent/programdata/tmp";
    std::size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(temp)) {
        (void)e;
        ++left;
    }
    EXPECT_EQ(left, 0u) << "work folders or copies left in " << temp;
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Gathering into a private work folder, then packing and removing it.
    QString work;
    QString content;
    ASSERT_TRUE(worker->copySourcesToTempFolder({QString::fromStdString(one)}, work, content));
    EXPECT_TRUE(work.startsWith(QString::fromStdString(temp) + "/vr-temp-"));
    QString archive;
    ASSERT_TRUE(worker->zipFile(content, archive));
    EXPECT_TRUE(worker->removeTempUploadFolder(QFileInfo(archive), work));
    EXPECT_FALSE(QFileInfo::exists(work));
}

TEST(LargeFileUploaderRules, FreeSpaceRuleAtItsEdge)
{
    Corvanta::Test::ScopedRoot root;
    const std::string path = root.path() + "/f";
    Corvanta::Test::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
    const QString p = QString::fromStdString(path);
    using C = LargeFileUploader::Capacity;
    // total 100000: 5 % is 5000 bytes left after the copy.
    EXPECT_FALSE(LargeFileUploader::diskCapacitySufficient(p, C{6000, 100000})); // leaves exactly 5 %
    EXPECT_TRUE(LargeFileUploader::diskCapacitySufficient(p, C{6001, 100000}));
    EXPECT_FALSE(LargeFileUploader::diskCapacitySufficient(p, C{1000, 100000000})); // does not fit
    EXPECT_FALSE(LargeFileUploader::diskCapacitySufficient(QString::fromStdString(root.path() + "/none"),
                                                           C{1 << 30, 1 << 30}));
    const std::string empty = root.path() + "/empty";
    Corvanta::Test::writeFile(empty, "");
    EXPECT_TRUE(LargeFileUploader::diskCapacitySufficient(QString::fromStdString(empty), C{0, 100}));
}

TEST(LargeFileUploaderRules, RequestHeadKeepsPortPathAndQuery)
{
    const QByteArray head = LargeFileUploader::requestHead(QStringLiteral("https://up.example:8443/a%20b/up?t=1"),
                                                           QString::fromUtf8("Grüße.bin"),
                                                           QStringLiteral("application/octet-stream"), 7, "B0UND");
    const QByteArray part = "--B0UND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                            QString::fromUtf8("Grüße.bin").toUtf8() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const QByteArray expected = "POST /a%20b/up?t=1?filesize=7 HTTP/1.1\r\nHost: up.example:8443\r\n"
                                "Connection: keep-alive\r\nTransfer-Encoding: identity\r\nContent-Length: " +
                                QByteArray::number(part.size() + 7 + LargeFileUploader::trailer("B0UND").size()) +
                                "\r\nContent-Type: multipart/form-data; boundary=B0UND\r\n\r\n" + part;
    EXPECT_EQ(head, expected);
    EXPECT_TRUE(LargeFileUploader::requestHead("https://h/x", "n", "m", 0, "B").contains("Host: h:443\r\n"));
    EXPECT_EQ(LargeFileUploader::trailer("B0UND"), QByteArray("\r\n--B0UND--\r\n"));
}

// The name in the part head is the file's name escaped for a form: a quote,
// CR and LF (and a byte that is no UTF-8, which the file browser's text
// carries as U+EF00 plus the byte) become %XX, so the head keeps its lines.
TEST(LargeFileUploaderRules, RequestHeadEscapesTheFileName)
{
    const QString name = QStringLiteral("a\"b\r\nX-Injected: 1\r\n\r\nc") + QChar(0xEFFF) + QString::fromUtf8("é.txt");
    const QByteArray head = LargeFileUploader::requestHead("https://h/x", name, "text/plain", 3, "B");
    const QByteArray part = head.mid(head.indexOf("--B\r\n"));
    EXPECT_EQ(part, "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0AX-Injected: "
                    "1%0D%0A%0D%0Ac%FF" + QString::fromUtf8("é").toUtf8() + ".txt\"\r\nContent-Type: text/plain\r\n\r\n");
    EXPECT_EQ(head.count("\r\n"), 11);
}

// The private copy's name keeps to the file system's 255 bytes whatever the
// source's name.
TEST(LargeFileUploaderRules, TheCopysNameFitsForAnyName)
{
    for (const QString& name : {QStringLiteral("short.txt"), QString(255, QLatin1Char('n')),
                                QString(120, QChar(0x00e9)) + QStringLiteral(".bin")}) {
        const QString made = QFileInfo(LargeFileUploader::copyTemplate(QStringLiteral("/tmp"), name)).fileName();
        EXPECT_LE(FileSystemBrowser::nativePath(made).size(), 255) << made.toStdString();
        EXPECT_TRUE(made.startsWith(QStringLiteral("vrxFile_upload_"))) << made.toStdString();
        EXPECT_TRUE(made.endsWith(QStringLiteral(".XXXXXX"))) << made.toStdString();
        EXPECT_TRUE(name.startsWith(made.mid(35, made.size() - 42))) << made.toStdString();
    }
}

} // namespace
