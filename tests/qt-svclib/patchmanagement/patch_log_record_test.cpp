#include "qt-svclib/patchmanagement/patch_data.h"
#include "qt-svclib/patchmanagement/pm_patch_mgmt_log_record.h"
#include "qt-svclib/patchmanagement/pm_software_patch_log_record.h"

#include "support/log_capture.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvanta::Common::PatchManagement;
using PatchData::SoftwarePatchData;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

SoftwarePatchData samplePatch(std::int32_t installResult)
{
    SoftwarePatchData patch("id-1", "prod-1", "pkg", "Package title", "high", "Critical", "PATCH", {}, false, "");
    patch.installResult = installResult;
    patch.contentSize = 4096;
    patch.version = "2.0";
    patch.errorCodes = {{3, "", "boom"}};
    return patch;
}

json toJson(const PMPatchMgmtLogRecord& record)
{
    json out;
    patchLogRecordToJson(record, out);
    return out;
}

} // namespace

// ---- Operating-system install log --------------------------------------------------

TEST(PatchLogRecord, BuiltFromPatchRecords)
{
    const struct {
        std::int32_t installResult;
        const char* status;
        const char* resultStatus;
    } cases[] = {{0, "INSTALLED", "SUCCEEDED"}, {1, "FAILED", "FAILED"}, {2, "INSTALLED", "SUCCEEDED"}};
    for (const auto& c : cases) {
        PMPatchMgmtLogRecord record;
        makePatchLogRecord(record, samplePatch(c.installResult), "2024-05-01T10:00:00Z");
        EXPECT_EQ(record.status, c.status);
        EXPECT_TRUE(record.changed);
        EXPECT_EQ(record.action, "insert");
        EXPECT_EQ(record.cveNumbers, std::vector<std::string>{"None"});
        EXPECT_EQ(record.patchName, "pkg");
        EXPECT_EQ(record.impact, "high");
        EXPECT_EQ(record.downloadSize, 4096);
        EXPECT_EQ(record.installedAt, "2024-05-01T10:00:00Z");
        const json out = toJson(record);
        EXPECT_EQ(out["resultStatus"], c.resultStatus);
        EXPECT_EQ(out["installStatus"], c.status);
        EXPECT_EQ(out["cveNumbers"], json::array({"None"}));
    }
}

TEST(PatchLogRecord, WrittenForm)
{
    PMPatchMgmtLogRecord record;
    makePatchLogRecord(record, samplePatch(0), "2024-05-01T10:00:00Z");
    const json expected = json::parse(R"({
        "associatedKbs": "", "isUninstallable": true, "_action_": "insert", "identifier": "id-1",
        "applicationId": "prod-1", "installStatus": "INSTALLED", "installedAt": "2024-05-01T10:00:00Z",
        "patchName": "pkg", "type": "PATCH", "status": "INSTALLED", "severity": "Critical",
        "title": "Package title", "downloadSize": 4096, "errorCodes": [{"code": "3", "message": "boom"}],
        "resultStatus": "SUCCEEDED", "cveNumbers": ["None"]})");
    EXPECT_EQ(toJson(record), expected) << toJson(record).dump();

    record.productIdentifier.clear();
    record.cveNumbers.clear();
    record.status = "ALREADY_PATCHED";
    const json out = toJson(record);
    EXPECT_EQ(out["applicationId"], "Lumivane");
    EXPECT_EQ(out["resultStatus"], "FAILED");
    EXPECT_FALSE(out.contains("cveNumbers"));
    EXPECT_TRUE(isAlreadyPatchedStatus(record));
    EXPECT_FALSE(isInstalledStatus(record));
}

TEST(PatchLogRecord, ReadingValidity)
{
    const struct {
        const char* json;
        bool valid;
        const char* logLine;
    } cases[] = {
        {R"({"identifier":"","title":"t"})", false, "Empty id"},
        {R"({"identifier":"i","title":""})", true, "Empty package name"},
        {R"({"identifier":"i"})", false, "Invalid record. Check title, patchName, identifier, patchNum {\"identifier\":\"i\"}"},
        {R"({"title":"t"})", false, "Invalid record. Check title, patchName, identifier, patchNum"},
        {R"(["identifier","title"])", false, "Invalid record. Check title, patchName, identifier, patchNum"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        PMPatchMgmtLogRecord record;
        EXPECT_EQ(parsePatchLogRecord(record, json::parse(c.json)), c.valid) << c.json;
        EXPECT_THAT(log.text(), HasSubstr(c.logLine)) << c.json;
    }
}

TEST(PatchLogRecord, ReadingDefaultsAndMembers)
{
    PMPatchMgmtLogRecord record;
    ASSERT_TRUE(parsePatchLogRecord(record, json::parse(R"({"identifier":"i","title":"t"})")));
    EXPECT_EQ(record.action, "update");
    EXPECT_EQ(record.cveNumbers, std::vector<std::string>{"None"});
    EXPECT_EQ(record.downloadSize, 0);
    EXPECT_FALSE(record.changed);

    PMPatchMgmtLogRecord full;
    ASSERT_TRUE(parsePatchLogRecord(full, json::parse(R"({"identifier":"i","title":"t","patchName":"p",
        "product_identifier":"prod","status":"ALREADY_PATCHED","type":"PATCH","installedAt":"2024",
        "severity":"Low","_action_":"insert","impact":"imp","installedCount":2,"failedCount":true,
        "cveNumbers":["CVE-1"],"downloadSize":6000000000,"errorCodes":[{"code":"-1","message":"m"}]})")));
    EXPECT_EQ(full.productIdentifier, "prod");
    EXPECT_EQ(full.status, "ALREADY_PATCHED");
    EXPECT_EQ(full.action, "insert");
    EXPECT_EQ(full.impact, "imp");
    EXPECT_EQ(full.installedCount, 2);
    EXPECT_EQ(full.failedCount, 1);
    EXPECT_EQ(full.cveNumbers, std::vector<std::string>{"CVE-1"});
    EXPECT_EQ(full.downloadSize, 6000000000);
    EXPECT_EQ(full.errorCodes, (std::vector<PatchErrorCode>{{-1, "", "m"}}));
    EXPECT_EQ(full.patchName, "p");
}

TEST(PatchLogRecord, WrongTypesThrow)
{
    for (const char* text : {R"({"identifier":5,"title":"t"})", R"({"identifier":"i","title":"t","patchName":null})",
                             R"({"identifier":"i","title":"t","errorCodes":{}})",
                             R"({"identifier":"i","title":"t","status":null})",
                             R"({"identifier":"i","title":"t","installedCount":"2"})",
                             R"({"identifier":"i","title":"t","cveNumbers":"CVE"})"}) {
        PMPatchMgmtLogRecord record;
        EXPECT_THROW(parsePatchLogRecord(record, json::parse(text)), json::type_error) << text;
    }
}

TEST(PatchLogRecord, ProductSurvivesWriteAndRead)
{
    const struct {
        const char* json;
        const char* product;
    } cases[] = {
        {R"({"identifier":"i","title":"t","applicationId":"prod"})", "prod"},
        {R"({"identifier":"i","title":"t","applicationId":"Lumivane"})", ""},
        {R"({"identifier":"i","title":"t","applicationId":"a","product_identifier":"b"})", "b"},
        {R"({"identifier":"i","title":"t","product_identifier":"b"})", "b"},
    };
    for (const auto& c : cases) {
        PMPatchMgmtLogRecord record;
        ASSERT_TRUE(parsePatchLogRecord(record, json::parse(c.json)));
        EXPECT_EQ(record.productIdentifier, c.product) << c.json;
    }

    PMPatchMgmtLogRecord original;
    makePatchLogRecord(original, samplePatch(1), "2024-05-01T10:00:00Z");
    const json first = toJson(original);
    PMPatchMgmtLogRecord back;
    ASSERT_TRUE(parsePatchLogRecord(back, first));
    EXPECT_EQ(back.productIdentifier, "prod-1");
    EXPECT_EQ(toJson(back), first);
}

TEST(PatchLogRecord, UpdateFromRules)
{
    PMPatchMgmtLogRecord base;
    base.status = "INSTALLED";
    base.installedAt = "t1";
    base.action = "insert";

    PMPatchMgmtLogRecord same = base;
    same.updateFrom(base);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.action, "insert");

    PMPatchMgmtLogRecord newer = base;
    newer.status = "FAILED";
    newer.installedAt = "t2";
    newer.title = "not copied";
    PMPatchMgmtLogRecord moved = base;
    moved.updateFrom(newer);
    EXPECT_TRUE(moved.changed);
    EXPECT_EQ(moved.action, "update");
    EXPECT_EQ(moved.status, "FAILED");
    EXPECT_EQ(moved.installedAt, "t2");
    EXPECT_EQ(moved.title, "");

    PMPatchMgmtLogRecord withErrors = base;
    withErrors.errorCodes = {{1, "", "e"}};
    PMPatchMgmtLogRecord firstErrors = base;
    firstErrors.updateFrom(withErrors);
    EXPECT_TRUE(firstErrors.changed);
    EXPECT_EQ(firstErrors.action, "insert");
    EXPECT_EQ(firstErrors.errorCodes, withErrors.errorCodes);

    PMPatchMgmtLogRecord otherErrors = withErrors;
    otherErrors.errorCodes = {{2, "", "e"}};
    withErrors.updateFrom(otherErrors);
    EXPECT_EQ(withErrors.action, "update");
    EXPECT_EQ(withErrors.errorCodes, otherErrors.errorCodes);
}

// ---- Software from other vendors ---------------------------------------------------

TEST(SoftwarePatchLogRecord, BuiltAndWritten)
{
    SoftwarePatchData patch = samplePatch(1);
    patch.library = PatchingLibrary::Winget;
    PMSoftwarePatchLogRecord record(patch, "2024-05-01", true);
    EXPECT_EQ(record.status, "FAILED");
    EXPECT_TRUE(record.changed);
    EXPECT_EQ(record.library, PatchingLibrary::Winget);
    json out;
    softwarePatchLogRecordToJson(record, out);
    EXPECT_EQ(out, json::parse(R"({"_action_":"insert","identifier":"id-1","productIdentifier":"prod-1",
        "type":"PATCH","status":"FAILED","installDate":"2024-05-01","version":"2.0","name":"pkg",
        "title":"Package title","impact":"high","severity":"Critical","requires_reboot":true,
        "errorCodes":[{"code":"3","message":"boom"}]})"));

    json empty;
    softwarePatchLogRecordToJson(PMSoftwarePatchLogRecord(), empty);
    EXPECT_EQ(empty, json::parse(R"({"_action_":"insert","identifier":"","productIdentifier":"","type":"",
        "status":"","installDate":"","version":"","requires_reboot":false,"errorCodes":[]})"));
}

TEST(SoftwarePatchLogRecord, ReadingEdgeCases)
{
    {
        PMSoftwarePatchLogRecord record;
        record.version = "old";
        EXPECT_TRUE(parseSoftwarePatchLogRecord(record, json::parse(R"({"identifier":"i"})")));
        EXPECT_EQ(record.version, "");
    }
    {
        PMSoftwarePatchLogRecord record;
        EXPECT_THROW(parseSoftwarePatchLogRecord(record, json::parse(R"({"version":null})")), json::type_error);
    }
    {
        PMSoftwarePatchLogRecord record;
        record.title = "previous";
        EXPECT_TRUE(parseSoftwarePatchLogRecord(record, json::parse(R"({"title":null,"version":"1"})")));
        EXPECT_EQ(record.title, "previous");
        EXPECT_EQ(record.version, "1");
    }
    {
        PMSoftwarePatchLogRecord record;
        EXPECT_TRUE(parseSoftwarePatchLogRecord(record, json::parse(R"({"_action_":"update","requires_reboot":true,
            "errorCodes":[{"message":"m"}]})")));
        EXPECT_EQ(record.action, "insert");
        EXPECT_TRUE(record.requiresReboot);
        EXPECT_EQ(record.errorCodes, (std::vector<PatchErrorCode>{{0, "", "m"}}));
        EXPECT_FALSE(record.changed);
    }
    for (const char* bad : {R"([1])", R"({"requires_reboot":"yes"})", R"({"status":1})", R"({"errorCodes":"x"})"}) {
        PMSoftwarePatchLogRecord record;
        EXPECT_THROW(parseSoftwarePatchLogRecord(record, json::parse(bad)), json::type_error) << bad;
    }
}

TEST(SoftwarePatchLogRecord, UpdateFromUsesInstallDate)
{
    PMSoftwarePatchLogRecord base;
    base.status = "INSTALLED";
    base.installDate = "d1";
    PMSoftwarePatchLogRecord newer = base;
    newer.installDate = "d2";
    PMSoftwarePatchLogRecord record = base;
    record.updateFrom(base);
    EXPECT_FALSE(record.changed);
    record.updateFrom(newer);
    EXPECT_TRUE(record.changed);
    EXPECT_EQ(record.action, "update");
    EXPECT_EQ(record.installDate, "d2");

    PMSoftwarePatchLogRecord errors = base;
    errors.errorCodes = {{1, "", "e"}};
    PMSoftwarePatchLogRecord fresh = base;
    fresh.updateFrom(errors);
    EXPECT_TRUE(fresh.changed);
    EXPECT_EQ(fresh.action, "insert");
}
