#include "customfieldsadaptor/cf_ipc.h"

#include "base/root_paths.h"

#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace CFAdaptor {

namespace {

const int kConnectWaitMs = 100;

// The user of the process that serves the connected socket (as recorded by
// the kernel when it began listening); false when it cannot be learnt.
bool peerUser(const QLocalSocket& socket, uid_t& uid)
{
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return false;
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    uid = cred.uid;
    return true;
}

void drop(QLocalSocket& socket)
{
    socket.abort();
    if (socket.isOpen())
        socket.close();
}

} // namespace

QString ipcServerName()
{
    return QString::fromStdString(Corvanta::Common::rootedPath("/tmp/cfipc0"));
}

bool openIPCChannel(QLocalSocket& socket, QString& error)
{
    error.clear();
    socket.connectToServer(ipcServerName(), QIODevice::ReadWrite);
    socket.waitForConnected(kConnectWaitMs);
    if (socket.state() != QLocalSocket::ConnectedState || !socket.isOpen()) {
        error = socket.errorString();
        drop(socket);
        return false;
    }
    uid_t uid = 0;
    if (!peerUser(socket, uid)) {
        error = QStringLiteral("the user serving %1 cannot be determined").arg(ipcServerName());
        drop(socket);
        return false;
    }
    if (uid != 0 && uid != ::geteuid()) {
        error = QStringLiteral("%1 is served by user id %2, neither root nor the current user")
                    .arg(ipcServerName())
                    .arg(uid);
        drop(socket);
        return false;
    }
    return true;
}

void createIPCChannel(QLocalSocket& socket)
{
    QString ignored;
    openIPCChannel(socket, ignored);
}

} // namespace CFAdaptor
