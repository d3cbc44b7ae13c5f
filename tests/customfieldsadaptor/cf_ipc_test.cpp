// Opening the custom-field socket: the rooted name, the check of the user
// that serves it, and no second name.

#include "customfieldsadaptor/cf_ipc.h"

#include "support/qt_app.h"
#include "support/scoped_root.h"
#include "support/temp_dir.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace CFAdaptor;

namespace {

class CFChannel : public ::testing::Test {
protected:
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedRoot root;

    void SetUp() override { Corvanta::Test::makeDirs(root.path() + "/tmp"); }
};

TEST(CFChannelName, FixedNameWithoutRootAndRootedWithIt)
{
    {
        Corvanta::Test::ScopedEnv none("CORVANTA_ROOT", nullptr);
        EXPECT_EQ(ipcServerName(), "/tmp/cfipc0");
    }
    Corvanta::Test::ScopedEnv rooted("CORVANTA_ROOT", "/sandbox/r");
    EXPECT_EQ(ipcServerName(), "/sandbox/r/tmp/cfipc0");
}

TEST_F(CFChannel, ConnectsToTheServerOnTheRootedName)
{
    ASSERT_EQ(ipcServerName().toStdString(), root.path() + "/tmp/cfipc0");
    QLocalServer server;
    ASSERT_TRUE(server.listen(ipcServerName()));
    QLocalSocket socket;
    createIPCChannel(socket);
    EXPECT_TRUE(socket.isOpen());
    EXPECT_EQ(socket.state(), QLocalSocket::ConnectedState);
    EXPECT_TRUE(server.waitForNewConnection(1000));
}

TEST_F(CFChannel, NoServerLeavesTheSocketClosedWithTheSocketError)
{
    QLocalSocket socket;
    QString error;
    EXPECT_FALSE(openIPCChannel(socket, error));
    EXPECT_FALSE(socket.isOpen());
    EXPECT_FALSE(error.isEmpty());
}

// A server started by another user (nobody, 65534) in a forked child. The
// child binds as root, drops to the other user and only then listens: the
// kernel records the listening user as the peer of every connection.
class ForeignServer {
public:
    explicit ForeignServer(const std::string& path)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::setgid(65534) != 0 ||
                ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
                ::_exit(1);
            const char ok = 'r';
            if (::write(ready[1], &ok, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'r';
        ::close(ready[0]);
    }
    ~ForeignServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(CFChannel, RefusesAServerRunByAnotherUserAndTriesNoOtherName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a server as another user";
    QLocalServer fallback;
    ASSERT_TRUE(fallback.listen(QString::fromStdString(root.path() + "/tmp/cfipc_nonroot0")));
    ForeignServer foreign(root.path() + "/tmp/cfipc0");
    ASSERT_TRUE(foreign.ready());

    QLocalSocket socket;
    QString error;
    EXPECT_FALSE(openIPCChannel(socket, error));
    EXPECT_FALSE(socket.isOpen());
    EXPECT_NE(error.indexOf("65534"), -1) << error.toStdString();

    QLocalSocket second;
    createIPCChannel(second);
    EXPECT_FALSE(second.isOpen());
    EXPECT_FALSE(fallback.waitForNewConnection(200));
}

} // namespace
