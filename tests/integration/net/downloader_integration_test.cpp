// The blocking downloader and the worker submissions against the development
// server.

#include "net_fixture.h"

#include "agent-common/translations/localized_message.h"
#include "qt-svclib/payloads/payload_composer.h"
#include "qt-svclib/payloads/payload_sender.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "support/recording_distress.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <future>
#include <sys/stat.h>

namespace {

using Corvanta::Test::NetFixture;
using Corvanta::Test::readFile;
using Corvanta::Test::spinUntil;
using Corvanta::Test::TempDir;

class DownloaderIntegration : public NetFixture {
protected:
    std::string url(const char* path) const { return (server.baseUrl() + path).toStdString(); }
    std::shared_ptr<HttpDownloader> downloader;

    void SetUp() override
    {
        NetFixture::SetUp();
        downloader = std::make_shared<HttpDownloader>(manager);
    }
};

TEST_F(DownloaderIntegration, GetPostAndRequestWithResponse)
{
    std::string response = "previous";
    EXPECT_TRUE(downloader->Get("TAG", "agent/server-info", response));
    EXPECT_NE(response.find("\"connect\""), std::string::npos) << response;
    EXPECT_EQ(downloader->GetLastHttpCode(), 200);

    // A failed GET leaves the previous answer in place.
    const std::string kept = response;
    EXPECT_FALSE(downloader->Get("TAG", "agent/no-such-document", response));
    EXPECT_EQ(response, kept);
    EXPECT_EQ(downloader->GetLastHttpCode(), 404);

    EXPECT_TRUE(downloader->Post("TAG", "agent/submit/activity", std::string("{\"nodes\":[]}\0tail", 17), response));
    EXPECT_EQ(response, R"({"resultCode": "SUCCESS"})");
    const QJsonArray posted = recorded("/ws/agent/submit/activity");
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted[0].toObject()["body"].toString(), "{\"nodes\":[]}"); // up to the first zero byte

    struct Case {
        const char* body;
        const char* method;
        int status;
        bool success;
    };
    server.script({{"path", "/ws/agent/rwr"}, {"method", "POST"}, {"status", 500}, {"body_text", "broken"}});
    server.control("POST", "/control/document",
                   QJsonObject{{"path", "/ws/agent/rwr"}, {"body_text", "document"}});
    for (const Case& c : {Case{"", "GET", 200, true}, Case{"{\"a\":1}", "POST", 500, false}}) {
        SCOPED_TRACE(c.method);
        const int since = server.lastRequestId();
        bool success = !c.success;
        std::string answer;
        EXPECT_EQ(downloader->RequestWithResponse("agent/rwr", c.body, answer, success), c.status);
        EXPECT_EQ(success, c.success);
        EXPECT_EQ(answer, c.success ? "document" : "broken");
        const QJsonArray r = recorded("/ws/agent/rwr", since);
        ASSERT_EQ(r.size(), 1);
        EXPECT_EQ(r[0].toObject()["method"].toString(), c.method);
    }
}

TEST_F(DownloaderIntegration, AuthorisationFailureIsReportedWithTheCallersTag)
{
    Corvanta::Test::ScopedDistress distress;
    server.script({{"path", "/ws/agent/submit/job"}, {"status", 403}, {"body", QJsonObject{{"a", 1}}}});
    PayloadSender sender(downloader);
    int callbacks = 0;
    sender.SendPayload("{\"nodes\":[]}", "agent/submit/job", [&](std::string&) { ++callbacks; }, "", true, 86400);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(downloader->GetLastHttpCode(), 403);
    ASSERT_EQ(distress->codes(), std::vector<std::string>{"FAILED_HTTP_POST_PAYLOAD"});
    EXPECT_EQ(distress->captures()[0].message, "Got error 403 when POST to agent/submit/job");

    std::string answer;
    sender.SendPayload("{\"nodes\":[]}", "agent/submit/job", [&](std::string& a) { answer = a, ++callbacks; }, "",
                       true, 86400);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(answer, R"({"resultCode": "SUCCESS"})");
}

TEST_F(DownloaderIntegration, DownloadFileStoresReplacesAndKeepsTargets)
{
    TempDir dir;
    const QByteArray data = randomBytes(150000, 3);
    storeFile("pkg.bin", data);
    const std::string target = dir.file("sub/dir/pkg.bin");

    Corvanta::Common::Interfaces::HttpResponse answer;
    ASSERT_TRUE(downloader->DownloadFile(url("/files/pkg.bin"), dir.file("sub/dir"), "pkg.bin", answer, false));
    EXPECT_EQ(answer.httpCode, 200);
    EXPECT_FALSE(answer.headers["ETag"].empty());
    EXPECT_TRUE(QByteArray::fromStdString(readFile(target)) == data);
    // The agent's alone: a private folder and file.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("sub/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A failed download leaves the old target alone.
    Corvanta::Test::writeFile(target, "old");
    EXPECT_FALSE(downloader->DownloadFile(url("/files/missing.bin"), dir.file("sub/dir"), "pkg.bin", answer, false));
    EXPECT_EQ(answer.httpCode, 404);
    EXPECT_EQ(readFile(target), "old");

    // 304: good news only when there is something not modified.
    server.script({{"path", "/files/pkg.bin"}, {"status", 304}, {"times", 2}});
    EXPECT_TRUE(downloader->DownloadFile(url("/files/pkg.bin"), dir.file("sub/dir"), "pkg.bin", answer, false));
    EXPECT_EQ(answer.httpCode, 304);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_FALSE(downloader->DownloadFile(url("/files/pkg.bin"), dir.path(), "fresh.bin", answer, false));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.file("fresh.bin"))));

    // A redirected download arrives; a successful one replaces the target,
    // which is private again whatever the old file's mode was.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    EXPECT_TRUE(downloader->DownloadFile(url("/redirect/2/files/pkg.bin"), dir.file("sub/dir"), "pkg.bin"));
    EXPECT_TRUE(QByteArray::fromStdString(readFile(target)) == data);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Names that leave the folder are refused before anything is sent.
    const int since = server.lastRequestId();
    EXPECT_FALSE(downloader->DownloadFile(url("/files/pkg.bin"), dir.path(), "../pkg.bin"));
    EXPECT_EQ(server.lastRequestId(), since);
    // Nothing but the target is left in its folder.
    EXPECT_EQ(QDir(QString::fromStdString(dir.file("sub/dir"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{"pkg.bin"});
}

TEST_F(DownloaderIntegration, WorksFromAnotherThreadWhileTheMainThreadRuns)
{
    std::string response;
    auto result = std::async(std::launch::async, [&] { return downloader->Get("T", "agent/server-info", response); });
    ASSERT_TRUE(spinUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          8000));
    EXPECT_TRUE(result.get());
    EXPECT_NE(response.find("\"connect\""), std::string::npos);
}

TEST_F(DownloaderIntegration, RefusedWhenTheWorkerStops)
{
    manager->stopAll();
    std::string response;
    EXPECT_FALSE(downloader->Get("T", "agent/server-info", response));
    bool success = true;
    EXPECT_EQ(downloader->RequestWithResponse("agent/server-info", "", response, success), 0);
    EXPECT_FALSE(success);
}

// ---- worker submissions --------------------------------------------------------

class SubmittingWorker : public BaseWorker {
public:
    using BaseWorker::BaseWorker;
};

TEST_F(DownloaderIntegration, ActivityAndJobResultBodiesAreExact)
{
    SubmittingWorker worker("SUBWRK", manager);
    const QString time = PayloadComposer::timeStamp();
    LocalizedMessage localizer;
    localizer.key = "product_installed";
    localizer.addParam("name", "Agent_1 __2 _z3");
    worker.sendActivityStatus("INSTALL_COMPLETED", "Installed _1 ___", localizer, "ANTIVIRUS");

    const QJsonObject job{{"jobUid", "job-1"}, {"createTime", 1700000000000.0}, {"sourceName", "policy"},
                          {"sourceUid", ""}, {"extra", "ignored"}};
    const QJsonObject data{{"message", QJsonObject{{"code", "done"}, {"params", QJsonObject{}}}}};
    worker.sendUnifiedJobCompleted(job, "ANTIVIRUS", "GRAVITYZONE_RETRY_INSTALL_COMPLETED", "SUCCESS", "COMPLETED",
                                   "message _9 and _z1", data);

    const QJsonArray activities = waitForRequests("/ws/agent/submit/activity", 1);
    ASSERT_EQ(activities.size(), 1);
    EXPECT_EQ(activities[0].toObject()["body"].toString(),
              R"({"nodes":[{"nodeId":")" + nodeId + R"(","activities":[{"activityTime":")" + time +
                  R"(","activityType":"ANTIVIRUS","message":"Installed _1 ___","severity":"INFORMATION",)"
                  R"("activityStatus":"INSTALL_COMPLETED","internal":"false","data":{"message":{"code":)"
                  R"("product_installed","params":{"name":"Agent_1 __2 _z3"}}}}]}]})");
    EXPECT_EQ(activities[0].toObject()["status"].toInt(), 200);

    const QJsonArray jobs = waitForRequests("/ws/agent/submit/job", 1);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].toObject()["body"].toString(),
              R"({"nodes":[{"nodeId":")" + nodeId +
                  R"(","jobs":[{"jobUid":"job-1","jobType":"ANTIVIRUS","createTime":1700000000000,)"
                  R"("sourceName":"policy","sourceIdentifier":"","updateTime":)" +
                  QString::number(clock->nowMs()) +
                  R"(,"jobResult":"SUCCESS","jobStatus":"COMPLETED","message":"message _9 and _z1",)"
                  R"("internal":"false","errorMessage":"","activityStatus":"GRAVITYZONE_RETRY_INSTALL_COMPLETED",)"
                  R"("data":{"message":{"code":"done","params":{}}}}]}]})");
    // Kept by the server under its uid.
    const QJsonObject stored = server.control("GET", "/control/node?id=" + nodeId).toObject();
    const QJsonArray storedJobs = stored["jobs"].toArray();
    ASSERT_EQ(storedJobs.size(), 1) << QJsonDocument(stored).toJson().constData();
    EXPECT_EQ(storedJobs[0].toObject()["jobUid"].toString(), "job-1");
}

} // namespace
