#include "service_control.h"

#include "agent-common/process/command_runner.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <QFileInfo>

#include <mutex>

namespace {

constexpr int kCommandTimeoutMs = 30000;
const QString kServiceName = QStringLiteral("corvanta-agent");

std::mutex g_mutex;
std::shared_ptr<ServiceControl> g_control;

void runServiceCommand(const QString& tool, const QStringList& arguments, const QString& name)
{
    Corvanta::Common::CommandOptions options;
    options.mergeChannels = false;
    const auto result = Corvanta::Common::commandRunner().run(SystemServiceControl::toolPath(tool), arguments,
                                                              kCommandTimeoutMs, options);
    logProcessResult(result, name);
}

} // namespace

std::shared_ptr<ServiceControl> ServiceControl::instance()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_control)
        g_control = std::make_shared<SystemServiceControl>();
    return g_control;
}

void ServiceControl::setInstance(std::shared_ptr<ServiceControl> control)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_control = std::move(control);
}

QString SystemServiceControl::toolPath(const QString& absolutePath)
{
    if (Corvanta::Common::installRoot().empty())
        return absolutePath;
    return QFileInfo(absolutePath).fileName();
}

void SystemServiceControl::startService()
{
    runServiceCommand(QStringLiteral("/usr/sbin/service"), {kServiceName, QStringLiteral("start")},
                      QStringLiteral("service start"));
}

void SystemServiceControl::stopService()
{
    runServiceCommand(QStringLiteral("/usr/sbin/service"), {kServiceName, QStringLiteral("stop")},
                      QStringLiteral("service stop"));
}

void SystemServiceControl::disableService()
{
    runServiceCommand(QStringLiteral("/bin/systemctl"), {QStringLiteral("disable"), kServiceName},
                      QStringLiteral("systemctl disable"));
}

void SystemServiceControl::launchUninstaller(const QString& programPath)
{
    Utils::installUninstallService(programPath);
}

void logProcessResult(const Corvanta::Common::CommandResult& result, const QString& name)
{
    VRLOG_INFO("{} exit: '{}'", name, result.exitCode);
    if (result.failedToStart)
        VRLOG_INFO("{} did not start: {}", name, result.errorText);
    else if (result.timedOut)
        VRLOG_INFO("{} did not finish in time and was killed", name);
    if (!result.standardOutput.isEmpty())
        VRLOG_INFO("{} stdout: {}", name, QString::fromUtf8(result.standardOutput));
    if (!result.standardError.isEmpty())
        VRLOG_INFO("{} stderr: {}", name, QString::fromUtf8(result.standardError));
}
