// The one bound on an HTTP answer, run by each kind of reader (libcurl into
// text, libcurl into a file, a Qt reply) against a loopback server that
// answers with its length announced or in chunks without one: an answer at
// the bound is taken whole, one byte more is refused with nothing of it
// kept, and the refusal names why.

#include "agent-common/server/answer_bound.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

using Corvanta::Common::AnswerBound;
using Corvanta::Common::BoundedReply;
using Corvanta::Common::CurlAnswer;

namespace {

// A loopback server that answers every connection with the same raw bytes
// (head and body) once it read the request head, then closes.
class RawHttp {
public:
    explicit RawHttp(std::string raw) : raw_(std::move(raw))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttp()
    {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/answer"; }

private:
    void serve()
    {
        while (!stop_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string head;
            char c = 0;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1)
                head += c;
            // The reader may refuse and go away at any point.
            for (std::size_t at = 0; at < raw_.size();) {
                const ssize_t sent = ::send(client, raw_.data() + at, raw_.size() - at, MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                at += static_cast<std::size_t>(sent);
            }
            ::close(client);
        }
    }

    std::string raw_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string answer(const std::string& body, bool chunked)
{
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    if (!chunked)
        return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    raw += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 4096) {
        const std::string piece = body.substr(at, 4096);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        raw += size + piece + "\r\n";
    }
    return raw + "0\r\n\r\n";
}

// What a reader made of an answer.
struct Outcome {
    bool failed = false; // the exchange ended in an error
    std::string held;    // what it kept of the body
};

constexpr std::int64_t kLimit = 100000;

Outcome curlIntoText(const std::string& url)
{
    CurlAnswer kept(kLimit);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Corvanta::Common::boundCurlAnswer(curl, kept);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return {result != CURLE_OK, kept.text};
}

Outcome curlIntoFile(const std::string& url)
{
    Corvanta::Test::TempDir dir;
    const std::string path = dir.file("answer");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    CurlAnswer kept(kLimit, file);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Corvanta::Common::boundCurlAnswer(curl, kept);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::fclose(file);
    EXPECT_TRUE(kept.text.empty()); // a file sink holds nothing in memory
    return {result != CURLE_OK, Corvanta::Test::readFile(path)};
}

// The Qt reader runs in a child process: it needs an application object,
// and one made in this program would rename what its other tests read
// through it (the per-user settings file is named after the application).
Outcome qtReply(const std::string& url)
{
    int out[2];
    if (::pipe(out) != 0)
        return {true, "no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        int argc = 1;
        char name[] = "answer_bound_test";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
        QByteArray body;
        BoundedReply bounded(reply, kLimit, &body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        bounded.finish();
        // One letter each: the reply ended in an error, the bound refused
        // the answer; then what was kept of the body.
        const bool failed = !reply->isFinished() || reply->error() != QNetworkReply::NoError;
        const QByteArray report = QByteArray(failed ? "F" : "-") + (bounded.bound().refused() ? "R" : "-") + body;
        for (qint64 at = 0; at < report.size();) {
            const ssize_t n = ::write(out[1], report.constData() + at, static_cast<std::size_t>(report.size() - at));
            if (n <= 0)
                break;
            at += n;
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (report.size() < 2)
        return {true, "no report"};
    // The bound's own account agrees with what the reply saw.
    EXPECT_EQ(report[1] == 'R', report[0] == 'F');
    return {report[0] == 'F', report.substr(2)};
}

TEST(AnswerBound, CountsAnnouncedAndArrivingBytesAgainstItsLimit)
{
    // `held`: the part of the body an earlier transfer wrote, which this
    // answer continues (its announced length is the rest of the body).
    const struct {
        const char* name;
        std::int64_t held;
        std::int64_t announced;
        std::initializer_list<std::int64_t> pieces;
        bool refused;
        const char* reason;
    } cases[] = {
        {"no length, pieces up to the limit", 0, -1, {40, 60}, false, ""},
        {"no length, one byte over", 0, -1, {40, 60, 1}, true, "over 101 bytes received"},
        {"length at the limit", 0, 100, {100}, false, ""},
        {"length at the limit, the body in many pieces", 0, 100, {1, 24, 25, 49, 1}, false, ""},
        {"length one over, refused before any byte", 0, 101, {}, true, "101 bytes announced"},
        {"a piece larger than all that is left", 0, -1, {99, 1000000}, true, "over 1000099 bytes received"},
        {"held part, the rest announced to the limit", 40, 60, {30, 29, 1}, false, ""},
        {"held part, the rest announced one over", 40, 61, {}, true, "61 bytes announced, 40 held before"},
        {"held part, no length, up to the limit", 40, -1, {20, 40}, false, ""},
        {"held part, no length, one byte over", 40, -1, {60, 1}, true, "over 101 bytes received"},
        {"held part at the limit, nothing more", 100, 0, {}, false, ""},
        {"held part at the limit, one byte more", 100, -1, {1}, true, "over 101 bytes received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerBound bound(100, c.held);
        bool taken = bound.announce(c.announced);
        std::int64_t sum = c.held;
        for (const std::int64_t piece : c.pieces) {
            taken = bound.take(piece) && taken;
            sum += piece;
        }
        EXPECT_EQ(bound.refused(), c.refused);
        EXPECT_EQ(taken, !c.refused);
        EXPECT_EQ(bound.reason(), c.reason);
        if (!c.refused)
            EXPECT_EQ(bound.received(), sum);
        // Once refused, nothing more is taken.
        if (c.refused)
            EXPECT_FALSE(bound.take(0));
    }
}

TEST(AnswerBound, EveryReaderTakesAnAnswerAtTheBoundAndRefusesOneByteMore)
{
    const struct {
        const char* name;
        std::function<Outcome(const std::string&)> read;
    } readers[] = {
        {"libcurl into text", curlIntoText},
        {"libcurl into a file", curlIntoFile},
        {"Qt reply", qtReply},
    };
    const struct {
        const char* name;
        std::int64_t size;
        bool chunked;
    } answers[] = {
        {"announced, at the bound", kLimit, false},
        {"announced, one byte over", kLimit + 1, false},
        {"chunked, at the bound", kLimit, true},
        {"chunked, one byte over", kLimit + 1, true},
        {"chunked, far over", 50 * kLimit, true},
    };
    for (const auto& r : readers) {
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(r.name) + ": " + a.name);
            std::string body(static_cast<std::size_t>(a.size), 'x');
            for (std::size_t i = 0; i < body.size(); i += 997)
                body[i] = static_cast<char>('a' + i % 26);
            RawHttp server(answer(body, a.chunked));
            const Outcome outcome = r.read(server.url());
            if (a.size <= kLimit) {
                EXPECT_FALSE(outcome.failed);
                EXPECT_EQ(outcome.held, body);
            } else {
                EXPECT_TRUE(outcome.failed);
                // Never a part of the answer in memory (a file may keep
                // what came before the byte over; its writer removes it).
                if (std::string(r.name) != "libcurl into a file")
                    EXPECT_TRUE(outcome.held.empty()) << outcome.held.size();
                EXPECT_LE(static_cast<std::int64_t>(outcome.held.size()), kLimit);
            }
        }
    }
}

// The kind of a document comes from the path it is asked at, whatever the
// worker appends to it or the address it is given as; a path that only
// begins like a kind's is not of that kind.
TEST(AnswerBound, ADocumentsKindComesFromItsPathWhicheverWayItIsAsked)
{
    using Corvanta::Common::documentKind;
    const struct {
        const char* url;
        const char* kind;
    } cases[] = {
        {"/ws/agent/config/maintenancemode", "maintenance configuration"},
        {"/ws/agent/config/maintenancemode/1700000000000", "maintenance configuration"},
        {"https://rmm.example:8443/ws/agent/config/maintenancemode?x=1", "maintenance configuration"},
        {"/ws/agent/job/condition/0", "condition job list"},
        {"/ws/agent/job/conditions", "job list"},
        {"/ws/agent/job/actionset/1700000000000", "job list"},
        {"https://rmm.example/ws/agent/job/patch_management", "job list"},
        {"/ws/agent/jobs", "answer"},
        {"/ws/agent/config/patchmanagement/0", "configuration"},
        {"/ws/agent/config/conditions/1700000000000", "policy"},
        {"/ws/agent/config/conditionsx", "configuration"},
        {"/ws/agent/configuration", "answer"},
        {"/ws/agent/bootdata", "answer"},
        {"https://rmm.example", "answer"},
        {"", "answer"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(documentKind(c.url).name, c.kind) << c.url;
    // Each kind's bound is below the general one.
    for (const char* url : {"/ws/agent/config/maintenancemode", "/ws/agent/job/condition", "/ws/agent/job/x",
                            "/ws/agent/config/conditions", "/ws/agent/config/x"})
        EXPECT_LT(documentKind(url).maximumBytes, Corvanta::Common::kMaximumAnswerBytes) << url;
    EXPECT_EQ(documentKind("/ws/agent/x").maximumBytes, Corvanta::Common::kMaximumAnswerBytes);
}

} // namespace
