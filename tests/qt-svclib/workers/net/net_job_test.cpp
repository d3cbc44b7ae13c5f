// The job record's dump: what reaches the log of a request and its answer.

#include "qt-svclib/workers/net/net_job.h"

#include "base/clock.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QNetworkReply>

namespace {

using Corvanta::Common::Clock;
using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;

// A finished reply with a URL and a content type, as the worker leaves it.
class FakeReply : public QNetworkReply {
public:
    FakeReply(const QString& url, const QByteArray& contentType)
    {
        setRequest(QNetworkRequest(QUrl(url)));
        setUrl(QUrl(url));
        if (!contentType.isEmpty())
            setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        setOpenMode(QIODevice::ReadOnly);
        setFinished(true);
    }
    void abort() override {}

protected:
    qint64 readData(char*, qint64) override { return -1; }
};

class VerboseScope {
public:
    VerboseScope() : was_(AgentLogger::isVerbose()) { AgentLogger::instance().setVerbose(true); }
    ~VerboseScope() { AgentLogger::instance().setVerbose(was_); }

private:
    bool was_;
};

NetJobPtr makeJob(const QByteArray& payload, bool secured, const QByteArray& response = QByteArray(),
                  const QByteArray& contentType = QByteArray(), const QString& url = "https://h:1/ws/agent/x")
{
    auto job = std::make_shared<NetJob>(7, POST, nullptr, payload, QDateTime(), secured);
    job->context = "CTX";
    job->response = response;
    job->reply = std::shared_ptr<QNetworkReply>(new FakeReply(url, contentType));
    return job;
}

struct RequestCase {
    const char* name;
    QByteArray payload;
    bool secured;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(NetJobDump, RequestLineMasksSecretsAndHidesSecuredPayloads)
{
    const std::string mask = "***********";
    const std::vector<RequestCase> cases = {
        {"password member", R"({"user":"ann","password":"hunter2"})", false, {"\"user\":\"ann\"", mask}, {"hunter2"}},
        {"nested session key, any case", R"({"a":{"SessionKey":"sk-123"},"n":1})", false, {"\"n\":1", mask},
         {"sk-123"}},
        {"node uid", R"({"nodeUid":"0f1e2d3c"})", false, {mask}, {"0f1e2d3c"}},
        {"not JSON: masked whole", "password=hunter2&x=1", false, {"Data : " + mask}, {"hunter2", "x=1"}},
        {"masked word in any case", R"({"note":"RoZaRa inside"})", false, {"Data : secured"}, {"inside"}},
        {"secured request", R"({"allow":true})", true, {"Data : secured"}, {"allow"}},
        {"empty payload", "", false, {"Data : secured"}, {}},
        {"longer than a log line: its size only",
         R"({"password":"hunter2","picture":")" + QByteArray(600000, 'A') + R"("})", false,
         {"Data : 600035 bytes, longer than a log line"}, {"hunter2", "AAAA"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::LogCapture log;
        makeJob(c.payload, c.secured)->dump();
        const std::string text = log.text();
        EXPECT_NE(text.find("CTX"), std::string::npos) << text;
        EXPECT_NE(text.find("==> Payload #7 Info[] Method[POST] Status[UndefinedStatus] Url[https://h:1/ws/agent/x]"),
                  std::string::npos)
            << text;
        for (const auto& p : c.present)
            EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const auto& a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
    }
}

struct ResponseCase {
    const char* name;
    QByteArray contentType;
    QByteArray response;
    bool lineExpected;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(NetJobDump, ResponseLineOnlyForReadableAnswersWithoutSecrets)
{
    VerboseScope verbose;
    const std::string mask = "***********";
    const std::vector<ResponseCase> cases = {
        {"json answer, token masked", "application/json", R"({"ok":1,"token":"t-999"})", true, {"\"ok\":1", mask},
         {"t-999"}},
        {"answer naming a password: no line", "application/json", R"({"password":"x"})", false, {}, {}},
        {"masked word: no line", "application/json", R"({"a":"ROZARA"})", false, {}, {}},
        {"octet stream: no line", "application/octet-stream", "binary", false, {}, {}},
        {"plain text is not JSON: masked whole", "text/plain", "hello there", true, {mask}, {"hello there"}},
        {"secure script variables", "application/json",
         R"({"scriptVariables":[{"type":"SECURE","value":"v-1"}]})", true, {"Data : secured"}, {"v-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::LogCapture log;
        auto job = makeJob(R"({"q":1})", false, c.response, c.contentType);
        job->dump();
        const std::string text = log.text();
        EXPECT_EQ(text.find("<== Rsp Payload #7") != std::string::npos, c.lineExpected) << text;
        for (const auto& p : c.present)
            EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const auto& a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
    }
}

TEST(NetJobDump, SecureScriptAnswerKeepsTheJobSecured)
{
    VerboseScope verbose;
    auto job = makeJob(R"({"q":1})", false, R"({"scriptVariables":"SECURE"})", "application/json");
    job->dump();
    EXPECT_TRUE(job->securedPayload);
    // From now on the request itself is hidden as well.
    Corvanta::Test::LogCapture log;
    job->dump();
    EXPECT_TRUE(log.contains("Data : secured"));
    EXPECT_FALSE(log.contains("\"q\":1"));
}

TEST(NetJobDump, RequestLineAtInfoWithoutVerboseLoggingResponseOnlyWithIt)
{
    ASSERT_FALSE(AgentLogger::isVerbose());
    const QByteArray document = R"({"nodes":[{"datasets":[{"dataspecName":"os"}]}]})";
    struct Case {
        const char* name;
        bool success;
        int httpCode;
        const char* url;
    } cases[] = {
        {"went through", true, 200, "https://h:1/ws/agent/submit/data"},
        {"refused", false, 404, "https://h:1/ws/agent/config/requestLine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::LogCapture log;
        // The same request dumped twice (a retry each cycle): a line each time.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto job = makeJob(document, false, R"({"resultCode":"SUCCESS"})", "application/json", c.url);
            job->success = c.success;
            job->httpCode = c.httpCode;
            job->dump();
        }
        const std::string text = log.text();
        const std::string line = std::string("Url[") + c.url + "]";
        ASSERT_NE(text.find(line), std::string::npos) << text;
        EXPECT_NE(text.find(line), text.rfind(line)) << text;
        EXPECT_EQ(Corvanta::Test::severityOf(text, line), 'I') << text;
        EXPECT_NE(text.find("Data : {\"nodes\""), std::string::npos) << text;
        EXPECT_EQ(text.find("<== Rsp Payload"), std::string::npos) << "the response is a debug line\n" << text;
    }
    VerboseScope verbose;
    Corvanta::Test::LogCapture log;
    makeJob(document, false, R"({"resultCode":"SUCCESS"})", "application/json")->dump();
    EXPECT_EQ(Corvanta::Test::severityOf(log.text(), "<== Rsp Payload #7"), 'D') << log.text();
}

TEST(NetJobDump, SummaryMasksGuidsOfVersionRequestsAndNamesAMissingReply)
{
    auto job = makeJob("", false, "{\"resultCode\":\"SUCCESS\"}", "application/json",
                       "https://h:1/ws/agent/version/LINUX/0123abcd-1111-2222-3333-444455556666/42");
    job->success = true;
    const QString summary = job->summary();
    EXPECT_TRUE(summary.contains("/ws/agent/version/LINUX/0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx/42")) << summary.toStdString();
    EXPECT_TRUE(summary.contains("Info[OK]"));
    EXPECT_TRUE(summary.contains("Rsp-Type[application/json] Rsp-Contains-Server-Success[1]")) << summary.toStdString();

    NetJob bare(3, GETFILE, nullptr, QByteArray(), QDateTime(), false);
    bare.status = Delayed;
    EXPECT_EQ(bare.summary(), "==> Payload #3 Info[] Method[GETFILE] Status[Delayed] Url[jReply is NULL] "
                              "Error[0 - jReply is null] Rsp-Size[0] Rsp-Type[] Rsp-Contains-Server-Success[0]");
}

// An address that is itself a secret shows only its origin in the summary.
TEST(NetJobDump, SummaryShowsOnlyTheOriginOfASecuredAddress)
{
    auto job = makeJob("", true, QByteArray(), "application/octet-stream",
                       "https://vendor.example.test:8443/pkg/tok-77aa/kit.tar?t=tok-99bb");
    EXPECT_TRUE(job->summary().contains("Url[https://vendor.example.test:8443/pkg/tok-77aa/kit.tar?t=tok-99bb]"))
        << "not marked: the address is the server's own";
    job->securedAddress = true;
    const QString summary = job->summary();
    EXPECT_TRUE(summary.contains("Url[https://vendor.example.test:8443/(secured)]")) << summary.toStdString();
    EXPECT_FALSE(summary.contains("tok-")) << summary.toStdString();
    EXPECT_EQ(NetJob::shownUrl(QUrl("https://v.example.test/a?b=c"), true), "https://v.example.test/(secured)");
}

TEST(NetJobRecord, InvalidExpiryMeansTwoMinutesFromNow)
{
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    NetJob job(1, GET, nullptr, QByteArray(), QDateTime(), false);
    EXPECT_EQ(job.expiry.toMSecsSinceEpoch(), clock->nowMs() + 120000);
    EXPECT_EQ(job.httpCode, -1);
    EXPECT_EQ(job.retries, 2);

    const QDateTime given = QDateTime::fromMSecsSinceEpoch(5000);
    EXPECT_EQ(NetJob(2, GET, nullptr, QByteArray(), given, false).expiry, given);
}

} // namespace
