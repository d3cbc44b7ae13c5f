// Readers of the patch engine's output documents, each against a table of
// fixture documents.

#include "qt-svclib/patchmanagement/shared/trelm_output_records.h"

#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// One valid os-scan element; cases change or drop members of it.
json osScanElement(const std::string& id = "p1")
{
    json record = json::parse(R"({"productIdentifier": "bash", "name": "bash", "title": "bash 5.2",
        "impact": "low", "severity": "High", "type": "PATCH", "cveNumbers": ["CVE-1"], "status": "APPROVED",
        "reboot": "true", "releaseDate": "1700000000"})");
    record["identifier"] = id;
    return record;
}

json osApplyElement(const std::string& id = "p1")
{
    json record = json::parse(R"({"productIdentifier": "bash", "name": "bash", "title": "bash 5.2",
        "impact": "low", "severity": "High", "type": "PATCH", "cveNumbers": [], "status": "INSTALLED",
        "installDate": "1700000000"})");
    record["identifier"] = id;
    return record;
}

json vendorElement(const std::string& id, const char* status)
{
    json record = json::parse(R"({"productIdentifier": "firefox", "title": "Firefox 120", "type": "PATCH",
        "impact": "", "libraryName": "WINGET"})");
    record["identifier"] = id;
    record["status"] = status;
    return record;
}

json withReport(const char* key, json report)
{
    return json{{"monTime", 1}, {key, std::move(report)}};
}

json data(std::vector<json> elements)
{
    return json{{"data", elements}};
}

// What a failing read threw: the exception's class and text.
std::string failureOf(const std::function<void()>& read)
{
    try {
        read();
    } catch (const json::out_of_range& e) {
        return std::string("out_of_range ") + e.what();
    } catch (const json::type_error& e) {
        return std::string("type_error ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error ") + e.what();
    } catch (const std::exception& e) {
        return std::string("exception ") + e.what();
    }
    return "none";
}

} // namespace

TEST(TrelmStatus, ParsersIgnoreCaseAndMapTheRestToUnknown)
{
    LogCapture log;
    EXPECT_EQ(parseApprovalStatus("approved"), TrelmApprovalStatus::APPROVED);
    EXPECT_EQ(parseApprovalStatus("Manual"), TrelmApprovalStatus::MANUAL);
    EXPECT_EQ(parseApprovalStatus("PENDING_RING"), TrelmApprovalStatus::MANUAL);
    EXPECT_EQ(parseApprovalStatus("rejected"), TrelmApprovalStatus::REJECTED);
    EXPECT_EQ(parseApprovalStatus("PENDING"), TrelmApprovalStatus::UNKNOWN);
    EXPECT_EQ(parseApprovalStatus(""), TrelmApprovalStatus::UNKNOWN);
    EXPECT_EQ(parseInstallStatus("installed"), TrelmInstallStatus::INSTALLED);
    EXPECT_EQ(parseInstallStatus("FAILED"), TrelmInstallStatus::FAILED);
    EXPECT_EQ(parseInstallStatus("INSTALLING"), TrelmInstallStatus::UNKNOWN);
    EXPECT_TRUE(log.text().empty()) << log.text();
}

TEST(TrelmOsReports, ScanReportCases)
{
    Corvanta::Test::ScopedDistress distress;
    auto without = [](const char* key) {
        json e = osScanElement();
        e.erase(key);
        return e;
    };
    auto with = [](const char* key, json value) {
        json e = osScanElement();
        e[key] = std::move(value);
        return e;
    };
    const struct {
        const char* name;
        json document;
        std::size_t records;  // when it reads
        TrelmError error;     // when it reads
        const char* failure;  // start of the failure text, nullptr when it reads
    } cases[] = {
        {"no report", json{{"monTime", 1}}, 0, {}, "runtime_error 'os_patch_scan_report' field not found"},
        {"not an object", json::array({1}), 0, {}, "runtime_error 'os_patch_scan_report' field not found"},
        {"error 12 skips data",
         withReport("os_patch_scan_report",
                    {{"error", {{"code", 12}, {"message", "x"}}},
                     {"data", {osScanElement("1"), osScanElement("2"), osScanElement("3"), osScanElement("4"),
                               osScanElement("5")}}}),
         0, {12, "x"}, nullptr},
        {"error 0 message dropped", withReport("os_patch_scan_report", {{"error", {{"code", 0}, {"message", "x"}}}}),
         0, {0, ""}, nullptr},
        {"null data", withReport("os_patch_scan_report", {{"data", nullptr}}), 0, {}, nullptr},
        {"no data", withReport("os_patch_scan_report", json::object()), 0, {}, nullptr},
        {"null report", withReport("os_patch_scan_report", nullptr), 0, {}, nullptr},
        {"duplicate ids", withReport("os_patch_scan_report", data({osScanElement("a"), osScanElement("a")})), 1, {},
         nullptr},
        {"two records", withReport("os_patch_scan_report", data({osScanElement("a"), osScanElement("b")})), 2, {},
         nullptr},
        {"no reboot", withReport("os_patch_scan_report", data({osScanElement("a"), without("reboot")})), 0, {},
         "out_of_range [json.exception.out_of_range.403] key 'reboot' not found"},
        {"boolean reboot", withReport("os_patch_scan_report", data({with("reboot", true)})), 0, {},
         "type_error [json.exception.type_error.302] type must be string, but is boolean"},
        {"cve text", withReport("os_patch_scan_report", data({with("cveNumbers", "CVE-1")})), 0, {},
         "type_error [json.exception.type_error.302]"},
        {"cve numbers", withReport("os_patch_scan_report", data({with("cveNumbers", json::array({1}))})), 0, {},
         "type_error [json.exception.type_error.302]"},
        {"null release date", withReport("os_patch_scan_report", data({with("releaseDate", nullptr)})), 0, {},
         "type_error [json.exception.type_error.302] type must be string, but is null"},
        {"numeric type", withReport("os_patch_scan_report", data({with("type", 1)})), 0, {},
         "type_error [json.exception.type_error.302]"},
        {"element not an object", withReport("os_patch_scan_report", data({json("x")})), 0, {},
         "type_error [json.exception.type_error.304]"},
        {"error without message",
         withReport("os_patch_scan_report", {{"error", {{"code", 3}}}, {"data", json::array()}}), 0, {},
         "out_of_range [json.exception.out_of_range.403] key 'message' not found"},
        {"huge release date", withReport("os_patch_scan_report", data({with("releaseDate", "99999999999999999999")})),
         0, {}, "exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure) {
            EXPECT_THAT(failureOf([&] { readOsScanReport(c.document); }), ::testing::StartsWith(c.failure));
            continue;
        }
        const TrelmOsScanReport report = readOsScanReport(c.document);
        EXPECT_EQ(report.patches.size(), c.records);
        EXPECT_EQ(report.error.code, c.error.code);
        EXPECT_EQ(report.error.message, c.error.message);
    }
}

TEST(TrelmOsReports, ScanRecordFieldsAndReleaseDates)
{
    const struct {
        json releaseDate; // null: member absent
        const char* expected;
        bool warning;
    } cases[] = {
        {"1700000000", "2023-11-14T22:13:20Z", false},
        {"1700000000123", "2023-11-14T22:13:20Z", false},
        {json(), "", false},
        {"", "", false},
        {"2023-11-14", "", true},
    };
    for (const auto& c : cases) {
        json element = osScanElement();
        if (c.releaseDate.is_null())
            element.erase("releaseDate");
        else
            element["releaseDate"] = c.releaseDate;
        element["status"] = "pending_ring";
        LogCapture log;
        const auto report = readOsScanReport(withReport("os_patch_scan_report", data({element})));
        const TrelmOsScanPatch& patch = report.patches.at("p1");
        EXPECT_EQ(patch.releaseDate, c.expected) << c.releaseDate.dump();
        EXPECT_EQ(log.contains("Epoch string contains non-digit characters") ||
                      log.contains("non-digit"),
                  c.warning)
            << log.text();
        EXPECT_EQ(patch.status, TrelmApprovalStatus::MANUAL);
        EXPECT_EQ(patch.reboot, "true");
        EXPECT_EQ(patch.type, PatchType::Patch);
        EXPECT_EQ(patch.cveNumbers, std::vector<std::string>{"CVE-1"});
        EXPECT_EQ(patch.title, "bash 5.2");
    }
}

TEST(TrelmOsReports, ApplyReportCases)
{
    json withError = osApplyElement("e");
    withError["error"] = {{"code", 5}, {"message", "m"}};
    json errorNoMessage = osApplyElement("e");
    errorNoMessage["error"] = {{"code", 5}};
    json nullInstallDate = osApplyElement("n");
    nullInstallDate["installDate"] = nullptr;
    json noDate = osApplyElement("d");
    noDate.erase("installDate");

    const auto report = readOsApplyReport(withReport("os_patch_apply_report", data({osApplyElement("p1"), withError,
                                                                                    noDate})));
    ASSERT_EQ(report.patches.size(), 3u);
    EXPECT_EQ(report.patches.at("p1").error.code, 0);
    EXPECT_EQ(report.patches.at("p1").error.message, "");
    EXPECT_EQ(report.patches.at("p1").installDate, "1700000000"); // kept as digits
    EXPECT_EQ(report.patches.at("e").error.code, 5);
    EXPECT_EQ(report.patches.at("e").error.message, "m");
    EXPECT_EQ(report.patches.at("d").installDate, "");

    EXPECT_THAT(failureOf([&] { readOsApplyReport(withReport("os_patch_apply_report", data({errorNoMessage}))); }),
                HasSubstr("key 'message' not found"));
    EXPECT_THAT(failureOf([&] { readOsApplyReport(withReport("os_patch_apply_report", data({nullInstallDate}))); }),
                HasSubstr("type must be string, but is null"));
    EXPECT_EQ(failureOf([&] { readOsApplyReport(json{{"monTime", 1}}); }),
              "runtime_error 'os_patch_apply_report' field not found");
}

TEST(TrelmDistressSignals, ForwardedByTypeUntilAMalformedOne)
{
    const json document = json::parse(R"({"distress_signals": [
        {"code": "E1", "message": "m1", "type": "ERROR"},
        {"code": "W1", "message": "m2", "type": "Warn"},
        {"code": "N1", "message": "m3", "type": "notice"},
        {"code": "I1", "message": "m4", "type": "internal"},
        {"code": "X1", "type": "error"},
        {"code": "E2", "message": "never", "type": "error"}]})");
    {
        Corvanta::Test::ScopedDistress distress;
        LogCapture log;
        handleDistressSignals(document);
        const auto captures = distress->captures();
        ASSERT_EQ(captures.size(), 2u);
        EXPECT_EQ(captures[0].code, "E1");
        EXPECT_EQ(captures[0].level, VR_DISTRESS_ERROR);
        EXPECT_EQ(captures[0].message, "m1");
        EXPECT_EQ(captures[1].code, "W1");
        EXPECT_EQ(captures[1].level, VR_DISTRESS_WARNING);
        EXPECT_THAT(log.text(), HasSubstr("Unhandled distress signal type received from trelm: notice. N1 : m3"));
        EXPECT_THAT(log.text(), HasSubstr("I1 : m4"));
        EXPECT_THAT(log.text(), HasSubstr("Failed to parse distress signals from Trelm. "));
        EXPECT_THAT(log.text(), HasSubstr("'message'"));
    }
    {
        AgentLogger::instance().setInternalEnvironment(true);
        Corvanta::Test::ScopedDistress distress;
        handleDistressSignals(document);
        AgentLogger::instance().setInternalEnvironment(false);
        const auto codes = distress->codes();
        EXPECT_EQ(codes, (std::vector<std::string>{"E1", "W1", "I1"}));
        EXPECT_EQ(distress->captures()[2].level, VR_DISTRESS_INFO);
    }
    // Shapes that carry no signals are ignored.
    for (const json& other : {json::array(), json{{"distress_signals", "x"}}, json{{"monTime", 1}}}) {
        Corvanta::Test::ScopedDistress distress;
        handleDistressSignals(other);
        EXPECT_TRUE(distress->captures().empty());
    }
}

// ---- Software from other vendors ---------------------------------------------------------

TEST(TrelmVendorReports, ScanApplyUpgradeAndDownloadCases)
{
    Corvanta::Test::ScopedSettings settings;
    Corvanta::Test::ScopedDistress distress;
    auto five = [](const char* status) {
        std::vector<json> out;
        for (int i = 0; i < 5; ++i)
            out.push_back(vendorElement("id" + std::to_string(i), status));
        return out;
    };
    const json error12 = {{"code", 12}, {"message", "x"}};
    const json upgradeEntry = {{"status", "INSTALLED"}, {"productId", "firefox"}};

    // Scan and apply drop records when the report failed; upgrade keeps them.
    const auto scan = readScanReport(withReport("patch_scan_report", {{"error", error12}, {"data", five("APPROVED")}}));
    EXPECT_TRUE(scan.patches.empty());
    EXPECT_EQ(scan.error.code, 12);
    EXPECT_EQ(scan.error.message, "x");
    const auto apply =
        readApplyReport(withReport("patch_apply_report", {{"error", error12}, {"data", five("INSTALLED")}}));
    EXPECT_TRUE(apply.patches.empty());
    EXPECT_EQ(apply.error.code, 12);
    const auto upgrade =
        readUpgradeReport(withReport("patch_upgrade_report", {{"error", error12}, {"data", {upgradeEntry}}}));
    EXPECT_EQ(upgrade.products.size(), 1u);
    EXPECT_EQ(upgrade.products.at("firefox").status, TrelmInstallStatus::INSTALLED);
    EXPECT_EQ(upgrade.error.code, 12);
    EXPECT_EQ(upgrade.error.message, "x");
    const auto upgradeNoData =
        readUpgradeReport(withReport("patch_upgrade_report", {{"error", {{"code", 0}, {"message", "x"}}}}));
    EXPECT_TRUE(upgradeNoData.products.empty());
    EXPECT_EQ(upgradeNoData.error.code, 0);
    EXPECT_EQ(upgradeNoData.error.message, "x");
    EXPECT_THAT(failureOf([] {
                    readUpgradeReport(withReport("patch_upgrade_report",
                                                 data({json{{"status", "FAILED"}, {"productId", 3}}})));
                }),
                HasSubstr("type_error [json.exception.type_error.302]"));

    const struct {
        const char* name;
        json report;
        std::uint64_t succeeded, failed, deleted;
        const char* failure;
    } downloads[] = {
        {"counts", {{"data", {{"succeeded", 3}, {"failed", 1}, {"deleted", 0}}}}, 3, 1, 0, nullptr},
        {"no data", json::object(), 0, 0, 0, nullptr},
        {"missing deleted", {{"data", {{"succeeded", 3}, {"failed", 1}}}}, 0, 0, 0, "out_of_range"},
        {"null data", {{"data", nullptr}}, 0, 0, 0, "type_error [json.exception.type_error.304]"},
        {"text count", {{"data", {{"succeeded", "3"}, {"failed", 1}, {"deleted", 0}}}}, 0, 0, 0,
         "type_error [json.exception.type_error.302]"},
    };
    for (const auto& c : downloads) {
        SCOPED_TRACE(c.name);
        const json document = withReport("patch_download_report", c.report);
        if (c.failure) {
            EXPECT_THAT(failureOf([&] { readDownloadReport(document); }), ::testing::StartsWith(c.failure));
            continue;
        }
        const auto report = readDownloadReport(document);
        EXPECT_EQ(report.succeeded, c.succeeded);
        EXPECT_EQ(report.failed, c.failed);
        EXPECT_EQ(report.deleted, c.deleted);
    }
}

TEST(TrelmVendorReports, RecordFieldsDatesAndTypes)
{
    Corvanta::Test::ScopedSettings settings;
    Corvanta::Test::ScopedDistress distress;
    auto read = [](json element) {
        return readScanReport(withReport("patch_scan_report", data({std::move(element)}))).patches.begin()->second;
    };
    json element = vendorElement("a", "rejected");
    element["publishDate"] = "2024-01-01";
    element["downloadSize"] = 5000000000LL;
    element["cveNumbers"] = "CVE-1;CVE-2";
    element["errorCodes"] = json::array({{{"code", "4"}, {"message", "m"}}});
    element["libraryName"] = "shavlik";
    const TrelmScanPatch patch = read(element);
    EXPECT_EQ(patch.releaseDate, "2024-01-01");
    EXPECT_EQ(patch.downloadSize, 5000000000LL); // 64-bit, not cut to 32
    EXPECT_EQ(patch.cveNumbers, "CVE-1;CVE-2");
    EXPECT_EQ(patch.status, TrelmApprovalStatus::REJECTED);
    EXPECT_EQ(patch.provider, PatchProvider::Rozara);
    EXPECT_EQ(patch.errorCodes, (std::vector<PatchErrorCode>{{4, "", "m"}}));
    EXPECT_FALSE(patch.needsSerialization);
    EXPECT_EQ(patch.version, "");

    element["releaseDate"] = "2024-02-02";
    EXPECT_EQ(read(element).releaseDate, "2024-02-02");

    const struct {
        const char* key;
        json value;
        const char* failure;
    } bad[] = {
        {"cveNumbers", json::array({"CVE-1"}), "type_error [json.exception.type_error.302]"},
        {"description", nullptr, "type_error [json.exception.type_error.302]"},
        {"needsSerialization", nullptr, "type_error [json.exception.type_error.302]"},
        {"libraryName", nullptr, "type_error [json.exception.type_error.302]"},
        {"status", 1, "type_error [json.exception.type_error.302]"},
        // Beyond 64 bits: refused, not cast.
        {"downloadSize", 5e64, "type_error [json.exception.type_error.302] number"},
        {"downloadSize", -1e19, "type_error [json.exception.type_error.302] number"},
    };
    for (const auto& c : bad) {
        json e = vendorElement("b", "APPROVED");
        e[c.key] = c.value;
        EXPECT_THAT(failureOf([&] { read(e); }), ::testing::StartsWith(c.failure)) << c.key;
    }
    json noTitle = vendorElement("b", "APPROVED");
    noTitle.erase("title");
    EXPECT_THAT(failureOf([&] { read(noTitle); }), HasSubstr("key 'title' not found"));

    // A scan output whose download report is missing fails as a whole.
    EXPECT_EQ(failureOf([] {
                  const json document = withReport("patch_scan_report", data({vendorElement("a", "APPROVED")}));
                  readScanReport(document);
                  readDownloadReport(document);
              }),
              "runtime_error 'patch_download_report' field not found");
}

TEST(TrelmVendorReports, ApplyRebootAndFlaggedCodes)
{
    Corvanta::Test::ScopedSettings settings;
    Corvanta::Test::ScopedDistress distress;
    auto element = [](const char* library, std::int32_t code) {
        json e = vendorElement("a", "FAILED");
        e["libraryName"] = library;
        if (code != 0)
            e["error"] = {{"code", code}, {"message", "m"}};
        return e;
    };
    const struct {
        const char* library;
        std::int32_t code;
        bool reboot;
        bool flagged;
    } cases[] = {
        {"WINGET", -1978334966, true, false},    {"WINGET", -1978334967, true, false},
        {"WINGET", -1978334965, true, false},    {"WINGET", -1978334973, false, false},
        {"ROZARA", -1978334967, true, false},    {"SHAVLIK", -1978334973, false, true},
        {"ROZARA", -1978334966, false, false},   {"CATALOG", -3004, false, true},
        {"CATALOG", -3003, false, true},         {"CATALOG", 1002, true, false},
        {"VEMRA", -1000, true, false},           {"VEMRAWPM", -1000, true, false},
        {"UNKNOWNLIB", -1000, false, false},     {"WINGET", 0, false, false},
    };
    for (const auto& c : cases) {
        const auto report = readApplyReport(withReport("patch_apply_report", data({element(c.library, c.code)})));
        const TrelmApplyPatch& patch = report.patches.at("a");
        EXPECT_EQ(patch.rebootRequired, c.reboot) << c.library << " " << c.code;
        EXPECT_EQ(patch.flaggedErrorCode, c.flagged) << c.library << " " << c.code;
    }

    // The record's own error follows the listed entries.
    json listed = element("WINGET", 5);
    listed["errorCodes"] = json::array({{{"message", "a"}}, {{"code", "2"}, {"message", "b"}}});
    const auto withEntries = readApplyReport(withReport("patch_apply_report", data({listed})));
    EXPECT_EQ(withEntries.patches.at("a").errorCodes,
              (std::vector<PatchErrorCode>{{0, "", "a"}, {2, "", "b"}, {5, "5", "m"}}));
    const auto noError = readApplyReport(withReport("patch_apply_report", data({element("WINGET", 0)})));
    EXPECT_TRUE(noError.patches.at("a").errorCodes.empty());

    // The force-reboot setting makes every record need a reboot.
    settings.settings().set(SettingsType::Agent, QStringLiteral("TRELM_FORCE_REBOOT"), true);
    for (const char* library : {"WINGET", "UNKNOWNLIB"}) {
        const auto forced = readApplyReport(withReport("patch_apply_report", data({element(library, 0)})));
        EXPECT_TRUE(forced.patches.at("a").rebootRequired) << library;
    }
}

TEST(TrelmVendorReports, ListOutput)
{
    Corvanta::Test::ScopedDistress distress;
    const json document = json::parse(R"({"monTime": 5, "products": [{"name": "Zoë"}],
        "distress_signals": [{"code": "W", "message": "m", "type": "warn"}]})");
    const TrelmListResult result = readListOutput(document);
    EXPECT_EQ(result.error.code, 0);
    EXPECT_EQ(result.output,
              R"({"distress_signals":[{"code":"W","message":"m","type":"warn"}],"monTime":5,"products":[{"name":"Zoë"}]})");
    EXPECT_EQ(distress->codes(), std::vector<std::string>{"W"});

    const TrelmListResult failed = readListOutput(json{{"error", {{"code", 9}, {"message", "no"}}}});
    EXPECT_EQ(failed.output, "");
    EXPECT_EQ(failed.error.code, 9);
    EXPECT_EQ(failed.error.message, "no");
    EXPECT_EQ(failureOf([] { readListOutput(json{{"monTime", 1}}); }), "runtime_error 'products' field not found");
}
