#pragma once
// A tray dialog wired to a fake agent in a temporary installation root, with
// every outside action (processes, URLs, balloons, quitting) recorded instead
// of done.

#include "fake_agent.h"
#include "translations.h"
#include "tray_test_app.h"
#include "tray_utils.h"
#include "vr_gui_worker.h"
#include "vrbar_gui.h"

#include "base/root_paths.h"
#include "support/scoped_root.h"

#include <QIcon>
#include <QUrl>

#include <memory>
#include <unistd.h>

namespace Corvanta::TrayTest {

struct Recorded {
    QStringList waited;    // runAndWait command lines
    QStringList detached;  // startDetached command lines
    QList<QUrl> opened;
    QStringList balloons;  // "title|text"
    QList<int> quits;
};

inline QString rootedSocket(const char* name)
{
    return QString::fromStdString(Common::rootedPath(name));
}

class TrayHarness {
public:
    // With `listenOn` empty no agent is started.
    explicit TrayHarness(const char* listenOn = "/tmp/vrsvc0")
    {
        trayApp();
        if (listenOn && *listenOn) {
            Test::makeDirs(root.path() + "/tmp");
            agent = std::make_unique<FakeAgent>(rootedSocket(listenOn));
        }
        seams.runAndWait = [this](const QString& line, int) { rec.waited << line; };
        seams.startDetached = [this](const QString& line) { rec.detached << line; };
        seams.openUrl = [this](const QUrl& url) { rec.opened << url; };
        seams.balloon = [this](const QString& title, const QString& text, const QIcon&, int) {
            rec.balloons << title + "|" + text;
            if (onBalloon)
                onBalloon(text);
        };
        seams.quit = [this](int code) { rec.quits << code; };
        seams.chooseImageFile = [this] { return chosenFile; };
    }

    VRGuiWorkerOptions options() const
    {
        VRGuiWorkerOptions o = VRGuiWorkerOptions::defaults();
        o.connectWaitMs = 300;
        o.retryDelayMs = 10;
        o.initialPause = nullptr;
        const uid_t me = ::getuid();
        o.peerAllowed = [me](uid_t uid) { return uid == 0 || uid == me; };
        return o;
    }

    VRBarGui* start(const QString& logFile = QStringLiteral("/tmp/vrbar.log"))
    {
        gui = std::make_unique<VRBarGui>(logFile, options(), &seams);
        if (agent)
            agent->waitForCommand(QStringLiteral("getconfig"));
        return gui.get();
    }
    VRBarGui* start(const VRGuiWorkerOptions& o)
    {
        gui = std::make_unique<VRBarGui>(QStringLiteral("/tmp/vrbar.log"), o, &seams);
        return gui.get();
    }

    Test::ScopedRoot root;
    std::unique_ptr<FakeAgent> agent;
    Recorded rec;
    TrayActionSeams seams;
    std::function<void(const QString&)> onBalloon;
    QString chosenFile;
    std::unique_ptr<VRBarGui> gui;
};

} // namespace Corvanta::TrayTest
