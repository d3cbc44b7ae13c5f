// The patch log record file, the scan delta and the patch status data set.

#include "qt-svclib/patchmanagement/pm_patch_log.h"

#include "agent-common/private_files.h"
#include "base/host_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

using namespace Corvanta::Common::PatchManagement;
using PatchData::SoftwarePatchData;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr std::int64_t Now = 1767225600; // 2026-01-01T00:00:00Z

// Patch records write an OS-dependent expectation; a fixed host tree keeps it.
struct DebianHost {
    DebianHost()
    {
        dir.write("etc/os-release", "ID=debian\n");
        PatchData::resetOsIdentifierForTests();
    }
    ~DebianHost() { PatchData::resetOsIdentifierForTests(); }
    TempDir dir;
    Corvanta::Common::ScopedHostRoot hostRoot{dir.path()};
};

SoftwarePatchData patch(const std::string& id, const std::string& title, const std::string& status = "MANUAL")
{
    SoftwarePatchData p;
    p.identifier = id;
    p.title = title;
    p.status = status;
    return p;
}

class PatchLogTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file("patch/data/records.json"); }
    DebianHost host;
    TempDir dir;
    void SetUp() override { Corvanta::Test::makeDirs(dir.file("patch/data")); }
};

} // namespace

TEST_F(PatchLogTest, ReadingTable)
{
    const struct {
        const char* name;
        const char* content; // nullptr: no file
        std::vector<std::string> ids;
        const char* line;
    } cases[] = {
        {"missing file", nullptr, {}, "Patch log record didn't exist."},
        {"empty file", "", {}, nullptr},
        {"null data", R"({"data":null,"monTime":1})", {}, nullptr},
        {"empty object", "{}", {}, nullptr},
        {"invalid json", "{\"data\": [", {}, "Failed to read/parse patch log records from disk: "},
        {"wrong field type", R"({"data":[{"identifier":"a","title":7}]})", {}, "Failed to read/parse"},
        {"duplicates: later wins", R"({"data":[{"identifier":"a","title":"first"},{"identifier":"a","title":"second"},
            {"identifier":"b","title":"b"}],"monTime":1})",
         {"a:second", "b:b"}, "Parsing patch log records"},
        {"data as object", R"({"data":{"x":{"identifier":"c","title":"t"}}})", {"c:t"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path());
        if (c.content)
            Corvanta::Test::writeFile(path(), c.content);
        LogCapture log;
        const PatchMap read = readPatchLogRecords(path());
        std::vector<std::string> ids;
        for (const auto& [id, p] : read)
            ids.push_back(id + ":" + p.title);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
        if (c.line)
            EXPECT_THAT(log.text(), HasSubstr(c.line));
        if (c.line && std::string(c.line).rfind("Failed", 0) == 0)
            EXPECT_THAT(log.text(), HasSubstr(path()));
        // A missing file is left behind empty; reading it again says nothing.
        EXPECT_TRUE(std::filesystem::exists(path()));
        if (!c.content) {
            EXPECT_EQ(Corvanta::Test::readFile(path()), "");
            LogCapture again;
            EXPECT_TRUE(readPatchLogRecords(path()).empty());
            EXPECT_THAT(again.text(), Not(HasSubstr("didn't exist")));
        }
    }
}

TEST_F(PatchLogTest, WritingRoundTripAndAtomicity)
{
    writePatchLogRecords({}, path());
    const json empty = json::parse(Corvanta::Test::readFile(path()));
    EXPECT_TRUE(empty.at("data").is_null());
    EXPECT_TRUE(empty.at("monTime").is_number_integer());
    EXPECT_EQ(Corvanta::Test::readFile(path()).find(' '), std::string::npos);

    PatchMap map{{"a", patch("a", "Alpha", "APPROVED")}, {"b", patch("b", "Beta")}};
    map["a"].changed = true;
    writePatchLogRecords(map, path());
    const PatchMap back = readPatchLogRecords(path());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.at("a").status, "APPROVED");
    EXPECT_FALSE(back.at("a").changed); // not part of the JSON
    const std::string before = Corvanta::Test::readFile(path());

    // A rename that fails leaves the previous file and no temporary one.
    Corvanta::Common::detail::setAtomicRenameFunction([](const char*, const char*) {
        errno = EIO;
        return -1;
    });
    LogCapture log;
    writePatchLogRecords({{"c", patch("c", "Gamma")}}, path());
    Corvanta::Common::detail::setAtomicRenameFunction(nullptr);
    EXPECT_EQ(Corvanta::Test::readFile(path()), before);
    EXPECT_THAT(log.text(), HasSubstr("Failed to write patch log records to disk."));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("patch/data")),
                            std::filesystem::directory_iterator()),
              1);

    // Text that is not UTF-8 cannot be written: the file stays.
    log.reset();
    writePatchLogRecords({{"d", patch("d", std::string("bad \xC3"))}}, path());
    EXPECT_EQ(Corvanta::Test::readFile(path()), before);
    EXPECT_THAT(log.text(), HasSubstr("Failed to write patch log records to disk."));
}

TEST_F(PatchLogTest, ScanDelta)
{
    // Empty reported map: everything new and changed.
    PatchMap reported;
    LogCapture log;
    applyScanDelta(reported, {{"n1", patch("n1", "New one")}});
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported.at("n1").changed);
    EXPECT_EQ(reported.at("n1").action, "insert");
    EXPECT_THAT(log.text(), HasSubstr("Scan Delta - New patches n1-New one, "));
    EXPECT_THAT(log.text(), HasSubstr("Scan Delta - Deleted patches \n"));

    // A gone patch is kept as "delete", every time it stays absent; a known
    // one takes the scan's status.
    reported.at("n1").changed = false;
    PatchMap scan{{"n2", patch("n2", "Second", "APPROVED")}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        reported.at("n1").changed = false;
        log.reset();
        applyScanDelta(reported, scan);
        EXPECT_EQ(reported.at("n1").action, "delete");
        EXPECT_TRUE(reported.at("n1").changed);
        EXPECT_THAT(log.text(), HasSubstr("Scan Delta - Deleted patches n1-New one, "));
    }
    EXPECT_THAT(log.text(), HasSubstr("Scan Delta - Updated patches n2-Second, "));
    reported.at("n2").changed = false;
    scan.at("n2").status = "REJECTED";
    applyScanDelta(reported, scan);
    EXPECT_EQ(reported.at("n2").status, "REJECTED");
    EXPECT_TRUE(reported.at("n2").changed);

    // Lists are cut at 1000 characters.
    PatchMap many;
    for (int i = 0; i < 60; ++i)
        many["p" + std::to_string(i)] = patch("p" + std::to_string(i), std::string(30, 'x'));
    PatchMap fresh;
    log.reset();
    applyScanDelta(fresh, many);
    const std::string text = log.text();
    const auto start = text.find("Scan Delta - New patches ") + std::string("Scan Delta - New patches ").size();
    EXPECT_EQ(text.find('\n', start) - start, 1000u);
}

TEST_F(PatchLogTest, StatusDataSet)
{
    PatchMap map{{"a", patch("a", "A", "APPROVED")},
                 {"b", patch("b", "B", "REJECTED")},
                 {"c", patch("c", "C", "MANUAL")},
                 {"d", patch("d", "D", "INSTALLED")}};
    PatchStatusCounters counters;
    counters.approvedCount = 9;
    json dataspecs = json::array();

    // Nothing changed, scan fine: nothing appended, counters kept.
    EXPECT_FALSE(buildPatchStatusDataspec(map, counters, dataspecs, false, "patchData", false, 0, Now));
    EXPECT_TRUE(dataspecs.empty());
    EXPECT_EQ(counters.approvedCount, 9);

    // Nothing changed, scan failed with 5.
    EXPECT_FALSE(buildPatchStatusDataspec(map, counters, dataspecs, true, "patchData", true, 5, Now));
    ASSERT_EQ(dataspecs.size(), 1u);
    EXPECT_EQ(dataspecs[0], json::parse(R"({"dataspecName": "patchData", "datapoints": [{
        "monTime": "2026-01-01T00:00:00Z", "action": "update", "independentData": {"approvedCount": 1,
        "rejectedCount": 1, "pendingApprovalCount": 1, "scanFailedOn": "2026-01-01T00:00:00Z",
        "scanErrorCodes": ["5"], "pendingReboot": true}}]})"));
    EXPECT_EQ(counters.approvedCount, 1);
    EXPECT_EQ(counters.pendingApprovalCount, 1);

    // First report with changed rows.
    map.at("a").changed = true;
    map.at("d").changed = true;
    dataspecs = json::array();
    EXPECT_TRUE(buildPatchStatusDataspec(map, counters, dataspecs, true, "patchData", false, 0, Now));
    const json& point = dataspecs[0]["datapoints"][0];
    EXPECT_EQ(point["action"], "insert");
    EXPECT_EQ(point["independentData"]["scanSuccessOn"], "2026-01-01T00:00:00Z");
    EXPECT_FALSE(point["independentData"].contains("scanFailedOn"));
    EXPECT_EQ(point["independentData"]["pendingReboot"], false);
    ASSERT_EQ(point["data"].size(), 2u);
    std::vector<std::string> ids{point["data"][0]["identifier"], point["data"][1]["identifier"]};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "d"}));

    // A failed scan turns a first report into an update; another data set
    // name carries the counts only.
    dataspecs = json::array();
    EXPECT_TRUE(buildPatchStatusDataspec(map, counters, dataspecs, true, "patchData", false, 2, Now));
    EXPECT_EQ(dataspecs[0]["datapoints"][0]["action"], "update");
    dataspecs = json::array();
    EXPECT_TRUE(buildPatchStatusDataspec(map, counters, dataspecs, false, "softwarePatchData", true, 3, Now));
    EXPECT_EQ(dataspecs[0]["datapoints"][0]["independentData"],
              json::parse(R"({"approvedCount": 1, "rejectedCount": 1, "pendingApprovalCount": 1})"));
}
