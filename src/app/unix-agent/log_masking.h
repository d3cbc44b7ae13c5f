#pragma once
// What the agent writes about its own command line and environment must not
// carry secrets: the credential switch "/PASSWORD:<value>", the value after
// the proxy option "-password", and environment values that hold passwords,
// tokens or keys (including credentials inside proxy addresses).

#include <QString>
#include <QStringList>

namespace AgentLogMasking {

inline constexpr char kMask[] = "***";

// The arguments as they may be logged: "/PASSWORD:x" becomes "/PASSWORD:***"
// and the argument after "-password" becomes "***" (both without regard to
// case). Everything else is kept.
QStringList maskArguments(const QStringList& arguments);
// One argument of a list, masked as maskArguments would mask the argument at
// that index.
QString maskedArgument(const QStringList& arguments, int index);

// One "NAME=value" environment entry as it may be logged: the value is
// masked when the name mentions a password, secret, token, key or credential;
// a "scheme://user:password@host" value keeps everything but the password.
QString maskEnvironmentEntry(const QString& entry);

// The process environment as Qt debug messages: "=== Start of System
// environment ===", each entry masked with three blanks in front (in the
// order the system keeps them), "=== End of System environment ===".
void logEnvironment();

} // namespace AgentLogMasking
