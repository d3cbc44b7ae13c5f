// Distribution family, Debian test, unit folder and package tools from
// fixture os-release files and scripted `which` answers.

#include "qt-shared/utils.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include "platform_fixtures.h"

#include <gtest/gtest.h>

using Corvanta::Test::FakeAnswer;

TEST(OsDetection, OsReleaseTable)
{
    struct Case {
        const char* what;
        const char* osRelease; // nullptr: no file
        std::string id;
        std::string family;
        bool deb;
        bool suseUnits;
    };
    const Case cases[] = {
        {"quoted rhel", "NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"9.3\"\n",
         "\"rhel\"", "rh", false, false},
        {"ubuntu", "NAME=Ubuntu\nID=ubuntu\nID_LIKE=debian\n", "ubuntu", "deb", true, false},
        {"Debian in capitals", "ID=Debian\n", "Debian", "deb", true, false},
        {"mint: debian words win through ID_LIKE", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "linuxmint", "deb", true,
         false},
        {"opensuse", "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", "\"opensuse-leap\"", "rh", false, true},
        {"sles with ID_LIKE", "ID=\"sles\"\nID_LIKE=\"suse\"\n", "\"sles\"", "rh", false, true},
        {"sles without ID_LIKE", "ID=\"sles\"\n", "\"sles\"", "", false, true},
        {"rocky through ID_LIKE", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "\"rocky\"", "rh", false, false},
        {"oracle", "ID=\"ol\"\nID_LIKE=\"fedora\"\n", "\"ol\"", "rh", false, false},
        {"arch", "NAME=\"Arch Linux\"\nID=arch\n", "arch", "", false, false},
        {"missing file", nullptr, "", "", false, false},
        {"'=' inside a value cuts it", "ID=debian=extra\n", "debian", "deb", true, false},
        {"leading blanks and CRLF accepted", "   ID=ubuntu\r\n", "ubuntu", "deb", true, false},
        {"blank before '=' hides the key", "ID =ubuntu\n", "", "", false, false},
        {"the later line wins", "ID=fedora\nID=debian\n", "debian", "deb", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Corvanta::Test::MachineTree tree;
        if (c.osRelease)
            tree.write("etc/os-release", c.osRelease);
        const OsInfo info = Utils::getOsInfo();
        EXPECT_EQ(info.id, c.id);
        EXPECT_EQ(info.family, c.family);
        EXPECT_EQ(Utils::isDebBasedSystem(), c.deb);
        const std::string units = c.suseUnits ? "/usr/lib/systemd/system" : "/lib/systemd/system";
        EXPECT_EQ(Utils::getSystemdUnitDir().toStdString(), tree.dir.path() + units);
    }
}

TEST(OsDetection, PackageManagerBits)
{
    struct Case {
        const char* what;
        FakeAnswer dpkg;
        FakeAnswer rpm;
        int expected;
        const char* line; // nullptr: nothing logged
    };
    const Case cases[] = {
        {"deb only", FakeAnswer::output("/usr/bin/dpkg-query\n"), FakeAnswer::exit(1), 2, "Uninstaller found deb pm"},
        {"rpm only", FakeAnswer::exit(1), FakeAnswer::output("/usr/bin/rpm\n"), 1, "Uninstaller found rpm pm"},
        {"both", FakeAnswer::output("/usr/bin/dpkg-query\n"), FakeAnswer::output("/usr/bin/rpm\n"), 3,
         "Uninstaller found both pms"},
        {"which complains instead of failing",
         FakeAnswer::output("which: no dpkg-query in (/usr/bin:/bin)\n"),
         FakeAnswer::output("which: no rpm in (/usr/bin:/bin)\n"), 0, nullptr},
        {"no which at all", FakeAnswer::startFailure(), FakeAnswer::startFailure(), 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Corvanta::Test::ScopedFakeCommands fake;
        fake->on("which", {"dpkg-query"}, c.dpkg);
        fake->on("which", {"rpm"}, c.rpm);
        Corvanta::Test::QtMessageCapture qt;
        EXPECT_EQ(Utils::detectPackageManager(), c.expected);
        if (c.line) {
            EXPECT_TRUE(qt.contains(c.line)) << qt.text();
        } else {
            EXPECT_FALSE(qt.contains("Uninstaller found")) << qt.text();
        }
    }
}
