// The crash handler: started by a crashing agent process from its fatal-signal
// handler while that process waits. It reads what it can about the crashed
// process from /proc and writes the crash report
// "<database>/crash-<time>-<pid>.json": the reporter's context (release,
// environment, tags, user, breadcrumbs) followed by the signal, the
// executable, the threads and the mapped files. Exit code 0 means the report
// is written; anything else makes the crashed process write a shorter one
// itself.
//
//   crashpad_handler --database DIR --pid PID --signal N --time SECONDS [--context FILE]

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool isNumber(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
    default: return "UNKNOWN";
    }
}

// The reporter's context as a JSON object without its closing brace.
std::string contextHead(const std::string& path)
{
    std::string text = path.empty() ? std::string() : trim(readText(path));
    if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
        text.pop_back();
        text = trim(text);
        if (text != "{")
            return text;
    }
    return "{\"type\":\"crash\",\"level\":\"fatal\",\"platform\":\"native\"";
}

std::string threadsOf(const std::string& proc)
{
    std::string out = "[";
    DIR* dir = ::opendir((proc + "/task").c_str());
    if (!dir)
        return "[]";
    bool first = true;
    while (const dirent* e = ::readdir(dir)) {
        const std::string tid = e->d_name;
        if (!isNumber(tid))
            continue;
        out += first ? "" : ",";
        first = false;
        out += "{\"tid\":" + tid + ",\"name\":" + jsonString(trim(readText(proc + "/task/" + tid + "/comm"))) + "}";
    }
    ::closedir(dir);
    return out + "]";
}

// Each mapped file once, with the lowest address it is mapped at.
std::string modulesOf(const std::string& proc)
{
    std::ifstream maps(proc + "/maps");
    std::map<std::string, std::string> bases;
    std::vector<std::string> order;
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        if (bases.count(path))
            continue;
        bases[path] = "0x" + line.substr(0, line.find('-'));
        order.push_back(path);
    }
    std::string out = "[";
    for (std::size_t i = 0; i < order.size(); ++i) {
        out += i ? "," : "";
        out += "{\"path\":" + jsonString(order[i]) + ",\"base\":" + jsonString(bases[order[i]]) + "}";
    }
    return out + "]";
}

bool writeReport(const std::string& path, const std::string& content)
{
    std::string tmp = path + ".tmpXXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    const char* p = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(tmp.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2)
        args[argv[i]] = argv[i + 1];
    const std::string database = args["--database"];
    const std::string pid = args["--pid"];
    const std::string sig = args["--signal"];
    const std::string time = args["--time"];
    if (database.empty() || !isNumber(pid) || !isNumber(sig) || !isNumber(time)) {
        std::fprintf(stderr, "usage: %s --database DIR --pid PID --signal N --time SECONDS [--context FILE]\n",
                     argc > 0 ? argv[0] : "crashpad_handler");
        return 2;
    }
    const std::string proc = "/proc/" + pid;
    char exe[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    const std::string executable = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();

    std::string report = contextHead(args["--context"]);
    report += ",\"signal\":" + sig;
    report += ",\"signal_name\":" + jsonString(signalName(std::atoi(sig.c_str())));
    report += ",\"pid\":" + pid;
    report += ",\"timestamp\":" + time;
    report += ",\"executable\":" + jsonString(executable);
    report += ",\"threads\":" + threadsOf(proc);
    report += ",\"modules\":" + modulesOf(proc);
    report += ",\"handler\":\"crashpad_handler\"}\n";
    return writeReport(database + "/crash-" + time + "-" + pid + ".json", report) ? 0 : 1;
}
