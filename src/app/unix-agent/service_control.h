#pragma once
// Every call the agent makes into the service manager about its own service
// "corvanta-agent", and the hand-over of its removal to the system, go
// through one ServiceControl. The program uses SystemServiceControl; tests
// install a recording double.

#include <QString>
#include <QStringList>

#include <memory>

namespace Corvanta::Common {
struct CommandResult;
}

class ServiceControl {
public:
    virtual ~ServiceControl() = default;

    // "/usr/sbin/service corvanta-agent start"
    virtual void startService() = 0;
    // "/usr/sbin/service corvanta-agent stop"
    virtual void stopService() = 0;
    // "/bin/systemctl disable corvanta-agent"
    virtual void disableService() = 0;
    // Starts the removal of the agent outside this process (program path of
    // the running agent).
    virtual void launchUninstaller(const QString& programPath) = 0;

    // The process-wide instance: a SystemServiceControl unless replaced.
    static std::shared_ptr<ServiceControl> instance();
    // nullptr restores the system instance. Call before other threads use it.
    static void setInstance(std::shared_ptr<ServiceControl> control);
};

// The real one: each command through the process-wide command runner, with
// 30000 ms to finish; its exit code and output are logged, nothing else is
// made of a failure. The uninstaller is Utils::installUninstallService.
class SystemServiceControl : public ServiceControl {
public:
    void startService() override;
    void stopService() override;
    void disableService() override;
    void launchUninstaller(const QString& programPath) override;

    // The fixed tool path, or, in an installation relocated under
    // CORVANTA_ROOT (demo, integration tests), the tool's name looked up on
    // PATH so that stand-ins of the service manager answer.
    static QString toolPath(const QString& absolutePath);
};

// "<name> exit: '<code>'", then "<name> stdout: ..." and "<name> stderr: ..."
// when not empty.
void logProcessResult(const Corvanta::Common::CommandResult& result, const QString& name);
