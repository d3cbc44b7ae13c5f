#pragma once
// A tray client that runs as another uid: forked, the ids dropped, then only
// raw system calls. It sends its frames and hands back what arrived within
// the wait.

#include "agent-common/tray_frame.h"
#include "support/qt_app.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Corvanta::Test {

inline std::vector<QString> exchangeAs(uid_t uid, const QString& socketPath, const std::vector<QJsonObject>& messages,
                                       int waitMs)
{
    namespace TrayFrame = Corvanta::Common::TrayFrame;
    QByteArray out;
    for (const auto& m : messages)
        out += TrayFrame::encode(QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
    const QByteArray path = QFile::encodeName(socketPath);
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            ::_exit(3);
        if (::write(s, out.constData(), static_cast<size_t>(out.size())) != out.size())
            ::_exit(4);
        char buf[65536];
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0)
                break;
            const ssize_t n = ::read(s, buf, sizeof(buf));
            if (n <= 0 || ::write(fds[1], buf, static_cast<size_t>(n)) != n)
                break;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    TrayFrame::Decoder decoder;
    std::vector<QString> answers;
    int status = 0;
    spinUntil(
        [&] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
                decoder.append(QByteArray(buf, static_cast<int>(n)));
            QString t;
            while (decoder.next(t) == TrayFrame::Decoder::Result::Frame)
                answers.push_back(t);
            return ::waitpid(pid, &status, WNOHANG) == pid;
        },
        waitMs + 5000);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
        decoder.append(QByteArray(buf, static_cast<int>(n)));
    QString t;
    while (decoder.next(t) == TrayFrame::Decoder::Result::Frame)
        answers.push_back(t);
    ::close(fds[0]);
    return answers;
}

// A tray client of `uid` that sends `message` every `intervalMs` for
// `durationMs` (reading whatever comes back), in a child process; returns
// its pid (end it with stopClient), -1 when it could not start.
inline pid_t repeatAs(uid_t uid, const QString& socketPath, const QJsonObject& message, int intervalMs,
                      int durationMs)
{
    namespace TrayFrame = Corvanta::Common::TrayFrame;
    const QByteArray frame = TrayFrame::encode(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    const QByteArray path = QFile::encodeName(socketPath);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0)
        ::_exit(2);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        ::_exit(3);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const auto elapsedMs = [&start] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    };
    long nextMs = 0;
    char buf[65536];
    while (elapsedMs() < durationMs) {
        if (elapsedMs() >= nextMs) {
            if (::write(s, frame.constData(), static_cast<size_t>(frame.size())) != frame.size())
                ::_exit(4);
            nextMs += intervalMs;
        }
        pollfd p{s, POLLIN, 0};
        const long wait = std::max(0L, nextMs - static_cast<long>(elapsedMs()));
        if (::poll(&p, 1, static_cast<int>(wait)) > 0 && ::read(s, buf, sizeof(buf)) <= 0)
            ::_exit(5);
    }
    ::_exit(0);
}

inline void stopClient(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace Corvanta::Test
