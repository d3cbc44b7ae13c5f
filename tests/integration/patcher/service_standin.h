#pragma once
// A stand-in for the service manager of the agent's unit: "systemctl" first
// on PATH (a shell script, every call recorded like FakePrograms'
// recording programs), with a supervisor that runs the installed agent
// program as the unit would:
//
//   start corvanta-agent.service   runs the program (DAEMON_RUN=1, as root) and
//                                  starts it again 200 ms after it ended
//                                  (Restart=always); after 5 starts within 10 s
//                                  it gives up and the unit is failed
//                                  (start-limit-hit) until reset-failed; a start
//                                  of a failed unit is refused
//   stop corvanta-agent[.service]  ends the program and the supervisor
//   status corvanta-agent          "Active: active (running)", "activating
//                                  (auto-restart)", "failed (Result:
//                                  start-limit-hit)" or "inactive (dead)"
//   reset-failed ...               clears the failed state
//   anything else                  exits 0
//
// The supervisor runs in a session of its own; the destructor ends it and
// the program it started (by their recorded ids).

#include "support/fake_programs.h"

#include <QProcessEnvironment>

#include <string>
#include <sys/types.h>

namespace Corvanta::Test {

class ServiceStandIn {
public:
    // program: the installed agent program's path.
    ServiceStandIn(FakePrograms& bin, const std::string& program);
    ~ServiceStandIn();
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

    // "systemctl <command> corvanta-agent.service" run by the test with this
    // environment (which the program inherits on a start); its exit code.
    int run(const std::string& command, const QProcessEnvironment& env);
    // The program's process while the supervisor runs it (0: none).
    pid_t programPid() const;
    // How often the supervisor started the program.
    int starts() const;
    // What the program wrote to its standard output and error.
    std::string console() const;

private:
    void endAll();

    std::string dir_;
    std::string script_;
};

} // namespace Corvanta::Test
