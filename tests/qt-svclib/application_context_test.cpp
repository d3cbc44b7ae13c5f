// The application context: the main-thread object and the restart handler.

#include "qt-svclib/application_context.h"
#include "support/log_capture.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <memory>
#include <thread>

namespace {

class ApplicationContextTest : public ::testing::Test {
protected:
    Corvanta::Test::ScopedCoreApplication app;
};

TEST_F(ApplicationContextTest, MainThreadObjectLivesInTheApplicationThreadWhereverItIsBuilt)
{
    std::shared_ptr<ApplicationContext> built;
    std::thread other([&] { built = std::make_shared<ApplicationContext>(); });
    other.join();
    ASSERT_NE(built->mainThreadObject(), nullptr);
    EXPECT_EQ(built->mainThreadObject()->objectName(), "MAINTH");
    EXPECT_EQ(built->mainThreadObject()->thread(), QCoreApplication::instance()->thread());

    // Work queued to it runs in the main thread's loop.
    bool ranInMain = false;
    QMetaObject::invokeMethod(built->mainThreadObject(), [&] {
        ranInMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    }, Qt::QueuedConnection);
    Corvanta::Test::spinUntil([&] { return ranInMain; }, 1000);
    EXPECT_TRUE(ranInMain);
}

TEST_F(ApplicationContextTest, RestartHandlerQuitsTheEventLoop)
{
    Corvanta::Test::LogCapture log;
    ApplicationContext context;
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    guard.start(2000);

    context.handleRestartAgent(); // returns at once; the loop ends shortly after
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(log.contains("Restart agent handler"));
}

} // namespace
