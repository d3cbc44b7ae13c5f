#pragma once
// The agent service's control. Daemon::parseInput turns the command line
// into one of three process modes: a one-shot command ("-i", "-u", "-t",
// "-h", "--help", the credential store), a detached start through the
// service manager, or the daemon itself with its event loop (DAEMON_RUN set).
// The other operations stop, disable and restart the agent's own service
// "corvanta-agent" (through ServiceControl) and end the process in order.

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace Corvanta::AgentLib::Persistence::v1 {
class Context;
}

class Daemon {
public:
    // The whole command-line handling; the result is the exit status.
    static int parseInput(int argc, char** argv);

    // Logs where the program is; installs nothing (the package does). False.
    static bool install();
    // As root: stops and disables the service. False otherwise.
    static bool uninstall();
    // Stops the service.
    static void stop();
    // Stops the service; with disable also disables it. Always true.
    static bool unload(bool disable);
    static void startDetached();
    static void reloadUserAgents();
    // The process's stop request, from any thread: schedules the enforced
    // exit, stops the service (the service manager itself, or an unload) and
    // asks the event loop to quit.
    static void stopImmediately(bool viaService, const QString& reason);
    // The daemon's user and its environment (secrets masked) into the log.
    static void printEnvironment();

    // The start sequence of the running daemon, called once from the event
    // loop; true when the agent keeps running.
    static bool start();

    // Test seams. The start callback calls this function instead of start()
    // when one is set (empty restores start()).
    static void setStartFunction(std::function<bool()> start);
    // Asked before the switches are handled: true when the installer's token
    // was refused. Empty (the default): no token check.
    static void setInstallationTokenCheck(std::function<bool()> refused);
};

// Starts the removal of the agent: what integrations installed, the proxy
// settings, then the uninstaller outside this process. Always true.
bool uninstallAgent();
void loadDaemon(bool skipService);
void loadLaunchDaemon();
void loadUserAgents();
// Per-user launch agents exist on other platforms only: these log that none
// was found.
void loadUserAgent(const QString& name);
void unloadUserAgent(const QString& name);

// The credential store "<dataPath>/storage/resources.s3db" (the folder is
// created owner-only when missing); empty, with the reason on standard
// error, when it cannot be opened.
std::shared_ptr<Corvanta::AgentLib::Persistence::v1::Context> createPersistenceContext(const std::string& dataPath);

// Makes the variable part of the environment of every program the agent
// starts from now on (not of the agent itself); an empty value sets nothing.
void exportVariable(const char* name, const std::wstring& value);

// The running program's absolute path.
QString programFilePath();

// Connected by the daemon mode: a routed Unix signal (SIGTERM ends the
// process without touching the service; the others stop the service too)...
void handleUnixSignal(int signal, const QString& callInfo);
// ...the end of the event loop (stops the workers)...
void handleAboutToQuit();
// ...and the zero-delay start callback (start, or quit when it failed).
void runDaemonStart();
