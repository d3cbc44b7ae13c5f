#pragma once
// A QCoreApplication for tests that need an event loop or an application
// thread. Creates one only when none exists and destroys only its own, so that
// fixtures can nest or run after one another.
//
//   class MyTest : public ::testing::Test { Corvanta::Test::ScopedCoreApplication app; };

#include <memory>

class QCoreApplication;

namespace Corvanta::Test {

class ScopedCoreApplication {
public:
    ScopedCoreApplication();
    ~ScopedCoreApplication();
    ScopedCoreApplication(const ScopedCoreApplication&) = delete;
    ScopedCoreApplication& operator=(const ScopedCoreApplication&) = delete;

    QCoreApplication* app() const;

private:
    std::unique_ptr<QCoreApplication> owned_;
};

// Runs the calling thread's event loop until pred() holds or timeoutMs passed;
// returns pred()'s last answer.
template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs);
// Serves the calling thread's events for ms milliseconds.
void processEventsFor(int ms);

} // namespace Corvanta::Test

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace Corvanta::Test {

template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() >= timeoutMs)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

} // namespace Corvanta::Test
