// Component records read from the server's JSON, the components document, and
// the definitions' naming.

#include "agent-common/updates/component.h"
#include "agent-common/updates/component_definitions.h"
#include "agent-common/updates/component_updater.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

using namespace Corvanta::Common::Updates;
using Corvanta::Test::LogCapture;

namespace {

enum class Arch { X86_64, Arm64, Bits32 };

struct RecordCase {
    const char* label;
    Arch arch;
    const char* json;
    bool valid;
    const char* url;
    const char* sha;
    std::uint32_t size;
    std::uint32_t retry;
    const char* errorLog; // expected error prefix, or nullptr for none
};

Component readAs(Arch arch, const std::string& json)
{
    return Component("PATCH_MGMT_TRELM_LINUX", json, arch != Arch::Bits32, arch == Arch::Arm64);
}

class RecordReading : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordReading, FieldsFallbacksAndErrors)
{
    const RecordCase& c = GetParam();
    LogCapture log;
    const Component r = readAs(c.arch, c.json);
    EXPECT_EQ(r.isValid(), c.valid);
    if (c.valid) {
        EXPECT_EQ(r.name_, "PATCH_MGMT_TRELM_LINUX");
        EXPECT_EQ(r.version_, "1.2");
    }
    EXPECT_EQ(r.url_, c.url);
    EXPECT_EQ(r.sha256_, c.sha);
    EXPECT_EQ(r.size_in_mb_, c.size);
    EXPECT_EQ(r.seconds_to_retry_download_, c.retry);
    if (c.errorLog) {
        // The whole object follows, as compact JSON.
        EXPECT_TRUE(log.contains(std::string(c.errorLog) + c.json[0])) << log.text();
    } else {
        EXPECT_FALSE(log.contains("Failed to parse")) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordReading,
    ::testing::Values(
        // Architecture columns.
        RecordCase{"x86 keys", Arch::X86_64,
                   R"({"version":"1.2","url_64":"A","url_64_sha256":"H","url_32":"X","url_arm64":"Y","size_64":"120"})",
                   true, "A", "H", 120, 86400, nullptr},
        RecordCase{"arm64 keys", Arch::Arm64,
                   R"({"version":"1.2","url_arm64":"R","url_arm64_sha256":"HR","size_arm64":"7","url_64":"A","size_64":"9"})",
                   true, "R", "HR", 7, 86400, nullptr},
        RecordCase{"32-bit keys", Arch::Bits32,
                   R"({"version":"1.2","url_32":"T","url_32_sha256":"HT","size_32":"3","url_64":"A"})", true, "T",
                   "HT", 3, 86400, nullptr},
        // Fallbacks: arm64 takes the x86 release with its digest, then 32-bit, "url", "downloadUrl".
        RecordCase{"arm64 falls back to url_64", Arch::Arm64,
                   R"({"version":"1.2","url_64":"A","url_64_sha256":"H64"})", true, "A", "H64", 0, 86400, nullptr},
        RecordCase{"x86 takes url_32 and its digest over url_64_sha256", Arch::X86_64,
                   R"({"version":"1.2","url_32":"D","url_32_sha256":"H3","url_64_sha256":"H4"})", true, "D", "H3", 0,
                   86400, nullptr},
        RecordCase{"plain url and sha256", Arch::X86_64, R"({"version":"1.2","url":"B","sha256":"H2"})", true, "B",
                   "H2", 0, 86400, nullptr},
        RecordCase{"downloadUrl last, sha256_64 on 64-bit", Arch::X86_64,
                   R"({"version":"1.2","downloadUrl":"C","sha256_64":"S64","sha256_32":"S32"})", true, "C", "S64", 0,
                   86400, nullptr},
        RecordCase{"sha256_32 on 32-bit", Arch::Bits32,
                   R"({"version":"1.2","downloadUrl":"C","sha256_64":"S64","sha256_32":"S32"})", true, "C", "S32", 0,
                   86400, nullptr},
        // Sizes: text or number; other types log and read as 0.
        RecordCase{"size text with blanks and tail", Arch::X86_64, R"({"version":"1.2","size_64":"  42MB"})", true,
                   "", "", 42, 86400, nullptr},
        RecordCase{"size not a number", Arch::X86_64, R"({"version":"1.2","size_64":"abc"})", true, "", "", 0, 86400,
                   nullptr},
        RecordCase{"size as a JSON number", Arch::X86_64, R"({"version":"1.2","size_64":50})", true, "", "", 50,
                   86400, nullptr},
        RecordCase{"size negative text wraps", Arch::X86_64, R"({"version":"1.2","size_64":"-1"})", true, "", "",
                   4294967295u, 86400, nullptr},
        RecordCase{"size of another type", Arch::X86_64, R"({"version":"1.2","size_64":true})", true, "", "", 0,
                   86400, "Failed to parse size_in_mb_ from - "},
        // Retry intervals: at least 300; not a string logs and keeps 86400.
        RecordCase{"retry below the floor", Arch::X86_64, R"({"version":"1.2","retry_in_seconds":"10"})", true, "",
                   "", 0, 300, nullptr},
        RecordCase{"retry given", Arch::X86_64, R"({"version":"1.2","retry_in_seconds":"3600"})", true, "", "", 0,
                   3600, nullptr},
        RecordCase{"retry as a number", Arch::X86_64, R"({"version":"1.2","retry_in_seconds":600})", true, "", "", 0,
                   86400, "Failed to parse seconds_to_retry_download_ from - "},
        // "version" is required and must be text; other texts must be text.
        RecordCase{"no version", Arch::X86_64, R"({"url_64":"A","url_64_sha256":"H"})", false, "A", "H", 0, 86400,
                   "Failed to parse component from - "},
        RecordCase{"numeric version", Arch::X86_64, R"({"version":3,"url_64":"A"})", false, "A", "", 0, 86400,
                   "Failed to parse component from - "},
        RecordCase{"address of another type", Arch::X86_64, R"({"version":"1.2","url_64":5})", false, "", "", 0,
                   86400, "Failed to parse component from - "},
        RecordCase{"not an object", Arch::X86_64, R"(["version"])", false, "", "", 0, 86400,
                   "Failed to parse component from - "}),
    [](const ::testing::TestParamInfo<RecordCase>& info) {
        std::string name;
        for (const char* p = info.param.label; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(ComponentsDocument, ReadsEveryMemberSkipsTimeZonesAndKeepsFailedRecordsUnnamed)
{
    ComponentUpdater updater("/nonexistent", nullptr, true);
    LogCapture log;
    const auto records = updater.parseComponents(R"({"other": 1, "components": {
        "vrbar": {"version": "3.1", "url_64": "https://h/v.zip", "url_64_sha256": "AB", "size_64": "20"},
        "tz_data": {"url_64": "https://h/tz.zip"},
        "PATCH_MGMT_TRELM_LINUX": {"version": 7}}})");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at("vrbar").name_, "vrbar");
    EXPECT_EQ(records.at("vrbar").url_, "https://h/v.zip");
    EXPECT_EQ(records.at("vrbar").size_in_mb_, 20u);
    EXPECT_EQ(records.at("PATCH_MGMT_TRELM_LINUX").name_, "");
    EXPECT_EQ(records.count("tz_data"), 0u);
    EXPECT_FALSE(log.contains("Failed to parse response"));
}

TEST(ComponentsDocument, OddDocuments)
{
    struct Case {
        const char* document;
        bool errorLogged;
    } cases[] = {
        {"{}", false},
        {"[1, 2]", false},
        {R"({"components": []})", true},
        {R"({"components": "x"})", true},
        {"not json", true},
    };
    ComponentUpdater updater("/nonexistent", nullptr, true);
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_TRUE(updater.parseComponents(c.document).empty()) << c.document;
        EXPECT_EQ(log.contains("Failed to parse response"), c.errorLogged) << c.document;
    }
}

TEST(ComponentDefinitions, ArchiveNamesAndVersionsFromThem)
{
    const VemraTrelmComponent trelm;
    const VRBarComponent vrbar;
    const SplashTopComponent splashtop;
    const SentinelOneComponent sentinel;
    const CrowdstrikeComponent crowdstrike;

    EXPECT_EQ(trelm.fileName("1.2.3"), "Trelm_1.2.3_Linux_amd64.zip");
    EXPECT_EQ(vrbar.fileName("1.2.3"), "vrbar_1.2.3.zip");
    EXPECT_EQ(splashtop.fileName("1.2.3"), "unsupported_os");
    EXPECT_EQ(sentinel.fileName("1.2.3"), "sentinelone.zip");
    EXPECT_EQ(crowdstrike.fileName("9"), "crowdstrike.zip");
    EXPECT_EQ(vrbar.fileNamePattern(), "^vrbar_(.+)\\.zip$");
    EXPECT_EQ(sentinel.componentKey(), "sentinel_one");
    EXPECT_FALSE(vrbar.checkInstalledFiles());
    EXPECT_TRUE(trelm.isHashEnforced());

    // The version sits between the definition's own prefix and suffix.
    EXPECT_EQ(trelm.versionFromFileName("Trelm_2.3.4_Linux_amd64.zip"), "2.3.4");
    EXPECT_EQ(trelm.versionFromFileName("Trelm_2.3.4.zip"), "");
    EXPECT_EQ(trelm.versionFromFileName("Trelm__Linux_amd64.zip"), "");
    EXPECT_EQ(vrbar.versionFromFileName("vrbar_1.2.3.zip"), "1.2.3");
    EXPECT_EQ(vrbar.versionFromFileName("vrbar.zip"), "");
    EXPECT_EQ(vrbar.versionFromFileName("other_1.2.3.zip"), "");
    EXPECT_EQ(sentinel.versionFromFileName("sentinelone.zip"), "");
    EXPECT_EQ(splashtop.versionFromFileName("unsupported_os"), "");
}

TEST(ComponentDefinitions, VersionsThatMayBecomeFileNames)
{
    for (const char* ok : {"1.2.3", "2024a", "1.0.0-rc.1+build_7"})
        EXPECT_TRUE(isSafeComponentVersion(ok)) << ok;
    for (const char* bad : {"", "..", "1..2", "../../etc/x", "a/b", "a b", "1.0\n", "x\\y"})
        EXPECT_FALSE(isSafeComponentVersion(bad)) << bad;
}

} // namespace
