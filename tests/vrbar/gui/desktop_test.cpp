// The real vrbar on a virtual X display with a window manager that offers a
// system tray (icewm), driven with xdotool and photographed with ImageMagick,
// against a fake agent socket in a temporary installation root. Screenshots
// stay in the build's test-artifacts/vrbar folder for a look.

#include "fake_agent.h"
#include "agent-common/tray_frame.h"
#include "tray_test_app.h"
#include "vrbar_process.h"

#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QRandomGenerator>
#include <QScreen>
#include <QJsonDocument>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QThread>

#include <functional>

using namespace Corvanta::TrayTest;
using Corvanta::Test::processEventsFor;
using Corvanta::Test::spinUntil;

namespace {

const QString kArtifacts = QStringLiteral(VRBAR_ARTIFACTS_DIR);

QString run(const QString& program, const QStringList& args, int timeoutMs = 10000)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(timeoutMs);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QStringList windows(const QStringList& searchArgs)
{
    const QString out = run("xdotool", QStringList{"search", "--onlyvisible"} + searchArgs);
    return out.isEmpty() ? QStringList() : out.split('\n');
}

QRect geometry(const QString& window)
{
    QRect r;
    for (const QString& line : run("xdotool", {"getwindowgeometry", "--shell", window}).split('\n')) {
        const QString value = line.section('=', 1);
        if (line.startsWith("X="))
            r.moveLeft(value.toInt());
        else if (line.startsWith("Y="))
            r.moveTop(value.toInt());
        else if (line.startsWith("WIDTH="))
            r.setWidth(value.toInt());
        else if (line.startsWith("HEIGHT="))
            r.setHeight(value.toInt());
    }
    return r;
}

QImage shot(const QString& name, const QString& window = "root")
{
    QDir().mkpath(kArtifacts);
    const QString path = kArtifacts + "/" + name;
    QFile::remove(path);
    run("import", {"-window", window, path}, 20000);
    return QImage(path);
}

void key(const QString& k)
{
    run("xdotool", {"key", k});
    processEventsFor(250);
}

// Pixels that differ between two pictures of the same size inside a rectangle.
int differingPixels(const QImage& a, const QImage& b, const QRect& area)
{
    int n = 0;
    const QRect r = area.intersected(a.rect()).intersected(b.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

QPoint findColor(const QImage& image, const QRect& area, QRgb color)
{
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) == (color & 0xFFFFFF))
                return QPoint(x, y);
    return QPoint(-1, -1);
}

class Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        trayApp();
        home_ = new Corvanta::Test::TempDir();
        wm_ = new QProcess();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home_->path()));
        wm_->setProcessEnvironment(env);
        wm_->start("icewm", QStringList());
        wm_->waitForStarted(10000);
        spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000);
    }
    static void TearDownTestSuite()
    {
        wm_->terminate();
        if (!wm_->waitForFinished(5000))
            wm_->kill();
        delete wm_;
        delete home_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "icewm offers no tray";
        world_.useDisplay = true;
        agent_ = std::make_unique<FakeAgent>(QString::fromStdString(world_.root() + "/tmp/vrsvc0"));
        ASSERT_TRUE(agent_->isListening());
    }
    QString logText() const
    {
        QString all;
        for (const QString& f : logFilesBelow(world_.runtimeDir()))
            all += QString::fromStdString(Corvanta::Test::readFile(world_.runtimeDir() + "/" + f.toStdString()));
        return all;
    }

    void openFormWithTwoScreenshots(QString& form, int& lastPlusX, const std::function<void()>& beforeShots = {});

    static inline QProcess* wm_ = nullptr;
    static inline Corvanta::Test::TempDir* home_ = nullptr;
    VrbarWorld world_;
    std::unique_ptr<FakeAgent> agent_;
};

const char* kMenuConfig = R"({
  "menu": [
    {"caption": "More", "menu": [{"caption": "Inner", "action": "app:showIconMessage Hi"}]},
    {"caption": "Disabled item", "status": false, "action": "app:aboutHandler"},
    {"caption": "About", "action": "app:aboutHandler"},
    {"caption": "Help", "action": "app:helpRequestForm"}
  ],
  "application": {"caption": "Corvanta test tray", "help": {"title": "x"}}
})";

} // namespace

TEST_F(Desktop, FindsTheTrayAndKeepsRunning)
{
    QProcess* vrbar = world_.start({});
    ASSERT_TRUE(spinUntil([&] { return logText().contains("This system has a systray"); }, 20000)) << logText().toStdString();
    ASSERT_TRUE(agent_->waitForCommand("getconfig"));
    processEventsFor(1500);
    EXPECT_EQ(vrbar->state(), QProcess::Running);
}

TEST_F(Desktop, EndsWhenNoAgentAnswers)
{
    agent_.reset(); // nothing listens
    int code = world_.run({}, {}, nullptr, nullptr, 30000);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(logText().contains("Connection error")) << logText().toStdString();
    EXPECT_TRUE(logText().contains("This system has a systray"));
}

TEST_F(Desktop, TrayIconMenuAndAboutBox)
{
    const QImage before = shot("desktop.png");
    world_.start({});
    ASSERT_TRUE(agent_->waitForCommand("getconfig", 1, 20000)) << logText().toStdString();
    EXPECT_TRUE(windows({"--classname", "vrbar"}).isEmpty()); // no icon before the configuration

    agent_->send(kMenuConfig);
    ASSERT_TRUE(spinUntil([&] { return !windows({"--classname", "vrbar"}).isEmpty(); }, 10000));
    const QString icon = windows({"--classname", "vrbar"}).first();
    const QRect iconRect = geometry(icon);
    EXPECT_GT(iconRect.width(), 0);
    processEventsFor(500);
    const QImage withIcon = shot("tray-icon.png");
    EXPECT_GT(differingPixels(before, withIcon, iconRect), 10);

    run("xdotool", {"mousemove", "--window", icon, "4", "4"});
    run("xdotool", {"click", "3"});
    ASSERT_TRUE(spinUntil([&] { return windows({"--classname", "vrbar"}).size() >= 2; }, 10000));
    processEventsFor(300);
    QStringList open = windows({"--classname", "vrbar"});
    open.removeAll(icon);
    ASSERT_EQ(open.size(), 1);
    const QRect menuRect = geometry(open.first());
    EXPECT_GT(menuRect.width(), 20);
    EXPECT_GT(menuRect.height(), 40);
    const QImage menuShot = shot("menu.png");
    EXPECT_GT(differingPixels(before, menuShot, menuRect), menuRect.width() * menuRect.height() / 4);

    key("Down");  // "More"
    key("Right"); // its sub-menu opens
    ASSERT_TRUE(spinUntil([&] { return windows({"--classname", "vrbar"}).size() >= 3; }, 5000));
    shot("menu-submenu.png");
    key("Left");
    key("Down"); // the disabled item is skipped: "About"
    key("Return");
    ASSERT_TRUE(spinUntil([&] { return !windows({"--name", "About this software"}).isEmpty(); }, 10000));
    const QString about = windows({"--name", "About this software"}).first();
    EXPECT_GT(geometry(about).height(), 50);
    processEventsFor(300);
    const QImage aboutShot = shot("about.png", about);
    EXPECT_FALSE(aboutShot.isNull());
    run("xdotool", {"windowactivate", "--sync", about});
    key("Return");
    EXPECT_TRUE(spinUntil([&] { return windows({"--name", "About this software"}).isEmpty(); }, 5000));
}

namespace {

// The agent's side of a help request: the remembered e-mail, remembering
// switched off, and `answer` ("messagebox_ok" or "messagebox_err") to the
// request.
void answerHelpRequests(FakeAgent& agent, const QString& answer)
{
    agent.onFrame = [&agent, answer](const QString& text) {
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString command = o.value("command").toString();
        if (command == "getconfig")
            agent.send(R"("command":{"type":"set_cache","email":"user@example.com"})");
        else if (command == "vrbar_get_disable_rememeber_flag")
            agent.send(R"("command":{"type":"vrbar_disable_rememeber_flag","disable_remember_data":true})");
        else if (command == "helprequest")
            agent.send(QString(R"("command":{"type":"%1"})").arg(answer));
    };
}

} // namespace

// Opens the help form from the tray menu and takes two screenshots through
// its picture cells (`beforeShots` runs once the form is open); the form's
// window and the x of the last plus sign.
void Desktop::openFormWithTwoScreenshots(QString& form, int& lastPlusX, const std::function<void()>& beforeShots)
{
    world_.start({});
    ASSERT_TRUE(agent_->waitForCommand("getconfig", 1, 20000)) << logText().toStdString();
    agent_->send(kMenuConfig);
    ASSERT_TRUE(spinUntil([&] { return !windows({"--classname", "vrbar"}).isEmpty(); }, 10000));
    const QString icon = windows({"--classname", "vrbar"}).first();
    run("xdotool", {"mousemove", "--window", icon, "4", "4"});
    run("xdotool", {"click", "3"});
    ASSERT_TRUE(spinUntil([&] { return windows({"--classname", "vrbar"}).size() >= 2; }, 10000));
    processEventsFor(300);
    key("Down");
    key("Down");
    key("Down"); // More, About (Disabled skipped), Help
    key("Return");
    ASSERT_TRUE(spinUntil([&] { return !windows({"--name", "Send support request"}).isEmpty(); }, 10000));
    form = windows({"--name", "Send support request"}).first();
    processEventsFor(500);
    if (beforeShots) {
        beforeShots();
        if (HasFatalFailure())
            return;
    }

    lastPlusX = -1;
    for (int i = 0; i < 2; ++i) {
        run("xdotool", {"mousemove", "2", "2"}); // no hover tint on the cells
        QPoint plus(-1, -1);
        // The placeholder shows (again, one cell further right after a shot).
        ASSERT_TRUE(spinUntil(
            [&] {
                const QImage now = shot(QString("form-%1.png").arg(i));
                plus = findColor(now, geometry(form), qRgb(50, 205, 50));
                return plus.x() > lastPlusX;
            },
            15000))
            << "placeholder not found";
        lastPlusX = plus.x();
        const int before = windows({"--classname", "vrbar"}).size();
        run("xdotool", {"mousemove", QString::number(plus.x()), QString::number(plus.y())});
        run("xdotool", {"click", "1"});
        ASSERT_TRUE(spinUntil([&] { return windows({"--classname", "vrbar"}).size() > before; }, 10000))
            << "no picture menu";
        processEventsFor(300);
        key("Down");   // "Take screenshot"
        key("Return");
        ASSERT_TRUE(spinUntil([&] { return !windows({"--name", "Send support request"}).isEmpty(); }, 10000));
    }
}

TEST_F(Desktop, HelpFormWithTwoScreenshotsAndAnErrorAnswer)
{
    answerHelpRequests(*agent_, "messagebox_err");
    QString form;
    int lastPlusX = -1;
    openFormWithTwoScreenshots(form, lastPlusX);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(spinUntil(
        [&] {
            run("xdotool", {"mousemove", "2", "2"});
            const QImage now = shot("form-2.png");
            return findColor(now, geometry(form), qRgb(50, 205, 50)).x() > lastPlusX;
        },
        15000));
    run("xdotool", {"mousemove", "2", "2"});
    processEventsFor(500);
    const QRect formRect = geometry(windows({"--name", "Send support request"}).first());
    const QImage formShot = shot("help-form.png");
    const QPoint plus = findColor(formShot, formRect, qRgb(50, 205, 50));
    ASSERT_GE(plus.x(), 0);
    // Left of the placeholder: two framed thumbnails whose insides differ
    // from the list's own background (taken right of the placeholder).
    const QRgb frame = qRgb(105, 105, 105) & 0xFFFFFF;
    int placeholderRight = plus.x();
    while (placeholderRight < formRect.right() && (formShot.pixel(placeholderRight, plus.y()) & 0xFFFFFF) != 0)
        ++placeholderRight;
    const QRgb background = formShot.pixel(std::min(placeholderRight + 15, formRect.right()), plus.y()) & 0xFFFFFF;
    int frames = 0, picturePixels = 0;
    for (int x = formRect.left(); x < plus.x(); ++x) {
        const QRgb c = formShot.pixel(x, plus.y()) & 0xFFFFFF;
        frames += c == frame && (formShot.pixel(x - 1, plus.y()) & 0xFFFFFF) != frame;
        picturePixels += c != frame && c != background;
    }
    EXPECT_GE(frames, 4);
    EXPECT_GT(picturePixels, 60);

    run("xdotool", {"windowactivate", "--sync", windows({"--name", "Send support request"}).first()});
    key("Return"); // Send is the default button
    ASSERT_TRUE(agent_->waitForCommand("helprequest", 1, 15000));
    const QJsonObject request = agent_->commands("helprequest").first();
    EXPECT_EQ(request.value("data").toObject().value("attachments").toArray().size(), 2);
    EXPECT_EQ(request.value("data").toObject().value("form").toObject().value("email").toString(), "user@example.com");
    ASSERT_TRUE(spinUntil([&] { return !windows({"--name", "Error"}).isEmpty(); }, 10000));
    processEventsFor(500);
    const QString error = windows({"--name", "Error"}).first();
    EXPECT_GT(geometry(error).width(), 50);
    shot("help-error.png");
    run("xdotool", {"windowactivate", "--sync", error});
    key("Escape"); // Cancel closes the form
    EXPECT_TRUE(spinUntil([&] { return windows({"--name", "Send support request"}).isEmpty(); }, 10000));
}

// Two screenshots of a busy screen (a window of random pixels fills most of
// it): a request of well over 12 MB that the agent's bound takes; the
// success box is shown and closes the form.
TEST_F(Desktop, HelpFormWithTwoBusyScreenshotsIsAnswered)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QImage noise(screen.width(), screen.height() - 80, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < noise.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            line[x] = 0xFF000000u | (random.generate() & 0xFFFFFFu);
    }
    QLabel busy;
    busy.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint |
                        Qt::WindowDoesNotAcceptFocus);
    busy.setAttribute(Qt::WA_ShowWithoutActivating);
    busy.setPixmap(QPixmap::fromImage(noise));
    busy.setGeometry(0, 0, noise.width(), noise.height());
    const auto showBusy = [&] {
        busy.show();
        // Shown once the screen has its pixels.
        ASSERT_TRUE(spinUntil(
            [&] {
                const QImage now = shot("busy.png");
                int same = 0;
                for (const QPoint p : {QPoint(20, 20), QPoint(20, 700), QPoint(1200, 40)})
                    same += !now.isNull() && (now.pixel(p) & 0xFFFFFF) == (noise.pixel(p) & 0xFFFFFF);
                return same == 3;
            },
            10000))
            << "the busy window is not on the screen";
        ASSERT_FALSE(windows({"--name", "Send support request"}).isEmpty());
    };

    answerHelpRequests(*agent_, "messagebox_ok");
    QString form;
    int lastPlusX = -1;
    openFormWithTwoScreenshots(form, lastPlusX, showBusy);
    if (HasFatalFailure())
        return;
    run("xdotool", {"windowactivate", "--sync", windows({"--name", "Send support request"}).first()});
    key("Return"); // Send is the default button
    ASSERT_TRUE(agent_->waitForCommand("helprequest", 1, 60000)) << "the fake agent takes what the agent takes";
    QString sent;
    for (const QString& t : agent_->received())
        if (t.contains("\"helprequest\""))
            sent = t;
    EXPECT_GT(Corvanta::Common::TrayFrame::frameBytes(sent), 12 * 1000 * 1000) << "the screenshots are busy";
    const QJsonArray attachments =
        agent_->commands("helprequest").first().value("data").toObject().value("attachments").toArray();
    ASSERT_EQ(attachments.size(), 2);
    for (const QJsonValue& a : attachments) {
        QImage back;
        ASSERT_TRUE(back.loadFromData(QByteArray::fromBase64(a.toObject().value("data").toString().toLatin1()), "PNG"));
        EXPECT_EQ(back.size(), screen.size()) << "sent at screen size";
    }
    ASSERT_TRUE(spinUntil([&] { return !windows({"--name", "Success"}).isEmpty(); }, 20000)) << logText().toStdString();
    processEventsFor(500);
    const QString box = windows({"--name", "Success"}).first();
    shot("help-success.png");
    run("xdotool", {"windowactivate", "--sync", box});
    key("Return");
    EXPECT_TRUE(spinUntil([&] { return windows({"--name", "Send support request"}).isEmpty(); }, 10000));
}
