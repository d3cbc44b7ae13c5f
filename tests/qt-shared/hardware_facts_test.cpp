// Chassis kind, Raspberry Pi, architecture names, build switches, user and
// language, and the installation's small settings files.

#include "agent-common/settings/settings.h"
#include "qt-shared/utils.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"

#include "platform_fixtures.h"

#include <QDir>
#include <QTextCodec>

#include <gtest/gtest.h>

using Corvanta::Test::FakeAnswer;

namespace {

struct ChassisCase {
    int number;
    const char* name;
    const char* kind;
};

// Every SMBIOS enclosure type as dmidecode names it, with the kind it counts as.
const ChassisCase kAllChassis[] = {
    {1, "Other", "UNKNOWN"},
    {2, "Unknown", "UNKNOWN"},
    {3, "Desktop", "DESKTOP"},
    {4, "Low Profile Desktop", "DESKTOP"},
    {5, "Pizza Box", "DESKTOP"},
    {6, "Mini Tower", "DESKTOP"},
    {7, "Tower", "DESKTOP"},
    {8, "Portable", "LAPTOP"},
    {9, "Laptop", "LAPTOP"},
    {10, "Notebook", "LAPTOP"},
    {11, "Hand Held", "LAPTOP"},
    {12, "Docking Station", "LAPTOP"},
    {13, "All In One", "DESKTOP"},
    {14, "Sub Notebook", "LAPTOP"},
    {15, "Space-saving", "DESKTOP"},
    {16, "Lunch Box", "UNKNOWN"},
    {17, "Main Server Chassis", "DESKTOP"},
    {18, "Expansion Chassis", "DESKTOP"},
    {19, "Sub Chassis", "DESKTOP"},
    {20, "Bus Expansion Chassis", "DESKTOP"},
    {21, "Peripheral Chassis", "DESKTOP"},
    {22, "RAID Chassis", "DESKTOP"},
    {23, "Rack Mount Chassis", "DESKTOP"},
    {24, "Sealed-case PC", "DESKTOP"},
    {25, "Multi-system", "UNKNOWN"},
    {26, "CompactPCI", "UNKNOWN"},
    {27, "AdvancedTCA", "UNKNOWN"},
    {28, "Blade", "UNKNOWN"},
    {29, "Blade Enclosing", "UNKNOWN"},
    {30, "Tablet", "LAPTOP"},
    {31, "Convertible", "LAPTOP"},
    {32, "Detachable", "LAPTOP"},
    {33, "IoT Gateway", "UNKNOWN"},
    {34, "Embedded PC", "UNKNOWN"},
    {35, "Mini PC", "DESKTOP"},
    {36, "Stick PC", "DESKTOP"},
};

} // namespace

TEST(Chassis, EveryDmidecodeNameAndEverySysfsNumber)
{
    for (const auto& c : kAllChassis) {
        SCOPED_TRACE(c.name);
        {
            Corvanta::Test::MachineTree tree;
            Corvanta::Test::ScopedFakeCommands fake;
            fake->on("which", {"dmidecode"}, FakeAnswer::output("/usr/sbin/dmidecode\n"));
            fake->on("dmidecode", {"--string", "chassis-type"}, FakeAnswer::output(QByteArray(c.name) + "\n"));
            EXPECT_EQ(Utils::getChassisType().toStdString(), c.kind);
        }
        {
            Corvanta::Test::MachineTree tree;
            tree.write("sys/class/dmi/id/chassis_type", std::to_string(c.number) + "\n");
            Corvanta::Test::ScopedFakeCommands fake; // `which` fails: no dmidecode
            EXPECT_EQ(Utils::getChassisType().toStdString(), c.kind);
            EXPECT_FALSE(fake->wasCalled("dmidecode", {"--string", "chassis-type"}));
        }
    }
}

TEST(Chassis, UnreadableAnswersAreUnknownWithTheErrorLine)
{
    struct Case {
        const char* what;
        FakeAnswer which;
        FakeAnswer dmidecode;
        const char* sysfs; // nullptr: no file
        const char* kind;
        const char* errorLine;
    };
    const Case cases[] = {
        {"name in lower case", FakeAnswer::output("/usr/sbin/dmidecode\n"), FakeAnswer::output("notebook\n"), "10",
         "UNKNOWN", "Unknown chassis_type notebook received from dmidecode"},
        {"which reports 'no dmidecode'", FakeAnswer::output("which: no dmidecode in (/usr/bin)\n"),
         FakeAnswer::output("Notebook\n"), "9\n", "LAPTOP", nullptr},
        {"sysfs number outside the table", FakeAnswer::exit(1), FakeAnswer::startFailure(), "37\n", "UNKNOWN",
         nullptr},
        {"sysfs 0", FakeAnswer::exit(1), FakeAnswer::startFailure(), "0\n", "UNKNOWN",
         "Failed to get chassis_type from /sys/class/dmi/id/chassis_type"},
        {"sysfs text", FakeAnswer::exit(1), FakeAnswer::startFailure(), "ten\n", "UNKNOWN",
         "Failed to get chassis_type from /sys/class/dmi/id/chassis_type"},
        {"no sysfs file", FakeAnswer::exit(1), FakeAnswer::startFailure(), nullptr, "UNKNOWN",
         "Failed to get chassis_type from /sys/class/dmi/id/chassis_type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Corvanta::Test::MachineTree tree;
        if (c.sysfs)
            tree.write("sys/class/dmi/id/chassis_type", c.sysfs);
        Corvanta::Test::ScopedFakeCommands fake;
        fake->on("which", {"dmidecode"}, c.which);
        fake->on("dmidecode", {"--string", "chassis-type"}, c.dmidecode);
        Corvanta::Test::LogCapture log;
        EXPECT_EQ(Utils::getChassisType().toStdString(), c.kind);
        if (c.errorLine) {
            EXPECT_TRUE(log.contains(c.errorLine)) << log.text();
        }
    }
}

TEST(PlatformFacts, RaspberryPiFromTheDeviceTreeModel)
{
    struct Case {
        const char* model; // nullptr: no file
        bool pi;
    };
    const Case cases[] = {
        {"Raspberry Pi 4 Model B Rev 1.4", true},
        {"RASPBERRY PI 3", true},
        {"Pine64 RockPro64", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model ? c.model : "(none)");
        Corvanta::Test::MachineTree tree;
        if (c.model)
            tree.write("proc/device-tree/model", std::string(c.model) + '\0');
        EXPECT_EQ(Utils::isRaspberryPi(), c.pi);
    }
}

TEST(PlatformFacts, ArchitectureNames)
{
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "amd64"}, {"arm64", "arm64"}, {"arm", "armhf"},
        {"i386", "undefined"}, {"riscv64", "undefined"}, {"", "undefined"},
    };
    for (const auto& [cpu, name] : cases)
        EXPECT_EQ(Utils::architectureNameFor(QString::fromLatin1(cpu)).toStdString(), name) << cpu;
    EXPECT_NE(Utils::getArchitectureName(), QStringLiteral("armhf")) << "this build runs on x86-64 or arm64 hosts";
    EXPECT_FALSE(Utils::isNativeArm64());
    EXPECT_FALSE(Utils::isWindowsHost());
    EXPECT_FALSE(Utils::isDebugBuild());
}

TEST(PlatformFacts, IgnoreVersionMismatchOnlyForOne)
{
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"2", false}, {"yes", false}, {nullptr, false}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value ? value : "(unset)");
        Corvanta::Test::ScopedEnv env("IGNORE_VERSION_MISMATCH", value);
        Corvanta::Test::QtMessageCapture qt;
        EXPECT_EQ(Utils::ignoreVersionMismatch(), expected);
        EXPECT_EQ(qt.contains("Enviornment variable to ignore version mismatch is set!"), expected);
    }
}

TEST(PlatformFacts, UserNameAndLanguage)
{
    {
        Corvanta::Test::ScopedEnv user("USER", "");
        Corvanta::Test::ScopedEnv userName("USERNAME", "operator");
        EXPECT_EQ(Utils::getCurrentUserName(), QStringLiteral("operator"));
    }
    {
        Corvanta::Test::ScopedEnv user("USER", "alice");
        Corvanta::Test::ScopedEnv userName("USERNAME", "operator");
        EXPECT_EQ(Utils::getCurrentUserName(), QStringLiteral("alice"));
    }
    {
        Corvanta::Test::ScopedEnv user("USER", nullptr);
        Corvanta::Test::ScopedEnv userName("USERNAME", nullptr);
        EXPECT_EQ(Utils::getCurrentUserName(), QString());
    }
    const QByteArray language = Utils::getSystemLanguage();
    EXPECT_FALSE(language.isEmpty());
    EXPECT_FALSE(language.contains('_'));
    EXPECT_EQ(language, language.toLower());
}

TEST(InstallationSettings, RegistryValuesThresholdAndInstallFlags)
{
    Corvanta::Test::MachineTree tree;
    const QString file = QString::fromStdString(tree.dir.file("conf/test.conf"));

    Utils::RegistryOperationResult missing = Utils::readRegistryValue(file, QStringLiteral("answer"));
    EXPECT_EQ(missing.resultCode, 2);
    EXPECT_EQ(missing.resultText, QStringLiteral("Variable answer doesn't exist by path: ") + file);
    EXPECT_FALSE(missing.resultValue.isValid());

    Utils::writeRegistryValue(file, QStringLiteral("answer"), 42);
    Utils::RegistryOperationResult found = Utils::readRegistryValue(file, QStringLiteral("answer"));
    EXPECT_EQ(found.resultCode, 0);
    EXPECT_TRUE(found.resultText.isEmpty());
    EXPECT_EQ(found.resultValue.toInt(), 42);

    // A missing threshold file is created with the default.
    const std::string thresholdFile = tree.dir.file("opt/CorvantaAgent/programfiles/config/user_adjustbale.conf");
    EXPECT_EQ(Utils::getLargeFileUploadThresh(), 314572800);
    EXPECT_NE(Corvanta::Test::readFile(thresholdFile).find("largeFileUploadThresh=314572800"), std::string::npos);
    tree.write("opt/CorvantaAgent/programfiles/config/user_adjustbale.conf", "[General]\nlargeFileUploadThresh=1024\n");
    EXPECT_EQ(Utils::getLargeFileUploadThresh(), 1024);
    tree.write("opt/CorvantaAgent/programfiles/config/user_adjustbale.conf", "[General]\nlargeFileUploadThresh=big\n");
    EXPECT_EQ(Utils::getLargeFileUploadThresh(), 0);

    Corvanta::Test::QtMessageCapture qt;
    EXPECT_FALSE(Utils::isInstalledByAgent(QStringLiteral("Webroot")));
    EXPECT_TRUE(qt.contains("Install Flag is not set so Webroot is not installed by Vemra")) << qt.text();
    Utils::setInstalledByAgent(QStringLiteral("Webroot"), true);
    EXPECT_TRUE(Utils::isInstalledByAgent(QStringLiteral("Webroot")));
    EXPECT_TRUE(qt.contains("Webroot is installed by Vemra"));
    Utils::setInstalledByAgent(QStringLiteral("Webroot"), false);
    EXPECT_FALSE(Utils::isInstalledByAgent(QStringLiteral("Webroot")));
    EXPECT_TRUE(qt.contains("Install Flag is not set to 1 so Webroot is not installed by Vemra"));
}

TEST(InstallationSettings, ForeignRegistryReadersFallBack)
{
    Corvanta::Test::TempDir cwd; // the readers open relative names; keep them out of the build tree
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(cwd.path())));
    Corvanta::Test::LogCapture log;
    EXPECT_EQ(Utils::getRealProcessorArchitecture(), QString());
    EXPECT_TRUE(log.contains("Error getting RealProcessorArchitecture from registry"));
    EXPECT_EQ(Utils::getOemCodePageCodec(), QTextCodec::codecForLocale());
    QDir::setCurrent(previous);
}

TEST(InstallationSettings, NodeIdFromTheAgentSettings)
{
    Corvanta::Test::MachineTree tree;
    Corvanta::Test::ScopedEnv xdg("XDG_CONFIG_HOME", tree.dir.file("user-config").c_str());
    SettingsStorageParams::global() = SettingsStorageParams();
    Settings::resetInstance();
    EXPECT_EQ(Utils::getNodeId(), QString());
    ASSERT_TRUE(Settings::instance()->set(SettingsType::Agent, QStringLiteral("NodeId"), QStringLiteral("81234")));
    EXPECT_EQ(Utils::getNodeId(), QStringLiteral("81234"));
    Settings::resetInstance();
    SettingsStorageParams::global() = SettingsStorageParams();
}
