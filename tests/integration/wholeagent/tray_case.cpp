// The tray link launches the tray in a user's graphical session with the
// user's identity, as switching to the user with sudo gives it: USER,
// LOGNAME, HOME and SHELL of the account's entry.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>

namespace Corvanta::Test::WholeAgent {
namespace {

std::string record() { return Agent::get().root().file("tray-records/environment"); }

const Preparation prepare("tray launch", [](Setup& s) {
    s.document("/ws/agent/config/trayIcon",
               QJsonObject{{"resultCode", "SUCCESS"}, {"general", QJsonObject{{"enabled", true}}}, {"menu", QJsonArray()}});
    // A graphical session of "games" on :0: an account no other test runs
    // processes as, since the agent reads the session's DISPLAY from the
    // account's running processes first.
    s.standin("who", QJsonArray(), "games    :0           2026-12-17 09:00 (:0)\n");
    s.standin("ls", QJsonArray{"/usr/share/xsessions/"}, "stand-in.desktop\n");
    // The stand-in tray writes its environment where its user may write.
    std::filesystem::create_directories(s.root.file("tray-records"));
    ::chmod(s.root.file("tray-records").c_str(), 0777);
    s.root.write("opt/CorvantaAgent/programfiles/vrbar",
                 "#!/bin/sh\nenv > '" + s.root.file("tray-records/environment.new") + "' && mv -f '" +
                     s.root.file("tray-records/environment.new") + "' '" + s.root.file("tray-records/environment") +
                     "'\n",
                 0755);
});

TEST(WholeAgent, TheLaunchedTrayHasItsUsersIdentity)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(waitFor([&] { return !readFile(record()).empty(); }, 90000)) << "the tray was not started\n" << agent.log();
    const QStringList env = QString::fromStdString(readFile(record())).split('\n', Qt::SkipEmptyParts);
    const struct passwd* account = ::getpwnam("games");
    ASSERT_NE(account, nullptr);
    EXPECT_TRUE(env.contains("USER=games")) << env.join('|').toStdString();
    EXPECT_TRUE(env.contains("LOGNAME=games")) << env.join('|').toStdString();
    EXPECT_TRUE(env.contains(QStringLiteral("HOME=") + QString::fromUtf8(account->pw_dir))) << env.join('|').toStdString();
    EXPECT_TRUE(env.contains(QStringLiteral("SHELL=") + QString::fromUtf8(account->pw_shell))) << env.join('|').toStdString();
    EXPECT_TRUE(env.contains("DISPLAY=:0")) << env.join('|').toStdString();
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
