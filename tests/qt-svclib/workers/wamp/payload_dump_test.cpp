// Payload dumps: file names, the document, masking and file permissions.

#include "fake_invocation.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "qt-svclib/workers/wamp/wamp_payload_dump.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <regex>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace {

namespace Dump = Corvanta::WAMP::PayloadDump;
using Corvanta::Test::makeInvocation;
using Corvanta::Test::WireRecorder;
using nlohmann::json;

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

class PayloadDumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dump::setFolder(dir.path());
        Dump::setEnabled(true);
    }
    void TearDown() override
    {
        Dump::setEnabled(false);
        Dump::setFolder("");
    }
    Corvanta::WAMP::Invocation call(const json& details, const json& args, const json& kwargs)
    {
        return Corvanta::WAMP::Invocation(makeInvocation(details, args, kwargs, wire));
    }
    std::string payloads() const { return dir.path() + "/payloads"; }

    Corvanta::Test::TempDir dir;
    std::shared_ptr<WireRecorder> wire = std::make_shared<WireRecorder>();
};

TEST_F(PayloadDumpTest, WritesOnePrivateSortedDocumentPerCall)
{
    auto invocation = call({{"procedure", "node.1.ping"}, {"caller_authrole", "backend"}, {"receive_progress", false}},
                           nullptr, {{"path", "/tmp"}, {"sessionKey", "abc123secret"}});
    Dump::write(invocation, ".ping", "");

    const auto names = listDir(payloads());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{8}T\d{2}\.\d{2}\.\d{2}\.\d{3}\.WAMP\._ping\.json)")))
        << names[0];
    struct stat st;
    ASSERT_EQ(::stat((payloads() + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(payloads().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    const std::string text = Corvanta::Test::readFile(payloads() + "/" + names[0]);
    EXPECT_EQ(text.find("abc123secret"), std::string::npos) << text;
    EXPECT_NE(text.find("\n        \"argumentsCount\": 0"), std::string::npos) << text; // four spaces a level
    const json doc = json::parse(text);
    EXPECT_FALSE(doc.contains("errorMessage"));
    const json& inv = doc["invocation"];
    EXPECT_EQ(inv["prefix"], ".ping");
    EXPECT_EQ(inv["argumentsCount"], 0);
    EXPECT_FALSE(inv.contains("arguments"));
    EXPECT_EQ(inv["kwArgumentsCount"], 2);
    EXPECT_EQ(inv["progressResultsExpected"], false);
    EXPECT_EQ(inv["sendable"], true);
    EXPECT_TRUE(inv["kwArguments"].is_array());
    EXPECT_NE(std::find(inv["kwArguments"].begin(), inv["kwArguments"].end(), json({{"key", "path"}, {"value", "/tmp"}})),
              inv["kwArguments"].end())
        << inv.dump();
    EXPECT_NE(std::find(inv["details"].begin(), inv["details"].end(),
                        json({{"key", "caller_authrole"}, {"value", "backend"}})),
              inv["details"].end())
        << inv.dump();
}

TEST_F(PayloadDumpTest, NamesAndArgumentsFollowTheKey)
{
    auto fetch = call({{"procedure", "node.1.fetch"}}, {"ALL_CONFIG", "TRAYICON_CONFIG"}, nullptr);
    Dump::write(fetch, ".fetch:ALL_CONFIG", "");
    auto rejected = call({{"procedure", "other.2.ping"}}, {"x"}, nullptr);
    Dump::write(rejected, ".2.ping", "Silent Disregard: test");

    std::string fetchFile, errorFile;
    for (const auto& n : listDir(payloads())) {
        if (n.find("WAMP._fetch_ALL_CONFIG.json") != std::string::npos)
            fetchFile = n;
        if (n.find(".ERR.WAMP._2_ping.json") != std::string::npos)
            errorFile = n;
    }
    ASSERT_FALSE(fetchFile.empty());
    ASSERT_FALSE(errorFile.empty());
    const json f = json::parse(Corvanta::Test::readFile(payloads() + "/" + fetchFile));
    EXPECT_EQ(f["invocation"]["arguments"], json({"ALL_CONFIG", "TRAYICON_CONFIG"}));
    const json e = json::parse(Corvanta::Test::readFile(payloads() + "/" + errorFile));
    EXPECT_EQ(e["errorMessage"], "Silent Disregard: test");
    EXPECT_EQ(e["invocation"]["argumentsCount"], 1);
    EXPECT_FALSE(e["invocation"].contains("arguments")); // only fetch keys list them
}

TEST_F(PayloadDumpTest, AFailedDumpLeavesTheFailureFile)
{
    Corvanta::Test::LogCapture log;
    auto bad = call({{"procedure", "node.1.fetch"}}, {42}, nullptr);
    Dump::write(bad, ".fetch:", "");
    const auto names = listDir(payloads());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find("WAMP.FILE_FAILURE.txt"), std::string::npos);
    EXPECT_EQ(Corvanta::Test::readFile(payloads() + "/" + names[0]), "Failed to captured wamp file for: .fetch: -> ");
    EXPECT_TRUE(log.contains("Failed to capture payload dump"));
}

TEST_F(PayloadDumpTest, KeysThatAreNotUtf8AreDumpedWithReplacements)
{
    // A caller may name a keyword argument with bytes that are no UTF-8; the
    // call is dumped all the same (the value under a key that cannot be
    // read back is masked).
    auto invocation = call({{"procedure", "node.1.ping"}}, nullptr, {{"\xff\xfe" "key", "v"}, {"path", "/tmp"}});
    Dump::write(invocation, ".ping", "");
    const auto names = listDir(payloads());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].find("FILE_FAILURE"), std::string::npos) << names[0];
    const json doc = json::parse(Corvanta::Test::readFile(payloads() + "/" + names[0]));
    const json& kw = doc["invocation"]["kwArguments"];
    EXPECT_NE(std::find(kw.begin(), kw.end(), json({{"key", "\xef\xbf\xbd\xef\xbf\xbd" "key"}, {"value", CommonUtils::kMaskedValue}})), kw.end())
        << kw.dump();
}

TEST_F(PayloadDumpTest, NothingIsWrittenWhileOff)
{
    Corvanta::Test::LogCapture log;
    Dump::setEnabled(false);
    EXPECT_TRUE(log.contains("Payload dumps were enabled and turned off."));
    Dump::write(call({{"procedure", "node.1.ping"}}, nullptr, nullptr), ".ping", "");
    EXPECT_TRUE(listDir(payloads()).empty());
}

TEST(PayloadDumpText, ValuesAreTheirEncodingWithoutHighBytes)
{
    msgpack::zone zone;
    EXPECT_EQ(Dump::valueText(msgpack::object(std::string("backend"), zone)), "backend");
    EXPECT_EQ(Dump::valueText(msgpack::object(65, zone)), "A");
    EXPECT_EQ(Dump::valueText(msgpack::object(true, zone)), "");
    EXPECT_EQ(Dump::valueText(msgpack::object(msgpack::type::nil_t(), zone)), "");
    EXPECT_EQ(Dump::fileName(".fetch:ALL_CONFIG", false), "WAMP._fetch_ALL_CONFIG.json");
    EXPECT_EQ(Dump::fileName(".rmm.os.x", true), "ERR.WAMP._rmm_os_x.json");
}

} // namespace

namespace {

// Dumps an earlier run left: `count` files of `size` bytes each (sparse: no
// room taken), dated a minute ago and older, oldest first.
std::vector<std::string> earlierDumps(const std::string& folder, int count, off_t size)
{
    Corvanta::Test::makeDirs(folder);
    std::vector<std::string> names;
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < count; ++i) {
        const std::string name = fmt::format("20260101T00.00.{:02}.{:03}.WAMP._ping.json", i / 1000, i % 1000);
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        const struct timespec times[2] = {{now - 60 - count + i, 0}, {now - 60 - count + i, 0}};
        EXPECT_EQ(::futimens(fd, times), 0);
        ::close(fd);
        names.push_back(name);
    }
    return names;
}

} // namespace

// Every call the server makes writes a dump: the folder keeps the newest,
// within 64 MiB and 1000 files together, however many calls came.
TEST_F(PayloadDumpTest, TheFolderKeepsTheNewestDumpsWithinItsBytesAndCount)
{
    struct Row {
        const char* name;
        int count;
        off_t size;
        std::size_t kept; // of the earlier ones, the newest
    };
    const Row rows[] = {
        {"by bytes: 10 of 8 MiB", 10, 8 * 1024 * 1024, 7},
        {"by count: 1000 small", 1000, 10, 999},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Corvanta::Test::TempDir logs;
        Dump::setFolder(logs.path());
        const std::string folder = logs.path() + "/payloads";
        const auto earlier = earlierDumps(folder, row.count, row.size);
        Dump::write(call({{"procedure", "node.1.ping"}}, nullptr, nullptr), ".ping", "");
        const auto names = listDir(folder);
        EXPECT_EQ(names.size(), row.kept + 1);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < earlier.size(); ++i) {
            const bool there = std::find(names.begin(), names.end(), earlier[i]) != names.end();
            kept += there;
            // The oldest go first.
            EXPECT_EQ(there, i >= earlier.size() - row.kept) << earlier[i];
        }
        EXPECT_EQ(kept, row.kept);
    }
    Dump::setFolder(dir.path());
}
