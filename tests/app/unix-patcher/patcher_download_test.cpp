// The updater's download routine against a loopback server: what a try
// sends, which answers count as failed tries, the waits between them on a
// manual clock, and where the bytes may go.

#include "patcher_test_env.h"

#include "app/unix-patcher/patcher.h"

#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "support/connect_proxy.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <unistd.h>

using namespace Corvanta::Patcher;
using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::readFile;
using PatcherTest::LoopbackHttp;

namespace {

class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The version is then the one of the agent file.
        builtInBefore = Settings::builtInVersion();
        Settings::setBuiltInVersion("0.0.0");
        Settings* s = Settings::instance();
        s->set(SettingsType::Server, "DivisionUID", "div-1");
        s->set(SettingsType::Agent, "NodeId", "17");
        s->set(SettingsType::Agent, "Version", "3.4.5");
        ::mkdir(folder.c_str(), 0700);
    }
    void TearDown() override { Settings::setBuiltInVersion(builtInBefore); }

    bool download(const std::string& url) { return curlDownload(QString::fromStdString(url), QString::fromStdString(target)); }

    // Every wait lies between 1 and 19 seconds.
    void expectWaits(std::size_t count)
    {
        const auto sleeps = clock->sleeps();
        ASSERT_EQ(sleeps.size(), count);
        for (const auto& s : sleeps) {
            EXPECT_GE(s, std::chrono::seconds(1));
            EXPECT_LE(s, std::chrono::seconds(19));
        }
    }

    PatcherTest::Installation installation;
    QString builtInBefore;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    QtMessageCapture qt;
    LoopbackHttp server;
    const std::string folder = installation.data + "/tmp";
    const std::string target = folder + "/download";
};

TEST_F(Download, OneGoodAnswerIsStoredAsItCame)
{
    server.answer(200, "{\"version\":\"9.9.9\"}");
    ASSERT_TRUE(download(server.url("/ws/agent/version/LINUX/c/17?k=v")));
    EXPECT_EQ(readFile(target), "{\"version\":\"9.9.9\"}");
    EXPECT_EQ(PatcherTest::modeOf(target), 0600);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /ws/agent/version/LINUX/c/17?k=v HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("\r\nUser-Agent: div-1/17 A3.4.5\r\n"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(Download, ErrorStatusesAreFailedTries)
{
    struct Case {
        int status;
        int okAfter; // failed tries before a 200; 4: never
        bool result;
    } cases[] = {{404, 4, false}, {500, 4, false}, {403, 1, true}, {404, 3, true}};
    for (const Case& c : cases) {
        LoopbackHttp http;
        for (int i = 0; i < c.okAfter; ++i)
            http.answer(c.status, "<html>error page</html>");
        http.answer(200, "package bytes");
        clock = std::make_shared<ManualClock>();
        ScopedClock scoped(clock);
        qt.clear();

        EXPECT_EQ(curlDownload(QString::fromStdString(http.url("/files/p?sig=secret")), QString::fromStdString(target)),
                  c.result)
            << c.status;
        const int tries = std::min(c.okAfter + 1, 4);
        EXPECT_EQ(static_cast<int>(http.requests().size()), tries) << c.status;
        EXPECT_EQ(qt.count("Error on download file by patcher"), std::min(c.okAfter, 4)) << c.status;
        EXPECT_EQ(qt.count("Waiting"), std::min(c.okAfter, 4)) << c.status;
        // CURLE_HTTP_RETURNED_ERROR
        EXPECT_EQ(qt.count(" 22"), std::min(c.okAfter, 4)) << qt.text();
        expectWaits(static_cast<std::size_t>(std::min(c.okAfter, 4)));
        if (c.result) {
            EXPECT_EQ(readFile(target), "package bytes");
        }
        EXPECT_FALSE(qt.contains("sig=secret")) << qt.text();
    }
}

TEST_F(Download, UnreachableServerGetsFourTriesAndFourWaits)
{
    const std::uint16_t port = Corvanta::Test::closedLoopbackPort();
    EXPECT_FALSE(download("http://127.0.0.1:" + std::to_string(port) + "/ws/agent/version"));
    EXPECT_EQ(qt.count("Error on download file by patcher"), 4) << qt.text();
    EXPECT_EQ(qt.count("Waiting"), 4);
    expectWaits(4);
}

TEST_F(Download, SchemesOtherThanHttpAreRefused)
{
    const std::string secret = installation.settings.root().write("secret.txt", "root only");
    EXPECT_FALSE(download("file://" + secret));
    EXPECT_NE(readFile(target), "root only");
    EXPECT_EQ(qt.count("Error on download file by patcher"), 4);
}

TEST_F(Download, UnwritableFolderMeansNoTry)
{
    EXPECT_FALSE(curlDownload(QString::fromStdString(server.url("/x")),
                              QString::fromStdString(installation.data + "/missing/download")));
    EXPECT_TRUE(qt.contains("File or dir is not writable for current user")) << qt.text();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(Download, ALinkInPlaceOfTheFileIsReplacedNotFollowed)
{
    const std::string outside = installation.settings.root().write("outside.txt", "keep me");
    ::symlink(outside.c_str(), target.c_str());
    server.answer(200, "downloaded");
    ASSERT_TRUE(download(server.url("/x")));
    EXPECT_EQ(readFile(outside), "keep me");
    EXPECT_EQ(readFile(target), "downloaded");
    struct stat st;
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// An answer larger than the download's bound (the manifest's is far below a
// package's) is a failed try, and nothing of it stays in the file; one at
// the bound is stored whole.
TEST_F(Download, AnAnswerPastTheBoundFailsAndLeavesNoFile)
{
    const std::string manifest = "{\"version\":\"9.9.9\"}";
    const struct {
        const char* name;
        std::int64_t bound;
        bool stored;
    } cases[] = {{"at the bound", static_cast<std::int64_t>(manifest.size()), true},
                 {"one byte over", static_cast<std::int64_t>(manifest.size()) - 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttp http;
        http.answer(200, manifest);
        EXPECT_EQ(curlDownload(QString::fromStdString(http.url("/ws/agent/version")), QString::fromStdString(target),
                               c.bound),
                  c.stored);
        if (c.stored) {
            EXPECT_EQ(readFile(target), manifest);
        } else {
            EXPECT_NE(::access(target.c_str(), F_OK), 0);
            EXPECT_EQ(static_cast<int>(http.requests().size()), 4);
        }
    }
}

} // namespace
