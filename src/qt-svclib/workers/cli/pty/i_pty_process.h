#pragma once
// A process on a pseudo-terminal: the shell of one remote terminal session.
// The session talks to it only through this interface, so tests can hand the
// session a fake in place of a real terminal.

#include <QByteArray>
#include <QStringList>

#include <cstdint>

class ShellProcess;

// The account a shell runs as. Group and user are switched only when both
// ids are above 0; otherwise the shell keeps the agent's own.
struct PtyTargetAccount {
    std::int32_t uid = 0;
    std::int32_t gid = 0;
    QString userName;
};

class IPtyProcess {
public:
    virtual ~IPtyProcess() = default;

    // Starts program (no arguments) with exactly the given environment
    // ("NAME=value" entries) on a new terminal of the given size. Afterwards
    // lastError() is empty exactly when the program runs.
    virtual bool start(const QString& program, const QStringList& environment, std::int16_t columns,
                       std::int16_t rows, const PtyTargetAccount& account) = 0;
    virtual QString lastError() const = 0;
    // The object whose readyRead / finished signals and state() report on the
    // running program; null before a start.
    virtual ShellProcess* notifier() = 0;
    // Every output byte received since the last call.
    virtual QByteArray readAll() = 0;
    // Queues keyboard input, written as the terminal takes it; false (nothing
    // queued) when nothing runs or the queue cannot take it all.
    virtual bool write(const QByteArray& bytes) = 0;
    // Ends the program and every process of its terminal session, and reaps
    // it. finished is not emitted for a kill; a program that ends by itself
    // takes its session's processes with it too.
    virtual void kill() = 0;
    virtual std::int64_t pid() const = 0;
};
