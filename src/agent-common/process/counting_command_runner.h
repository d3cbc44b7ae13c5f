#pragma once
// A command runner that counts (and names) the processes it starts, then
// hands each run to the runner it wraps. The benchmark of corvanta-collect
// installs it as the process-wide runner; tests use it to show which tools a
// collector still starts.

#include "agent-common/process/command_runner.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace Corvanta::Common {

class CountingCommandRunner final : public ICommandRunner {
public:
    // inner: the runner that really starts the programs; the system runner when null.
    explicit CountingCommandRunner(std::shared_ptr<ICommandRunner> inner = nullptr);

    CommandResult run(const QString& program, const QStringList& arguments, int timeoutMs,
                      const CommandOptions& options) override;

    // Runs since construction or the last reset.
    std::size_t count() const;
    // "program arg1 arg2 ..." of every run since the last reset, in order.
    std::vector<QString> commands() const;
    void reset();

private:
    std::shared_ptr<ICommandRunner> inner_;
    mutable std::mutex mutex_;
    std::vector<QString> commands_;
};

} // namespace Corvanta::Common
