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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::LogCapture log;
        VerboseScope verbose; // payloads reach the log only with verbose logging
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

TEST(NetJobDump, QuietWithoutVerboseLoggingAndEachFailureToldOnce)
{
    ASSERT_FALSE(AgentLogger::isVerbose());
    const QByteArray document = R"({"nodes":[{"datasets":[{"dataspecName":"os"}]}]})";
    Corvanta::Test::LogCapture log;
    auto done = makeJob(document, false, R"({"resultCode":"SUCCESS"})", "application/json",
                        "https://h:1/ws/agent/submit/data");
    done->success = true;
    done->dump();
    EXPECT_EQ(log.text(), "") << "a request that went through leaves no line";

    // A failure: its summary and size at info, never the body; the same
    // failure again (a retry each cycle) only at debug.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto failed = makeJob(document, false, "not found", "text/plain", "https://h:1/ws/agent/config/quietTest");
        failed->httpCode = 404;
        failed->dump();
    }
    const std::string text = log.text();
    const std::string summary = "Url[https://h:1/ws/agent/config/quietTest]";
    ASSERT_NE(text.find(summary), std::string::npos) << text;
    EXPECT_EQ(text.find(summary), text.rfind(summary)) << text;
    EXPECT_EQ(Corvanta::Test::severityOf(text, summary), 'I');
    EXPECT_NE(text.find("Data-Size[" + std::to_string(document.size()) + "]"), std::string::npos) << text;
    EXPECT_EQ(text.find("dataspecName"), std::string::npos) << text;
    // Another status of the same path is told again.
    auto other = makeJob(document, false, "", "text/plain", "https://h:1/ws/agent/config/quietTest");
    other->httpCode = 500;
    other->dump();
    EXPECT_NE(log.text().rfind(summary), text.rfind(summary));
}

TEST(NetJobDump, FirstFailureOfAPathAndStatus)
{
    EXPECT_TRUE(firstFailureOf("/ws/agent/firstFailureTest", 404));
    EXPECT_FALSE(firstFailureOf("/ws/agent/firstFailureTest", 404));
    EXPECT_TRUE(firstFailureOf("/ws/agent/firstFailureTest", 503));
    EXPECT_TRUE(firstFailureOf("/ws/agent/firstFailureTest/2", 404));
    // A time or id in the path makes no other request.
    EXPECT_TRUE(firstFailureOf("/ws/agent/config/antivirus/1797502123", 404));
    EXPECT_FALSE(firstFailureOf("/ws/agent/config/antivirus/1797502244", 404));
    // The memory is bounded: after many other paths, the first is told again.
    for (int i = 0; i < 600; ++i) {
        QString name;
        for (int n = i + 1; n > 0; n /= 26)
            name.append(QChar('a' + n % 26));
        firstFailureOf(QStringLiteral("/ws/agent/many/") + name, 404);
    }
    EXPECT_TRUE(firstFailureOf("/ws/agent/firstFailureTest", 404));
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
