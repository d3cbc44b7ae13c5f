#include "agent-common/process/counting_command_runner.h"

namespace Corvanta::Common {

CountingCommandRunner::CountingCommandRunner(std::shared_ptr<ICommandRunner> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<SystemCommandRunner>())
{
}

CommandResult CountingCommandRunner::run(const QString& program, const QStringList& arguments, int timeoutMs,
                                         const CommandOptions& options)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(arguments.isEmpty() ? program : program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
    }
    return inner_->run(program, arguments, timeoutMs, options);
}

std::size_t CountingCommandRunner::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_.size();
}

std::vector<QString> CountingCommandRunner::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void CountingCommandRunner::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

} // namespace Corvanta::Common
