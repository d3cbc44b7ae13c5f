// Start-up pieces of the tray in-process: the switch table, the user part of
// the log file name, and the wait for a system tray on a fake clock.

#include "tray_startup.h"
#include "tray_test_app.h"

#include "buildinfo/build_info.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <sstream>
#include <unistd.h>

using namespace Corvanta::Tray;

TEST(TraySwitches, AnswersAndExits)
{
    const auto& b = Corvanta::Common::buildInfo();
    struct Case {
        const char* arg;
        std::string out;
        bool exits;
    } cases[] = {
        {"-git-version", std::string(b.gitVersion) + "\n", true},
        {"-git-branch", std::string(b.gitBranch) + "\n", true},
        {"-git-hash", std::string(b.gitHash) + "\n", true},
        {"-app-buildts", std::string(b.appBuildTs) + "\n", true},
        {"-qt-version", "5.12.8\n", true},
        {"-bits", "8\n", true},
        {"-unknown", "", true},
        {"-GIT-HASH", "", true},
        {"-data-path", "", false},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        char name[] = "vrbar";
        char* argv[] = {name, const_cast<char*>(c.arg), nullptr};
        EXPECT_EQ(handleTraySwitches(2, argv, out), c.exits) << c.arg;
        EXPECT_EQ(out.str(), c.out) << c.arg;
    }
    std::ostringstream none;
    char name[] = "vrbar";
    char* argv[] = {name, nullptr};
    EXPECT_FALSE(handleTraySwitches(1, argv, none));
    EXPECT_EQ(none.str(), "");
}

TEST(TraySwitches, AppVersionKeepsThePartBeforeTheFirstDash)
{
    EXPECT_EQ(appVersionSwitchText("11.0.5635"), "11.0.5635.0");
    EXPECT_EQ(appVersionSwitchText("1.2.3-rc1-5"), "1.2.3.0");
    EXPECT_EQ(appVersionSwitchText("-x"), ".0");
    EXPECT_EQ(appVersionSwitchText(""), ".0");
}

TEST(TrayLogNames, UserPartIsLatinWithACapital)
{
    const std::pair<const char*, const char*> cases[] = {
        {"объект", "Obyekt"}, {"ЁЖ", "Yozh"},    {"admin", "Admin"},       {"UserX", "Userx"},
        {"", ""},             {"щука", "Schuka"}, {"Мария_1", "Mariya_1"}, {"иван.ёлкин", "Ivan.yolkin"},
    };
    for (const auto& [name, part] : cases)
        EXPECT_EQ(logFileUserPart(QString::fromUtf8(name)).toStdString(), part) << name;
    EXPECT_EQ(transliterateUserName(QString::fromUtf8("ЪЬъь")), "");
    EXPECT_EQ(transliterateUserName(QString::fromUtf8("Хэш")), "khesh");
}

TEST(TraySingleInstance, KeyIsTheRealUserIdNotTheUserVariable)
{
    Corvanta::Test::ScopedEnv user("USER", "someone-else");
    EXPECT_EQ(singleInstanceKey(), QStringLiteral("VRBarGUI_user_") + QString::number(::getuid()));
}

namespace {

struct FakeClock {
    int now = 0;
    int trayAt = -1; // fake second the tray appears; -1 never
    std::vector<int> pauses;
    TrayStartupSeams seams()
    {
        return {[this] { return trayAt >= 0 && now >= trayAt; },
                [this](int s) {
                    pauses.push_back(s);
                    now += s;
                }};
    }
};

} // namespace

TEST(TrayWait, TrayAppearingDuringAPauseIsSeenAtItsEnd)
{
    const std::pair<int, std::vector<int>> cases[] = {
        {0, {}},
        {5, {10}},
        {10, {10}},
        {50, {10, 30, 60}}, // during the third pause: seen after 100 s
        {1179, {10, 30, 60, 120, 240, 240, 480}},
    };
    for (const auto& [at, expected] : cases) {
        FakeClock clock;
        clock.trayAt = at;
        const TrayStartupSeams s = clock.seams();
        EXPECT_TRUE(waitForSystemTray(s.trayAvailable, s.sleepSeconds)) << at;
        EXPECT_EQ(clock.pauses, expected) << at;
    }
    FakeClock clock;
    clock.trayAt = 50;
    const TrayStartupSeams s = clock.seams();
    waitForSystemTray(s.trayAvailable, s.sleepSeconds);
    EXPECT_EQ(clock.now, 100);
}

TEST(TrayWait, NoTrayShowsTheBoxAndEndsWithOne)
{
    Corvanta::TrayTest::trayApp();
    FakeClock clock;
    QString title, text;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(20);
    EXPECT_EQ(awaitSystemTray(clock.seams()), 1);
    EXPECT_EQ(clock.now, 1180);
    EXPECT_EQ(title, "VRBar");
    EXPECT_EQ(text, "Unable to detect any system tray on this system.");

    FakeClock present;
    present.trayAt = 0;
    title.clear();
    EXPECT_EQ(awaitSystemTray(present.seams()), 0);
    EXPECT_TRUE(present.pauses.empty());
    EXPECT_TRUE(title.isEmpty());
}
