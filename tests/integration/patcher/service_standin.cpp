#include "service_standin.h"

#include <QProcess>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace Corvanta::Test {

namespace {

std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

pid_t pidIn(const std::string& file)
{
    const std::string text = readFile(file);
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0 ? static_cast<pid_t>(pid) : 0;
}

// The scripts run with whatever PATH the caller has: the system's tools are
// taken from the default path ("command -p").

// Runs the program as the unit would, restarting it; gives up after five
// starts within ten seconds.
const char* const kSupervisor = R"SH(
echo $$ > "$dir/supervisor.pid"
child=
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; [ -n "$child" ] && wait "$child"; command -p rm -f "$dir/agent.pid" "$dir/supervisor.pid"; exit 0' TERM INT
recent=
while :; do
    now=$(command -p date +%s)
    kept=
    n=0
    for t in $recent; do
        if [ $((now - t)) -lt 10 ]; then kept="$kept $t"; n=$((n + 1)); fi
    done
    recent=$kept
    if [ $n -ge 5 ]; then
        command -p touch "$dir/failed"
        command -p rm -f "$dir/agent.pid" "$dir/supervisor.pid"
        exit 0
    fi
    recent="$recent $now"
    echo start >> "$dir/starts"
    DAEMON_RUN=1 USER=root "$program" >> "$dir/console.log" 2>&1 &
    child=$!
    echo "$child" > "$dir/agent.pid"
    wait "$child"
    child=
    command -p rm -f "$dir/agent.pid"
    command -p sleep 0.2
done
)SH";

const char* const kSystemctl = R"SH(
alive() { [ -s "$1" ] && kill -0 "$(command -p cat "$1")" 2>/dev/null; }
case "$1" in
status)
    if [ -f "$dir/failed" ]; then echo "   Active: failed (Result: start-limit-hit)"; exit 3; fi
    if alive "$dir/supervisor.pid"; then
        if alive "$dir/agent.pid"; then echo "   Active: active (running)"; exit 0; fi
        echo "   Active: activating (auto-restart)"; exit 3
    fi
    echo "   Active: inactive (dead)"; exit 3 ;;
start)
    if [ -f "$dir/failed" ]; then
        echo "Job for corvanta-agent.service failed. Start request repeated too quickly."; exit 1
    fi
    alive "$dir/supervisor.pid" && exit 0
    command -p rm -f "$dir/supervisor.pid"
    command -p setsid /bin/sh "$dir/supervisor" < /dev/null >> "$dir/supervisor.log" 2>&1 &
    i=0
    while [ ! -s "$dir/supervisor.pid" ] && [ $i -lt 200 ]; do command -p sleep 0.05; i=$((i + 1)); done
    exit 0 ;;
stop)
    if alive "$dir/supervisor.pid"; then
        kill -TERM "$(command -p cat "$dir/supervisor.pid")"
        i=0
        while alive "$dir/supervisor.pid" && [ $i -lt 600 ]; do command -p sleep 0.05; i=$((i + 1)); done
    fi
    exit 0 ;;
reset-failed)
    command -p rm -f "$dir/failed"; exit 0 ;;
esac
exit 0
)SH";

} // namespace

ServiceStandIn::ServiceStandIn(FakePrograms& bin, const std::string& program) : dir_(bin.scratch() + "/service")
{
    makeDirs(dir_);
    makeDirs(bin.scratch() + "/../calls");
    const std::string header = "dir=" + shellQuote(dir_) + "\nprogram=" + shellQuote(program) + "\n";
    writeFile(dir_ + "/supervisor", header + kSupervisor);
    const std::string log = bin.scratch() + "/../calls/systemctl.log";
    script_ = bin.add("systemctl", header + "{ echo CALL; for a in \"$@\"; do printf 'ARG %s\\n' \"$a\"; done; } >> " +
                                       shellQuote(log) + "\n" + kSystemctl);
}

ServiceStandIn::~ServiceStandIn() { endAll(); }

int ServiceStandIn::run(const std::string& command, const QProcessEnvironment& env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(script_),
                  {QString::fromStdString(command), QStringLiteral("corvanta-agent.service")});
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

pid_t ServiceStandIn::programPid() const
{
    return pidIn(dir_ + "/supervisor.pid") != 0 ? pidIn(dir_ + "/agent.pid") : 0;
}

int ServiceStandIn::starts() const
{
    int n = 0;
    const std::string text = readFile(dir_ + "/starts");
    for (std::size_t at = text.find("start"); at != std::string::npos; at = text.find("start", at + 1))
        ++n;
    return n;
}

std::string ServiceStandIn::console() const { return readFile(dir_ + "/console.log"); }

void ServiceStandIn::endAll()
{
    run("stop", QProcessEnvironment::systemEnvironment());
    // What did not end in time goes by force: the supervisor's session holds
    // the program and whatever it started.
    const pid_t supervisor = pidIn(dir_ + "/supervisor.pid");
    const pid_t program = pidIn(dir_ + "/agent.pid");
    if (supervisor > 0 && ::getsid(supervisor) == supervisor)
        ::kill(-supervisor, SIGKILL);
    if (program > 0 && supervisor > 0 && ::getsid(program) == supervisor)
        ::kill(program, SIGKILL);
}

} // namespace Corvanta::Test
