#include "qt-svclib/patchmanagement/patch_data.h"

#include "base/host_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvanta::Common::PatchManagement;
using PatchData::SoftwarePatchData;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// A host tree whose os-release names the given distribution; the cached
// identifier is forgotten on entry and on exit.
struct OsRelease {
    explicit OsRelease(const std::string& id)
    {
        dir.write("etc/os-release", "NAME=\"Test\"\nID=" + id + "\nVERSION_ID=\"1\"\n");
        PatchData::resetOsIdentifierForTests();
    }
    ~OsRelease() { PatchData::resetOsIdentifierForTests(); }
    TempDir dir;
    Corvanta::Common::ScopedHostRoot hostRoot{dir.path()};
};

json written(const SoftwarePatchData& patch)
{
    json out;
    PatchData::patchDataToJson(patch, out);
    return out;
}

SoftwarePatchData read(const json& in, SoftwarePatchData patch = {})
{
    PatchData::parsePatchData(patch, in);
    return patch;
}

} // namespace

TEST(PatchData, DefaultRecordGoldenJson)
{
    OsRelease os("debian");
    const json expected = json::parse(R"({
        "identifier": "", "type": "", "status": "", "errorCodes": [], "productIdentifier": "",
        "cve": "", "contentSize": 0, "version": "", "rebootExpectation": "UNKNOWN",
        "reboot": "Not Required", "downloadSize": 0, "cveNumbers": ["None"], "_action_": "insert",
        "libraryName": "UNKNOWN", "products": "", "rebootRequired": false, "notifications": "",
        "is_full_upgrade": false})");
    EXPECT_EQ(written(SoftwarePatchData()), expected) << written(SoftwarePatchData()).dump();
    // libraryPatchId is never written, even when set.
    SoftwarePatchData patch;
    patch.libraryPatchId = "lp-1";
    EXPECT_FALSE(written(patch).contains("libraryPatchId"));
}

TEST(PatchData, FullRecordWritesEveryOptionalKeyAndJoinsLists)
{
    OsRelease os("debian");
    SoftwarePatchData patch("id-1", "prod", "name", "title", "impact", "Critical", "PATCH", {"CVE-1", "CVE-2"}, true,
                            "2024-01-01");
    patch.description = "d";
    patch.releaseDate = "2023-12-31";
    patch.url = "https://u";
    patch.version = "1.2";
    patch.label = "l";
    patch.language = "en";
    patch.products = {"a", "", "b"};
    patch.notifications = {"n1", "n2"};
    patch.cve = {"b", "a"};
    patch.isFullUpgrade = true;
    patch.library = PatchingLibrary::Catalog;
    patch.contentSize = 5'000'000'000;
    patch.addErrorCode({7, "k", "m"});
    const json out = written(patch);
    EXPECT_EQ(out["resultStatus"], "FAILED");
    EXPECT_EQ(out["errorCodes"], json::parse(R"([{"code":"7","key":"k","message":"m"}])"));
    EXPECT_EQ(out["cve"], "a;b");
    EXPECT_EQ(out["products"], "a;;b");
    EXPECT_EQ(out["notifications"], "n1;n2");
    EXPECT_EQ(out["cveNumbers"], json::parse(R"(["CVE-1","CVE-2"])"));
    EXPECT_EQ(out["contentSize"], 5'000'000'000);
    EXPECT_EQ(out["downloadSize"], 5'000'000'000);
    EXPECT_EQ(out["reboot"], "Required");
    EXPECT_EQ(out["rebootRequired"], true);
    EXPECT_EQ(out["libraryName"], "CATALOG");
    EXPECT_EQ(out["is_full_upgrade"], true);
    for (const char* key : {"description", "impact", "title", "url", "name", "severity", "publishDate", "releaseDate",
                            "language", "label"})
        EXPECT_TRUE(out.contains(key)) << key;
    EXPECT_EQ(out.size(), 29u) << out.dump();
}

TEST(PatchData, WriteReadRoundTripsOfListsAndCves)
{
    OsRelease os("debian");
    {
        SoftwarePatchData patch;
        patch.cveNumbers = {"", "CVE-1"};
        const json out = written(patch);
        EXPECT_EQ(out["cveNumbers"], json::array({"None"}));
        EXPECT_EQ(read(out).cveNumbers, std::vector<std::string>{"None"});
    }
    {
        const json out = written(SoftwarePatchData());
        EXPECT_EQ(out["products"], "");
        const SoftwarePatchData back = read(out);
        EXPECT_EQ(back.products, std::vector<std::string>{""});
        EXPECT_EQ(written(back)["products"], "");
    }
    {
        const SoftwarePatchData back = read(json{{"cve", "b;a;b"}});
        EXPECT_EQ(back.cve, (std::set<std::string>{"a", "b"}));
        EXPECT_EQ(written(back)["cve"], "a;b");
    }
}

TEST(PatchData, SplitPatchListKeepsEveryPiece)
{
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a;b", {"a", "b"}}, {"a;;b", {"a", "", "b"}}, {"", {""}}, {";", {"", ""}}, {" a ;b;", {" a ", "b", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatchData::splitPatchList(c.text), c.pieces) << c.text;
}

TEST(PatchData, ChangeRulesOfStatusAndErrors)
{
    SoftwarePatchData patch;
    patch.setStatus("APPROVED");
    EXPECT_TRUE(patch.changed);
    EXPECT_EQ(patch.action, "insert");
    EXPECT_EQ(patch.status, "APPROVED");

    patch.changed = false;
    patch.setStatus("APPROVED");
    EXPECT_FALSE(patch.changed);
    EXPECT_EQ(patch.action, "insert");

    patch.setStatus("REJECTED");
    EXPECT_TRUE(patch.changed);
    EXPECT_EQ(patch.action, "update");
    EXPECT_EQ(patch.status, "REJECTED");

    // Setting an empty text on an empty field is no change.
    SoftwarePatchData fresh;
    fresh.setResultStatus("");
    EXPECT_FALSE(fresh.changed);

    // Errors on a record already FAILED only append.
    SoftwarePatchData failed;
    failed.resultStatus = "FAILED";
    failed.addErrorCode({1, "", "a"});
    EXPECT_EQ(failed.action, "insert");
    EXPECT_FALSE(failed.changed);
    EXPECT_EQ(failed.errorCodes, (std::vector<PatchErrorCode>{{1, "", "a"}}));
    // A first error on a fresh record: FAILED, changed, still an insert.
    fresh.addErrorCode({2, "", "b"});
    EXPECT_EQ(fresh.resultStatus, "FAILED");
    EXPECT_TRUE(fresh.changed);
    EXPECT_EQ(fresh.action, "insert");
    // Replacing a non-empty result status makes an update.
    fresh.setResultStatus("SUCCEEDED");
    EXPECT_EQ(fresh.action, "update");
}

TEST(PatchData, UpdateFromMergesStatusDatesAndErrors)
{
    SoftwarePatchData older;
    older.status = "APPROVED";
    older.publishDate = "2024-01-01";
    older.errorCodes = {{1, "", "a"}, {2, "", "b"}};
    older.title = "kept";

    SoftwarePatchData newer = older;
    newer.errorCodes = {{2, "", "b"}, {1, "", "a"}};
    newer.publishDate = "2025-01-01";
    newer.title = "not merged";
    older.updateFrom(newer);
    EXPECT_TRUE(older.changed); // another order is another list
    EXPECT_EQ(older.action, "update");
    EXPECT_EQ(older.errorCodes, newer.errorCodes);
    EXPECT_EQ(older.publishDate, "2024-01-01");
    EXPECT_EQ(older.title, "kept");

    // Same state: nothing changes.
    SoftwarePatchData same = older;
    same.changed = false;
    same.updateFrom(older);
    EXPECT_FALSE(same.changed);

    // An empty error list that receives errors, and a first publish date:
    // changed, but still an insert.
    SoftwarePatchData fresh;
    SoftwarePatchData report;
    report.errorCodes = {{5, "", "x"}};
    report.publishDate = "2024-02-02";
    fresh.updateFrom(report);
    EXPECT_TRUE(fresh.changed);
    EXPECT_EQ(fresh.action, "insert");
    EXPECT_EQ(fresh.publishDate, "2024-02-02");
    EXPECT_EQ(fresh.errorCodes, report.errorCodes);
}

TEST(PatchData, ReadingSizesAndLibraries)
{
    const struct {
        const char* json;
        std::int64_t start;
        std::int64_t expected;
    } sizes[] = {
        {R"({"contentSize":0,"downloadSize":500})", 0, 0},
        {R"({"contentSize":100,"downloadSize":500})", 0, 500},
        {R"({"downloadSize":500})", 0, 0},
        {R"({"downloadSize":500})", 7, 500},
        {R"({"contentSize":12.9})", 0, 12},
        {R"({"contentSize":true})", 0, 1},
        {R"({"contentSize":null,"downloadSize":null})", 9, 9},
        {R"({"contentSize":6000000000})", 0, 6000000000},
    };
    for (const auto& c : sizes) {
        SoftwarePatchData start;
        start.contentSize = c.start;
        EXPECT_EQ(read(json::parse(c.json), start).contentSize, c.expected) << c.json;
    }

    SoftwarePatchData patch;
    patch.title = "My patch";
    patch.library = PatchingLibrary::Rozara;
    EXPECT_EQ(read(json{{"libraryName", "WINGET"}}, patch).library, PatchingLibrary::Winget);
    for (const char* text : {"winget", "UNKNOWN", "SHAVLIK"}) {
        LogCapture log;
        EXPECT_EQ(read(json{{"libraryName", text}}, patch).library, PatchingLibrary::Rozara) << text;
        EXPECT_THAT(log.text(),
                    HasSubstr(std::string("Invalid library name ") + text + " in patch from product: 'My patch'"));
    }
}

TEST(PatchData, ReadingTextsNullsAndRebootFlag)
{
    SoftwarePatchData patch;
    patch.status = "APPROVED";
    patch.rebootRequired = true;
    const SoftwarePatchData back = read(json::parse(R"({"status":null,"identifier":"i","cveNumbers":["None"],
        "is_full_upgrade":true,"libraryPatchId":"lp","notifications":"a;b","products":5,"cve":7})"),
                                        patch);
    EXPECT_EQ(back.status, "APPROVED");
    EXPECT_EQ(back.identifier, "i");
    EXPECT_EQ(back.cveNumbers, std::vector<std::string>{"None"});
    EXPECT_TRUE(back.isFullUpgrade);
    EXPECT_EQ(back.libraryPatchId, "lp");
    EXPECT_EQ(back.notifications, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(back.products.empty()); // a non-text is ignored
    // No "reboot" means no reboot; "rebootRequired" is never read.
    EXPECT_FALSE(back.rebootRequired);
    EXPECT_TRUE(read(json{{"reboot", "Required"}, {"rebootRequired", false}}).rebootRequired);
    EXPECT_FALSE(read(json{{"reboot", "required"}}).rebootRequired);
    // Change state is not touched by reading.
    EXPECT_FALSE(back.changed);
    EXPECT_EQ(read(json{{"_action_", "update"}}).action, "insert");
}

TEST(PatchData, WrongTypesThrowWithoutRollback)
{
    const struct {
        const char* json;
    } cases[] = {
        {R"({"identifier":"kept","status":5})"},
        {R"({"identifier":"kept","errorCodes":{"code":"1"}})"},
        {R"({"identifier":"kept","contentSize":"12"})"},
        {R"({"identifier":"kept","cveNumbers":"CVE-1"})"},
        {R"({"identifier":"kept","is_full_upgrade":"true"})"},
        {R"({"identifier":"kept","libraryName":3})"},
        {R"({"identifier":"kept","reboot":null})"},
        {R"({"identifier":"kept","reboot":true})"},
    };
    for (const auto& c : cases) {
        SoftwarePatchData patch;
        EXPECT_THROW(PatchData::parsePatchData(patch, json::parse(c.json)), json::type_error) << c.json;
        EXPECT_EQ(patch.identifier, "kept") << c.json;
    }
    // A non-object skips every keyed step and fails at "reboot".
    for (const json& value : {json::array({1}), json("x"), json()}) {
        SoftwarePatchData patch;
        patch.status = "S";
        EXPECT_THROW(PatchData::parsePatchData(patch, value), json::type_error) << value.dump();
        EXPECT_EQ(patch.status, "S");
    }
    // from_json is the same reader.
    EXPECT_THROW(json::array().get<SoftwarePatchData>(), json::type_error);
    EXPECT_EQ(json::parse(R"({"identifier":"x"})").get<SoftwarePatchData>().identifier, "x");
}

TEST(PatchData, RebootExpectationFollowsTheReleaseIdentifier)
{
    const struct {
        const char* id;
        const char* required;
        const char* notRequired;
    } cases[] = {
        {"opensuse-leap", "ALWAYS", "NEVER"},
        {"\"SLES\"", "ALWAYS", "NEVER"},
        {"ubuntu", "UNKNOWN", "UNKNOWN"},
        {"debian", "UNKNOWN", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        OsRelease os(c.id);
        SoftwarePatchData patch;
        patch.rebootRequired = true;
        EXPECT_EQ(written(patch)["rebootExpectation"], c.required) << c.id;
        patch.rebootRequired = false;
        EXPECT_EQ(written(patch)["rebootExpectation"], c.notRequired) << c.id;
    }
}

TEST(PatchData, ReleaseIdentifierIsReadOnceUntilReset)
{
    SoftwarePatchData patch;
    patch.rebootRequired = true;
    OsRelease suse("opensuse-leap");
    EXPECT_EQ(written(patch)["rebootExpectation"], "ALWAYS");
    {
        // Another machine tree without a reset: the first answer stays.
        TempDir other;
        other.write("etc/os-release", "ID=ubuntu\n");
        Corvanta::Common::ScopedHostRoot root(other.path());
        EXPECT_EQ(written(patch)["rebootExpectation"], "ALWAYS");
        PatchData::resetOsIdentifierForTests();
        EXPECT_EQ(written(patch)["rebootExpectation"], "UNKNOWN");
    }
}
