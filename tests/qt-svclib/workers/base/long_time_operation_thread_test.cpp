// The long-running operation base: progress, pause, stop, and exactly one
// `finished` however the operation ends.

#include "qt-svclib/workers/base/long_time_operation_thread.h"
#include "support/qt_app.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace {

// Counts to `steps`, one step a millisecond, after an optional gate; honours
// pausing; follows the contract literally (nothing at all when stopped first).
class StepOperation : public LongTimeOperationThread {
public:
    StepOperation(int steps, std::shared_future<void> gate = {})
        : LongTimeOperationThread("op-1", 7), steps_(steps), gate_(std::move(gate))
    {
    }
    QString description() const override { return "steps"; }

protected:
    void run() override
    {
        if (gate_.valid())
            gate_.wait();
        if (!running.load())
            return;
        for (int i = 1; i <= steps_; ++i) {
            waitWhilePaused();
            if (!running.load())
                break;
            msleep(1);
            emit execute_operation(opId, static_cast<short>(100 * i / steps_));
        }
        emit finished(opId, opType);
    }

private:
    int steps_;
    std::shared_future<void> gate_;
};

struct Recorder {
    explicit Recorder(LongTimeOperationThread& op)
    {
        QObject::connect(&op, &LongTimeOperationThread::finished, &op, [this](const QString& id, int type) {
            std::lock_guard<std::mutex> lock(m);
            finished.emplace_back(id, type);
        }, Qt::DirectConnection);
        QObject::connect(&op, &LongTimeOperationThread::execute_operation, &op, [this](const QString&, short pct) {
            std::lock_guard<std::mutex> lock(m);
            progress.push_back(pct);
        }, Qt::DirectConnection);
    }
    std::size_t finishedCount()
    {
        std::lock_guard<std::mutex> lock(m);
        return finished.size();
    }
    std::mutex m;
    std::vector<std::pair<QString, int>> finished;
    std::vector<short> progress;
};

class LongTimeOperationTest : public ::testing::Test {
protected:
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::QtMessageCapture qt;
};

TEST_F(LongTimeOperationTest, CompletedOperationReportsProgressAndFinishesOnce)
{
    StepOperation op(4);
    Recorder rec(op);
    op.start();
    ASSERT_TRUE(op.wait(2000));
    EXPECT_EQ(rec.progress, (std::vector<short>{25, 50, 75, 100}));
    ASSERT_EQ(rec.finishedCount(), 1u);
    EXPECT_EQ(rec.finished[0], std::make_pair(QString("op-1"), 7));
}

TEST_F(LongTimeOperationTest, StoppedBeforeItWasStartedFinishesOnce)
{
    StepOperation op(4);
    Recorder rec(op);
    op.stop();
    EXPECT_EQ(rec.finishedCount(), 1u);
    EXPECT_TRUE(qt.contains("stopped"));
    // Started anyway: run does nothing and nothing more is reported.
    op.start();
    ASSERT_TRUE(op.wait(2000));
    EXPECT_EQ(rec.finishedCount(), 1u);
    EXPECT_TRUE(rec.progress.empty());
}

TEST_F(LongTimeOperationTest, StoppedAfterStartButBeforeItsWorkFinishesOnce)
{
    std::promise<void> gate;
    StepOperation op(4, gate.get_future().share());
    Recorder rec(op);
    op.start();
    op.stop(); // the thread runs, the work has not begun
    EXPECT_EQ(rec.finishedCount(), 0u);
    gate.set_value();
    ASSERT_TRUE(op.wait(2000));
    EXPECT_EQ(rec.finishedCount(), 1u);
    EXPECT_TRUE(rec.progress.empty());
    op.stop(); // after the end: nothing more
    EXPECT_EQ(rec.finishedCount(), 1u);
}

TEST_F(LongTimeOperationTest, StopWakesAPausedOperation)
{
    StepOperation op(1000);
    Recorder rec(op);
    op.pause();
    op.start();
    Corvanta::Test::processEventsFor(30);
    EXPECT_TRUE(op.isRunning());
    EXPECT_TRUE(rec.progress.empty()); // paused before the first step

    op.resume();
    ASSERT_TRUE(Corvanta::Test::spinUntil([&] {
        std::lock_guard<std::mutex> lock(rec.m);
        return !rec.progress.empty();
    }, 2000));
    op.pause();
    op.stop();
    ASSERT_TRUE(op.wait(2000));
    EXPECT_EQ(rec.finishedCount(), 1u);
    EXPECT_LT(rec.progress.back(), 100);
    EXPECT_TRUE(qt.contains("paused"));
    EXPECT_TRUE(qt.contains("resumed"));
}

} // namespace
