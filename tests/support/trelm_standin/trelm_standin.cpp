// Stand-in for the external patch engine in tests: accepts the engine's seven
// command lines, behaves as a scenario file says and writes the JSON output
// file the agent reads. It starts no program and reads no package database.
//
//   trelm-standin os-scan --mon-time 123 --os-distribution deb
//
// Scenario: $TRELM_STANDIN_SCENARIO, else scenario.json beside the program
// (the folder of argv[0]). It maps a command word to one step, or to a list of
// steps used one per run (the last repeats):
//   "report":           object; its members are written beside "monTime"
//                       (default: an empty successful report of the command)
//   "monTimeOffset":    added to the monTime written back
//   "output":           "write" (default), "none", or "invalid" (not JSON)
//   "distress_signals": written as the document's "distress_signals"
//   "stderr":           text written to standard error
//   "sleepMs":          sleep before the output is written
//   "pause":            {"atMs": N, "marker": path, "go": path}: once N ms of
//                       the sleep passed (N >= sleepMs: once the output is
//                       written, just before the exit) creates the marker
//                       file and waits until the go file exists (at most
//                       two minutes), so that a test acts at a known moment
//                       of the run
//   "child":            {"sleepMs": N, "record": path}: first starts a child
//                       (as the engine starts the package manager) and waits
//                       for it; the child sleeps N ms and writes how it ended
//                       to the record file: "finished", or "terminated" on
//                       SIGTERM (a SIGKILLed child writes nothing)
//   "daemon":           {"record": path, "sleepMs": N}: starts, as a package's
//                       maintainer script restarts its service, a process in
//                       a session of its own that is not waited for; it
//                       sleeps N ms (default ten minutes) unless killed. Its
//                       pid is written to the record file.
//   "crash":            true: SIGSEGV after the output is written
//   "exit":             exit code (default 0)
// Output: Trelm-<command>-output.json in $TRELM_STANDIN_OUTPUT_DIR, else in
// $CORVANTA_ROOT/opt/CorvantaAgent/programdata/jsonoutput. Every run appends
// {"pid": ..., "argv": [...]} as one line to calls.log beside the scenario
// (else in the output folder).

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using nlohmann::json;

namespace {

constexpr int UsageExit = 64;

struct Command {
    std::string word;
    std::string monTime;
};

bool isNumber(const std::string& text)
{
    std::size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// The command when the arguments are exactly one of the engine's command lines.
std::optional<Command> parse(const std::vector<std::string>& args)
{
    std::vector<std::string> a = args;
    if (!a.empty() && a.back() == "--dbg")
        a.pop_back();
    if (a.empty())
        return std::nullopt;
    const std::string word = a[0];
    std::size_t i = 1;
    auto take = [&](const char* expected) {
        if (i < a.size() && a[i] == expected) {
            ++i;
            return true;
        }
        return false;
    };
    auto value = [&](std::string& out) {
        if (i >= a.size())
            return false;
        out = a[i++];
        return true;
    };
    Command command{word, {}};
    std::string distribution;
    bool ok = false;
    if (word == "list") {
        ok = take("--enable-winget") && take("--mon-time") && value(command.monTime);
    } else if (word == "scan" || word == "upgrade") {
        ok = take("--mon-time") && value(command.monTime);
    } else if (word == "apply") {
        take("--force-close");
        ok = take("--mon-time") && value(command.monTime);
    } else if (word == "download") {
        ok = take("--mon-time") && value(command.monTime);
        take("--clear-cache");
    } else if (word == "os-scan" || word == "os-apply") {
        ok = take("--mon-time") && value(command.monTime) && take("--os-distribution") && value(distribution) &&
             !distribution.empty();
    }
    if (!ok || i != a.size() || !isNumber(command.monTime))
        return std::nullopt;
    return command;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string programFolder(const char* argv0)
{
    const std::string self = argv0 ? argv0 : "";
    if (self.find('/') != std::string::npos)
        return folderOf(self);
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? folderOf(std::string(buffer, static_cast<std::size_t>(n))) : std::string(".");
}

bool fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

json defaultReport(const std::string& word)
{
    const json empty = {{"data", json::array()}};
    const json noDownloads = {{"data", {{"succeeded", 0}, {"failed", 0}, {"deleted", 0}}}};
    if (word == "list")
        return {{"products", json::array()}};
    if (word == "scan")
        return {{"patch_scan_report", empty}, {"patch_download_report", noDownloads}};
    if (word == "apply")
        return {{"patch_apply_report", empty}, {"patch_scan_report", empty}};
    if (word == "upgrade")
        return {{"patch_upgrade_report", empty}};
    if (word == "download")
        return {{"patch_download_report", noDownloads}};
    if (word == "os-scan")
        return {{"os_patch_scan_report", empty}};
    return {{"os_patch_apply_report", empty}, {"os_patch_scan_report", empty}};
}

// Earlier runs of the command, counted in the call log.
std::size_t earlierRuns(const std::string& logPath, const std::string& word)
{
    std::ifstream in(logPath);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        const json entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains("argv") && entry["argv"].size() > 1 && entry["argv"][1] == word)
            ++count;
    }
    return count;
}

int childRecord = -1;

void childTerminated(int)
{
    static const char text[] = "terminated\n";
    if (::write(childRecord, text, sizeof text - 1) < 0) {
    }
    ::_exit(0);
}

// Sleeps the whole time, whatever signals interrupt it (for a forked child:
// only async-signal-safe calls).
void sleepAll(long long ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0) {
    }
}

// Runs the child step; returns when the child has ended.
void runChild(const json& child)
{
    const std::string record = child.value("record", std::string());
    const long long sleepMs = child.value("sleepMs", 0LL);
    const pid_t pid = ::fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        childRecord = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        struct sigaction action {};
        action.sa_handler = childTerminated;
        ::sigaction(SIGTERM, &action, nullptr);
        sleepAll(sleepMs);
        static const char text[] = "finished\n";
        if (::write(childRecord, text, sizeof text - 1) < 0) {
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts the daemon step's process and returns at once.
void startDaemon(const json& daemon)
{
    const long long sleepMs = daemon.value("sleepMs", 600000LL);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(null, fd);
        sleepAll(sleepMs);
        ::_exit(0);
    }
    if (pid > 0)
        std::ofstream(daemon.value("record", std::string()), std::ios::trunc) << pid << "\n";
}

// Creates the marker and waits for the go file (polled every 2 ms; a test
// double, bounded at two minutes).
void pauseHere(const json& pause)
{
    std::ofstream(pause.value("marker", std::string()), std::ios::trunc) << ::getpid() << "\n";
    const std::string go = pause.value("go", std::string());
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fileExists(go) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::optional<Command> command = parse(args);
    if (!command) {
        std::string line;
        for (const auto& a : args)
            line += " " + a;
        std::cerr << "trelm-standin: unsupported command line:" << line << "\n";
        return UsageExit;
    }

    std::string outputDir;
    if (const char* dir = std::getenv("TRELM_STANDIN_OUTPUT_DIR"); dir && *dir) {
        outputDir = dir;
    } else {
        const char* root = std::getenv("CORVANTA_ROOT");
        outputDir = std::string(root ? root : "") + "/opt/CorvantaAgent/programdata/jsonoutput";
    }

    std::string scenarioPath;
    if (const char* path = std::getenv("TRELM_STANDIN_SCENARIO"); path && *path)
        scenarioPath = path;
    else
        scenarioPath = programFolder(argv[0]) + "/scenario.json";
    const bool haveScenario = fileExists(scenarioPath);
    const std::string logPath = (haveScenario ? folderOf(scenarioPath) : outputDir) + "/calls.log";

    json step = json::object();
    if (haveScenario) {
        std::ifstream in(scenarioPath);
        const json scenario = json::parse(in, nullptr, false);
        if (scenario.is_discarded() || !scenario.is_object()) {
            std::cerr << "trelm-standin: unreadable scenario " << scenarioPath << "\n";
            return UsageExit;
        }
        if (scenario.contains(command->word)) {
            const json& entry = scenario[command->word];
            if (entry.is_array() && !entry.empty()) {
                const std::size_t run = earlierRuns(logPath, command->word);
                step = entry[std::min(run, entry.size() - 1)];
            } else if (entry.is_object()) {
                step = entry;
            }
        }
    }

    {
        json call = {{"pid", static_cast<long long>(::getpid())}, {"argv", json::array()}};
        call["argv"].push_back(argv[0] ? argv[0] : "");
        for (const auto& a : args)
            call["argv"].push_back(a);
        std::ofstream log(logPath, std::ios::app);
        log << call.dump() << "\n";
    }

    if (step.contains("stderr")) {
        const std::string text = step["stderr"].get<std::string>();
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    if (step.contains("daemon") && step["daemon"].is_object())
        startDaemon(step["daemon"]);
    if (step.contains("child") && step["child"].is_object())
        runChild(step["child"]);
    const long long sleepMs = step.value("sleepMs", 0LL);
    const json pause = step.contains("pause") && step["pause"].is_object() ? step["pause"] : json();
    const long long pauseAtMs = pause.is_object() ? pause.value("atMs", 0LL) : -1;
    if (pauseAtMs >= 0 && pauseAtMs < sleepMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseAtMs));
        pauseHere(pause);
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs - pauseAtMs));
    } else if (sleepMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }

    const std::string output = step.value("output", std::string("write"));
    const std::string path = outputDir + "/Trelm-" + command->word + "-output.json";
    if (output == "write") {
        json document = step.contains("report") ? step["report"] : defaultReport(command->word);
        document["monTime"] = std::stoll(command->monTime) + step.value("monTimeOffset", 0LL);
        if (step.contains("distress_signals"))
            document["distress_signals"] = step["distress_signals"];
        std::ofstream out(path, std::ios::trunc);
        out << document.dump(2) << "\n";
    } else if (output == "invalid") {
        std::ofstream out(path, std::ios::trunc);
        out << "{\"monTime\": " << command->monTime << ", not json\n";
    }

    if (pauseAtMs >= sleepMs)
        pauseHere(pause);

    if (step.value("crash", false)) {
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    return step.value("exit", 0);
}
