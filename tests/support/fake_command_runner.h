#pragma once
// Command runner double. Install it for a scope, tell it how each command
// answers, and look at the calls it received:
//
//   Corvanta::Test::ScopedFakeCommands fake;
//   fake->on("lsblk", {"-J"}, FakeAnswer::output("{...}"));
//   fake->on("pgrep", {"-x", "sshd"}, FakeAnswer::exit(1));
//   fake->onProgram("dmidecode", FakeAnswer::startFailure());
//   fake->on("sleepy", {}, FakeAnswer::timeout());
//   ... code under test (Utils::runCommand, commandRunner().run, ...) ...
//   EXPECT_TRUE(fake->wasCalled("lsblk", {"-J"}));
//
// Answers match by program and exact argument list first, then by program
// alone. Several answers for one command are used in order; the last one
// then repeats. A command with no answer fails to start ("execve: No such
// file or directory") and is listed in unmatchedCalls().

#include "agent-common/process/command_runner.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvanta::Test {

struct FakeAnswer {
    QByteArray standardOutput;
    QByteArray standardError;
    int exitCode = 0;
    bool crashed = false;
    bool failToStart = false;
    bool timeOut = false;
    QString errorText;
    qint64 pid = 4242;

    // Exit code 0 with this output.
    static FakeAnswer output(const QByteArray& standardOutput, const QByteArray& standardError = {});
    // Normal end with the given code and output.
    static FakeAnswer exit(int exitCode, const QByteArray& standardOutput = {}, const QByteArray& standardError = {});
    // Ended by a signal (exit code = the signal number).
    static FakeAnswer signal(int signalNumber, const QByteArray& standardOutput = {});
    static FakeAnswer startFailure(const QString& reason = QStringLiteral("execve: No such file or directory"));
    // Did not end in time; partialOutput is what had arrived before the kill.
    static FakeAnswer timeout(const QByteArray& partialOutput = {});
};

struct FakeCall {
    QString program;
    QStringList arguments;
    int timeoutMs = 0;
    Common::CommandOptions options;
};

class FakeCommandRunner : public Common::ICommandRunner {
public:
    using Handler = std::function<FakeAnswer(const FakeCall&)>;

    // Answer for the program with exactly these arguments.
    FakeCommandRunner& on(const QString& program, const QStringList& arguments, FakeAnswer answer);
    // Answer for the program with any arguments (used when no exact match).
    FakeCommandRunner& onProgram(const QString& program, FakeAnswer answer);
    // Computed answer for the program with any arguments.
    FakeCommandRunner& onProgram(const QString& program, Handler handler);
    // Answer for everything not matched otherwise (default: start failure).
    FakeCommandRunner& otherwise(FakeAnswer answer);

    Common::CommandResult run(const QString& program, const QStringList& arguments, int timeoutMs,
                              const Common::CommandOptions& options) override;

    std::vector<FakeCall> calls() const;
    std::vector<FakeCall> callsOf(const QString& program) const;
    std::vector<FakeCall> unmatchedCalls() const;
    bool wasCalled(const QString& program, const QStringList& arguments) const;
    void clearCalls();

private:
    struct Queue {
        std::vector<FakeAnswer> answers;
        std::size_t next = 0;
        FakeAnswer take();
    };

    mutable std::mutex mutex_;
    std::map<std::pair<QString, QStringList>, Queue> exact_;
    std::map<QString, Queue> byProgram_;
    std::map<QString, Handler> handlers_;
    FakeAnswer fallback_ = FakeAnswer::startFailure();
    std::vector<FakeCall> calls_;
    std::vector<FakeCall> unmatched_;
};

// Installs a fresh FakeCommandRunner as the process-wide runner for the scope.
class ScopedFakeCommands {
public:
    ScopedFakeCommands();
    FakeCommandRunner* operator->() const { return runner_.get(); }
    FakeCommandRunner& operator*() const { return *runner_; }
    std::shared_ptr<FakeCommandRunner> runner() const { return runner_; }

private:
    std::shared_ptr<FakeCommandRunner> runner_;
    Common::ScopedCommandRunner scope_;
};

} // namespace Corvanta::Test
