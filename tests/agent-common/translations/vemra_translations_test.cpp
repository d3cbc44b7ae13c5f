#include "agent-common/translations/vemra_translations.h"

#include "agent-common/ziputils.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFileInfo>

#include <algorithm>
#include <set>

using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;

namespace {

const std::string kBuiltInPath = std::string(CORVANTA_SOURCE_DIR) + "/src/agent-common/resources/translations/i18n_agent.json";

std::string builtInFile() { return Corvanta::Test::readFile(kBuiltInPath); }

// ---------------------------------------------------------------------------
// The built-in file

TEST(BuiltInTranslations, CarriesTheModulesLanguagesAndLabels)
{
    const auto doc = nlohmann::ordered_json::parse(builtInFile());
    const std::vector<std::string> languages = {"en", "ja", "fr", "de", "es", "da", "it",
                                                "nl", "nn", "pl", "pt", "ru", "sv"};
    const std::set<std::string> englishOnlyPatching = {
        "patch_admin_made_changes_auto_reboot", "patch_another_pm_job_running",
        "patch_cannot_be_uninstalled_reboot_pending", "patch_remote_support_notification"};

    std::vector<std::string> modules;
    for (const auto& m : doc.items())
        modules.push_back(m.key());
    ASSERT_EQ(modules, (std::vector<std::string>{"AVPrompts", "PatchingPrompts", "CommonPrompts"}));
    EXPECT_EQ(doc["AVPrompts"]["en"].size(), 3u);
    EXPECT_EQ(doc["PatchingPrompts"]["en"].size(), 16u);
    EXPECT_EQ(doc["CommonPrompts"]["en"].size(), 8u);

    for (const auto& m : doc.items()) {
        std::vector<std::string> langs;
        for (const auto& l : m.value().items())
            langs.push_back(l.key());
        EXPECT_EQ(langs, languages) << m.key();

        const auto& english = m.value()["en"];
        for (const auto& l : m.value().items()) {
            std::set<std::string> expected;
            for (const auto& label : english.items()) {
                const std::string& name = label.key();
                bool present = true;
                if (l.key() != "en" && m.key() == "PatchingPrompts")
                    present = englishOnlyPatching.count(name) == 0;
                if (l.key() != "en" && m.key() == "CommonPrompts")
                    present = name == "common_day" || name == "common_hour" || name == "common_minute" ||
                              (l.key() == "ja" && name != "common_and" && name != "common_week");
                if (present)
                    expected.insert(name);
            }
            std::set<std::string> actual;
            for (const auto& label : l.value().items()) {
                actual.insert(label.key());
                const std::string text = label.value().get<std::string>();
                const std::string en = english[label.key()].get<std::string>();
                auto count = [](const std::string& s) {
                    std::size_t n = 0;
                    for (auto p = s.find("{}"); p != std::string::npos; p = s.find("{}", p + 2))
                        ++n;
                    return n;
                };
                EXPECT_EQ(count(text), count(en)) << m.key() << "/" << l.key() << "/" << label.key();
                EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(en.begin(), en.end(), '\n'))
                    << m.key() << "/" << l.key() << "/" << label.key();
            }
            EXPECT_EQ(actual, expected) << m.key() << "/" << l.key();
        }
    }
}

struct LookupCase {
    const char* name;
    const char* language;
    const char* key;
    const char* expected; // nullptr: the key itself
};

class BuiltInLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(BuiltInLookupTest, Translates)
{
    const LookupCase& c = GetParam();
    const auto t = VemraTranslations::fillFromFile(builtInFile(), c.language, "en");
    EXPECT_EQ(t->translate(QString::fromUtf8(c.key)).toStdString(), c.expected ? c.expected : c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltInLookupTest,
    ::testing::Values(
        LookupCase{"GermanMinute", "de", "/CommonPrompts/common_minute", "Minute(n)"},
        LookupCase{"GermanWeekIsNotFilledFromEnglish", "de", "/CommonPrompts/common_week", nullptr},
        LookupCase{"KoreanFallsBackToEnglish", "ko", "/CommonPrompts/common_week", "week(s)"},
        LookupCase{"KoreanPatching", "ko", "/PatchingPrompts/patch_reboot_in", "System is going to reboot in {}"},
        LookupCase{"JapaneseHasNoAnd", "ja", "/CommonPrompts/common_and", nullptr},
        LookupCase{"FrenchLacksRemoteSupport", "fr", "/PatchingPrompts/patch_remote_support_notification", nullptr},
        LookupCase{"EnglishTextAsGiven", "en", "/PatchingPrompts/patch_admin_made_changes_auto_reboot",
                   "Your IT administrator made some changes to this device that require a reboot for it to work "
                   "properly. This machine will automaticallz reboot in 15 minutes."},
        LookupCase{"EnglishLineBreaks", "en", "/PatchingPrompts/patch_reboot_required_save_your_work",
                   "Reboot is required to update your system.\nPlease save your work to avoid any loss of data."},
        LookupCase{"UnknownKey", "en", "/CommonPrompts/nothing", nullptr}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST(BuiltInTranslations, ModuleAndLabelFormBuildsTheKey)
{
    const auto t = VemraTranslations::fillFromFile(builtInFile(), "sv", "en");
    EXPECT_EQ(t->translate("CommonPrompts", "common_hour"), QString::fromUtf8("timme/timmar"));
    EXPECT_EQ(t->translate("AVPrompts", "s1_requires_reboot"), QString::fromUtf8("SentinelOne kräver en omstart."));
}

// ---------------------------------------------------------------------------
// Parsing rules

struct ParseCase {
    const char* name;
    const char* json;
    const char* key;
    const char* expected; // nullptr: key absent (translates to itself)
    const char* logLine;  // expected log line, or nullptr
};

class TranslationParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TranslationParseTest, Loads)
{
    const ParseCase& c = GetParam();
    LogCapture log;
    const auto t = VemraTranslations::fillFromFile(c.json, "de", "en");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->translate(QString::fromUtf8(c.key)).toStdString(), c.expected ? c.expected : c.key);
    if (c.logLine) {
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TranslationParseTest,
    ::testing::Values(
        ParseCase{"EmptyLanguageObjectFallsBack", R"({"M":{"de":{},"en":{"a":"A"}}})", "/M/a", "A", nullptr},
        ParseCase{"NullLanguageFallsBack", R"({"M":{"de":null,"en":{"a":"A"}}})", "/M/a", "A", nullptr},
        ParseCase{"EmptyArrayFallsBack", R"({"M":{"de":[],"en":{"a":"A"}}})", "/M/a", "A", nullptr},
        ParseCase{"ArrayMembersNamedByIndex", R"({"M":{"de":["x","y"]}})", "/M/1", "y", nullptr},
        ParseCase{"LanguageWins", R"({"M":{"de":{"a":"D"},"en":{"a":"A","b":"B"}}})", "/M/b", nullptr, nullptr},
        ParseCase{"ModuleWithoutEitherIsSkipped", R"({"M":{"fr":{"a":"F"}},"N":{"en":{"a":"A"}}})", "/N/a", "A",
                  nullptr},
        ParseCase{"NumberTextFailsTheWholeLoad", R"({"M":{"en":{"a":"A"}},"N":{"en":{"b":5}}})", "/M/a", nullptr,
                  "Unable to process translations: exception"},
        ParseCase{"EmptyFile", "", "/M/a", nullptr, "Translations are empty"},
        ParseCase{"NoUsableModule", R"({"M":{"fr":{"a":"F"}}})", "/M/a", nullptr, "Translations are empty"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(VemraTranslations, UpdateReplacesTheWholeMapOrKeepsIt)
{
    const auto t = VemraTranslations::fillFromFile(R"({"M":{"en":{"a":"A","b":"B"}}})", "en", "en");
    LogCapture log;
    EXPECT_FALSE(t->update("{broken", "en", "en"));
    EXPECT_TRUE(log.contains("ERROR: Translation map not updated"));
    EXPECT_EQ(t->translate("/M/a"), "A");

    EXPECT_TRUE(t->update(R"({"M":{"en":{"a":"A2"}}})", "en", "en"));
    EXPECT_EQ(t->translate("/M/a"), "A2");
    EXPECT_EQ(t->translate("/M/b"), "/M/b");
}

// ---------------------------------------------------------------------------
// Packages

TEST(VemraTranslations, UpdateFromPackageInstallsTheFileAndRemovesThePackageFolder)
{
    TempDir dir;
    const std::string source = dir.write("src/i18n_agent.json", R"({"M":{"en":{"a":"from package"}}})");
    const std::string package = dir.file("download/pkg.zip");
    Corvanta::Test::makeDirs(dir.file("download"));
    ASSERT_TRUE(Corvanta::Common::zipFile(package, source));
    dir.write("install/i18n_agent.json", R"({"M":{"en":{"a":"old"}}})");

    const auto t = VemraTranslations::fillFromFile(dir.read("install/i18n_agent.json"), "en", "en");
    ASSERT_EQ(t->translate("/M/a"), "old");
    EXPECT_TRUE(t->updateFromPackage(package, dir.file("install")));
    EXPECT_EQ(dir.read("install/i18n_agent.json"), R"({"M":{"en":{"a":"from package"}}})");
    EXPECT_EQ(t->translate("/M/a"), "from package");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("download"))));
}

TEST(VemraTranslations, UpdateFromPackageFailures)
{
    TempDir dir;
    const auto t = VemraTranslations::fillFromFile(R"({"M":{"en":{"a":"A"}}})", "en", "en");
    LogCapture log;
    EXPECT_FALSE(t->updateFromPackage(dir.file("missing.zip"), dir.path()));
    EXPECT_TRUE(log.contains("File " + dir.file("missing.zip") + " not exist"));

    // Not an archive: the package's folder goes, the map stays.
    const std::string bogus = dir.write("download/pkg.zip", "not a zip");
    dir.write("download/other", "x");
    EXPECT_FALSE(t->updateFromPackage(bogus, dir.path()));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("download"))));
    EXPECT_EQ(t->translate("/M/a"), "A");
}

} // namespace
