#pragma once
// The running processes of one installed program, found by what they run:
// /proc/<pid>/exe is the program, or, for a script, the program's
// interpreter with the program as argv[1]. Processes that merely share the
// program's name are never matched.

#include <QString>

#include <sys/types.h>
#include <vector>

namespace VLPeer {

std::vector<pid_t> processesOfProgram(const QString& program);
// Sends signal to each of them; answers how many there were.
int signalProgram(const QString& program, int signal);

} // namespace VLPeer
