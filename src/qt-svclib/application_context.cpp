// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/application_context.h"


#include <QCoreApplication>
#include <QThread>
#include <QTimer>

ApplicationContext::ApplicationContext() : update_(makeSelfUpdate())
{
    mainThread_.setObjectName(QStringLiteral("MAINTH"));
    if (QCoreApplication* app = QCoreApplication::instance())
        mainThread_.moveToThread(app->thread());
}

ApplicationContext::~ApplicationContext() = default;

void ApplicationContext::handleRestartAgent()
{
    QTimer::singleShot(1, Qt::PreciseTimer, [] {
        VRLOG_INFO("Restart agent handler");
        QCoreApplication::quit();
    });
}
