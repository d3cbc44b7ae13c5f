#include "support/fake_command_runner.h"

#include <algorithm>

namespace Corvanta::Test {

FakeAnswer FakeAnswer::output(const QByteArray& standardOutput, const QByteArray& standardError)
{
    FakeAnswer a;
    a.standardOutput = standardOutput;
    a.standardError = standardError;
    return a;
}

FakeAnswer FakeAnswer::exit(int exitCode, const QByteArray& standardOutput, const QByteArray& standardError)
{
    FakeAnswer a = output(standardOutput, standardError);
    a.exitCode = exitCode;
    return a;
}

FakeAnswer FakeAnswer::signal(int signalNumber, const QByteArray& standardOutput)
{
    FakeAnswer a = exit(signalNumber, standardOutput);
    a.crashed = true;
    return a;
}

FakeAnswer FakeAnswer::startFailure(const QString& reason)
{
    FakeAnswer a;
    a.failToStart = true;
    a.errorText = reason;
    a.pid = 0;
    return a;
}

FakeAnswer FakeAnswer::timeout(const QByteArray& partialOutput)
{
    FakeAnswer a = output(partialOutput);
    a.timeOut = true;
    a.crashed = true;
    a.exitCode = 9;
    return a;
}

FakeAnswer FakeCommandRunner::Queue::take()
{
    const FakeAnswer& a = answers[next < answers.size() ? next : answers.size() - 1];
    if (next < answers.size())
        ++next;
    return a;
}

FakeCommandRunner& FakeCommandRunner::on(const QString& program, const QStringList& arguments, FakeAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    exact_[{program, arguments}].answers.push_back(std::move(answer));
    return *this;
}

FakeCommandRunner& FakeCommandRunner::onProgram(const QString& program, FakeAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    byProgram_[program].answers.push_back(std::move(answer));
    return *this;
}

FakeCommandRunner& FakeCommandRunner::onProgram(const QString& program, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[program] = std::move(handler);
    return *this;
}

FakeCommandRunner& FakeCommandRunner::otherwise(FakeAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(answer);
    return *this;
}

Common::CommandResult FakeCommandRunner::run(const QString& program, const QStringList& arguments, int timeoutMs,
                                             const Common::CommandOptions& options)
{
    const FakeCall call{program, arguments, timeoutMs, options};
    FakeAnswer answer;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        const auto exact = exact_.find({program, arguments});
        const auto byProgram = byProgram_.find(program);
        const auto byHandler = handlers_.find(program);
        if (exact != exact_.end()) {
            answer = exact->second.take();
        } else if (byProgram != byProgram_.end()) {
            answer = byProgram->second.take();
        } else if (byHandler != handlers_.end()) {
            handler = byHandler->second;
        } else {
            unmatched_.push_back(call);
            answer = fallback_;
        }
    }
    if (handler)
        answer = handler(call); // outside the lock: a handler may look at the calls

    Common::CommandResult r;
    r.failedToStart = answer.failToStart;
    r.errorText = answer.errorText;
    if (answer.failToStart)
        return r;
    r.pid = answer.pid;
    r.timedOut = answer.timeOut;
    r.exitCode = answer.exitCode;
    r.crashed = answer.crashed;
    if (options.mergeChannels) {
        r.standardOutput = answer.standardOutput + answer.standardError;
    } else {
        r.standardOutput = answer.standardOutput;
        r.standardError = answer.standardError;
    }
    // The options the real runner honours at the source.
    if (options.discardStandardOutput)
        r.standardOutput.clear();
    if (options.maxStandardErrorBytes > 0 && !options.mergeChannels)
        r.standardError.truncate(static_cast<int>(
            std::min<std::size_t>(options.maxStandardErrorBytes, static_cast<std::size_t>(r.standardError.size()))));
    return r;
}

std::vector<FakeCall> FakeCommandRunner::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<FakeCall> FakeCommandRunner::callsOf(const QString& program) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FakeCall> out;
    for (const auto& c : calls_) {
        if (c.program == program)
            out.push_back(c);
    }
    return out;
}

std::vector<FakeCall> FakeCommandRunner::unmatchedCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unmatched_;
}

bool FakeCommandRunner::wasCalled(const QString& program, const QStringList& arguments) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : calls_) {
        if (c.program == program && c.arguments == arguments)
            return true;
    }
    return false;
}

void FakeCommandRunner::clearCalls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    unmatched_.clear();
}

ScopedFakeCommands::ScopedFakeCommands() : runner_(std::make_shared<FakeCommandRunner>()), scope_(runner_) {}

} // namespace Corvanta::Test
