#pragma once
// IPtyProcess over forkpty(3): the child gets a new session with the
// terminal as its controlling terminal, the window size set before exec, and
// a failed exec is reported back through a close-on-exec pipe.

#include "qt-svclib/workers/cli/pty/i_pty_process.h"

#include <QPointer>

class ShellProcess;

class UnixPtyProcess : public IPtyProcess {
public:
    UnixPtyProcess();
    // Kills a running program. The ShellProcess goes through deleteLater,
    // because this object may be destroyed inside one of its signals.
    ~UnixPtyProcess() override;

    bool start(const QString& program, const QStringList& environment, std::int16_t columns, std::int16_t rows,
               const PtyTargetAccount& account) override;
    QString lastError() const override { return lastError_; }
    ShellProcess* notifier() override;
    QByteArray readAll() override;
    bool write(const QByteArray& bytes) override;
    void kill() override;
    std::int64_t pid() const override;

private:
    QString lastError_;
    QPointer<ShellProcess> shell_;
};
