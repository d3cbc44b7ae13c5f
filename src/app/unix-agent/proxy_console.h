#pragma once
// The console switches "-set-proxy" and "-remove-proxy": their prompts and
// argument parsing. What they store goes into the settings store and is
// picked up by the running service at its next proxy reload.

#include <QString>
#include <QStringList>

#include <iosfwd>

namespace ProxyConsole {

// Turns the terminal's echo off while a password is typed. The default acts
// on standard input when it is a terminal and does nothing otherwise.
class EchoControl {
public:
    virtual ~EchoControl() = default;
    // True when echo was switched off (and must be restored).
    virtual bool disable() = 0;
    virtual void restore() = 0;
};
EchoControl& terminalEcho();

// "-remove-proxy": marks the proxy configuration for removal. Returns the
// exit code (0).
int proxyRemovalConsole(std::ostream& out);

// "-set-proxy" with the arguments that follow it: "-host", "-port", "-user",
// "-password" (any case), each taking the next argument; with none, the
// values are asked on `in`. Returns 0 when stored, 1 for an empty host or a
// port that is not a whole number (nothing stored then).
int proxyConfigurationConsole(const QStringList& optionArguments, std::istream& in, std::ostream& out,
                              EchoControl& echo);

// Where the dialogues store their results: the settings store's proxy
// operations.
void storeProxyConfig(const QString& host, const QString& port, const QString& type, const QString& user,
                      const QString& password);
void markProxyRemoval();
// Removes every proxy setting (the uninstaller); with alsoAgentKey the
// sealed agent key as well.
void removeProxy(bool alsoAgentKey);

} // namespace ProxyConsole
