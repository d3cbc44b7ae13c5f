#include "enforce_exit.h"

#include "agent-common/runDelayed.h"
#include "logging/vr_log.h"
#include "logging/vr_logger.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>
#include <unistd.h>

namespace {

std::mutex g_mutex;
EnforceExitSettings g_settings;

void endProcessNow(int code)
{
    // The main thread may be stuck anywhere (that is why this runs), so no
    // exit handlers or static destructors run under it: they could block or
    // crash on state the stuck thread holds and turn a clean 0 into a crash.
    flushLogFile();
    ::_exit(code);
}

} // namespace

void requestEventLoopQuit()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() == app->thread())
        QCoreApplication::quit();
    else
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

void setEnforceExitSettings(EnforceExitSettings settings)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = std::move(settings);
}

EnforceExitSettings enforceExitSettings()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_settings;
}

void enforceExit()
{
    const EnforceExitSettings settings = enforceExitSettings();
    RunDelayed& delayed = settings.runner ? *settings.runner : RunDelayed::instance();
    if (delayed.isActive())
        return;
    std::function<void()> quit = settings.quit ? settings.quit : requestEventLoopQuit;
    std::function<void(int)> exitProcess = settings.exitProcess ? settings.exitProcess : endProcessNow;
    delayed.add(settings.niceDelayMs, [quit] {
        VRLOG_INFO("EnforceExit will execute (nice)");
        quit();
        VRLOG_INFO("EnforceExit executed (nice)");
    });
    delayed.add(settings.rudeDelayMs, [exitProcess] {
        VRLOG_INFO("EnforceExit will execute (rude)");
        exitProcess(0);
    });
}
