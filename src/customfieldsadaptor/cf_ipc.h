#pragma once
// The custom-field socket as a client sees it: the one name the agent
// listens on, and opening a connection to it. The agent uses the same two
// functions for its server's name and for the self-test of its server.

#include <QString>

class QLocalSocket;

namespace CFAdaptor {

// "/tmp/cfipc0" under the installation root (CORVANTA_ROOT).
QString ipcServerName();

// Connects the socket to ipcServerName(), waiting up to 100 ms. The socket is
// open afterwards only when the connection stands and the process serving it
// runs as root or as this process's own user: a socket served by anybody else
// would receive a script's secure chain token. No other name is tried.
void createIPCChannel(QLocalSocket& socket);

// As createIPCChannel; answers whether the socket is open and, when it is
// not, why (the socket's own error text, or the refused server's user).
bool openIPCChannel(QLocalSocket& socket, QString& error);

} // namespace CFAdaptor
