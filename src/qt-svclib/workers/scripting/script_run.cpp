#include "qt-svclib/workers/scripting/script_run.h"

#include "agent-common/process/run_marks.h"
#include "logging/vr_log.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace {

QString signalText(int signal)
{
    const char* description = ::sigdescr_np(signal);
    return description ? QStringLiteral("%1 (%2)").arg(signal).arg(QString::fromLocal8Bit(description))
                       : QString::number(signal);
}

QString durationText(int ms)
{
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

} // namespace

ScriptRun::ScriptRun(int outputLimit, QObject* parent)
    : QObject(parent),
      process_(std::make_unique<QScriptingProcess>()),
      mark_(QString::fromStdString(Corvanta::Common::newRunMark())),
      outputLimit_(outputLimit)
{
    process_->setOwnProcessGroup(true);
    process_->setEndsWithParent(true);
    process_->setProcessChannelMode(QProcess::MergedChannels);
    connect(process_.get(), &QProcess::started, this, &ScriptRun::onStarted);
    connect(process_.get(), &QProcess::readyRead, this, &ScriptRun::onReadyRead);
    connect(process_.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &ScriptRun::onFinished);
    connect(process_.get(), &QProcess::errorOccurred, this, &ScriptRun::onError);
}

ScriptRun::~ScriptRun()
{
    notify_ = false;
    if (!finished_) {
        cancelled_ = true;
        cancelReason_ = QStringLiteral("The agent stopped the script");
        killGroup();
        if (process_->state() != QProcess::NotRunning)
            process_->waitForFinished(5000);
        finish();
    }
    // The process object goes before the connections that point here.
    disconnect(process_.get(), nullptr, this, nullptr);
}

void ScriptRun::start(const QString& program, const QStringList& arguments, int timeLimitMs, Ended ended)
{
    ended_ = std::move(ended);
    timeLimitMs_ = timeLimitMs;
    QProcessEnvironment environment = process_->processEnvironment();
    if (environment.isEmpty())
        environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(Corvanta::Common::kRunMarkVariable), mark_);
    process_->setProcessEnvironment(environment);
    if (timeLimitMs > 0) {
        limit_ = new QTimer(this);
        limit_->setSingleShot(true);
        limit_->setTimerType(Qt::CoarseTimer);
        connect(limit_, &QTimer::timeout, this, &ScriptRun::onTimeLimit);
        limit_->start(timeLimitMs);
    }
    process_->start(program, arguments, QIODevice::ReadWrite);
}

void ScriptRun::cancel(const QString& reason)
{
    if (finished_ || cancelled_)
        return;
    cancelled_ = true;
    cancelReason_ = reason;
    VRLOG_INFO("Script cancelled: {}", reason.toStdString());
    killGroup();
}

ScriptRun::Outcome ScriptRun::wait()
{
    notify_ = false;
    if (finished_)
        return outcome_;
    QElapsedTimer elapsed;
    elapsed.start();
    if (pid_ == 0)
        process_->waitForStarted(30000);
    while (!finished_ && process_->state() != QProcess::NotRunning) {
        const qint64 left = timeLimitMs_ > 0 ? timeLimitMs_ - elapsed.elapsed() : 1000;
        if (left <= 0) {
            onTimeLimit();
            process_->waitForFinished(5000);
            break;
        }
        process_->waitForFinished(static_cast<int>(std::min<qint64>(left, 1000)));
    }
    return finish();
}

void ScriptRun::onStarted()
{
    pid_ = process_->processId();
    if (onStarted_)
        onStarted_();
}

void ScriptRun::onReadyRead()
{
    const QByteArray chunk = process_->readAll();
    const int room = outputLimit_ - output_.size();
    if (chunk.size() > room) {
        output_.append(chunk.left(std::max(room, 0)));
        truncated_ = true;
    } else {
        output_.append(chunk);
    }
}

void ScriptRun::onFinished()
{
    onReadyRead();
    finish();
}

void ScriptRun::onError(QProcess::ProcessError error)
{
    // Only a start that failed brings no "finished" of its own.
    if (error == QProcess::FailedToStart)
        finish();
}

void ScriptRun::onTimeLimit()
{
    if (finished_ || cancelled_)
        return;
    timedOut_ = true;
    VRLOG_WARN("Error executing script: no end after {} ms", timeLimitMs_);
    killGroup();
}

void ScriptRun::killGroup()
{
    // The child leads its group: everything it started that stayed there
    // ends with it.
    if (pid_ > 0)
        ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    if (process_->state() != QProcess::NotRunning)
        process_->kill();
}

ScriptRun::Outcome ScriptRun::finish()
{
    if (finished_)
        return outcome_;
    finished_ = true;
    if (limit_)
        limit_->stop();
    Outcome outcome;
    outcome.output = output_;
    outcome.truncated = truncated_;
    if (pid_ == 0) {
        outcome.failure = QStringLiteral("The script could not be started: %1").arg(process_->errorString());
        VRLOG_WARN("Error executing script: it did not start ({})", process_->errorString().toStdString());
    } else if (cancelled_) {
        outcome.failure = cancelReason_;
        outcome.cancelled = true;
    } else if (timedOut_) {
        outcome.failure = QStringLiteral("The script did not end within %1 and was ended").arg(durationText(timeLimitMs_));
    } else if (process_->exitStatus() != QProcess::NormalExit) {
        outcome.failure = QStringLiteral("The script was ended by signal %1").arg(signalText(process_->exitCode()));
        VRLOG_INFO("Error executing script, exit code: {}", process_->exitCode());
    } else {
        outcome.completed = true;
        outcome.exitCode = process_->exitCode();
    }
    // Nothing a failed run started outlives it.
    if (!outcome.completed && pid_ > 0)
        ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    runCleanups();
    outcome_ = outcome;
    if (notify_ && ended_) {
        // Later, from the event loop: the receiver may end this run.
        QMetaObject::invokeMethod(
            this, [this, outcome] {
                if (ended_)
                    ended_(outcome);
            },
            Qt::QueuedConnection);
    }
    return outcome;
}

void ScriptRun::runCleanups()
{
    std::vector<Cleanup> cleanups;
    cleanups.swap(cleanups_);
    for (Cleanup& cleanup : cleanups)
        cleanup();
}
