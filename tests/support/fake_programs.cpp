#include "support/fake_programs.h"

#include <cstdlib>
#include <sstream>

namespace Corvanta::Test {

namespace {
// Single-quoted for /bin/sh.
std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
} // namespace

FakePrograms::FakePrograms() : binDir_(root_.file("bin"))
{
    makeDirs(binDir_);
    makeDirs(scratch());
    const char* old = std::getenv("PATH");
    const std::string path = binDir_ + (old && *old ? ":" + std::string(old) : std::string());
    path_ = std::make_unique<ScopedEnv>("PATH", path.c_str());
}

FakePrograms::~FakePrograms() { path_.reset(); }

std::string FakePrograms::scratch() const { return root_.file("scratch"); }

std::string FakePrograms::add(const std::string& name, const std::string& shellBody)
{
    return root_.write("bin/" + name, "#!/bin/sh\n" + shellBody, 0755);
}

std::string FakePrograms::addRecording(const std::string& name, const std::string& output, int exitCode)
{
    const std::string outputFile = root_.write("fixtures/" + name + ".out", output);
    const std::string log = root_.file("calls/" + name + ".log");
    makeDirs(root_.file("calls"));
    // One "CALL" line per call, then one "ARG <text>" line per argument.
    std::ostringstream body;
    body << "{ echo CALL; for a in \"$@\"; do printf 'ARG %s\\n' \"$a\"; done; } >> " << shellQuote(log) << "\n"
         << "command -p cat " << shellQuote(outputFile) << "\n"
         << "exit " << exitCode << "\n";
    return add(name, body.str());
}

std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readFile(root_.file("calls/" + name + ".log")));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "CALL")
            out.emplace_back();
        else if (line.rfind("ARG ", 0) == 0 && !out.empty())
            out.back().push_back(line.substr(4));
    }
    return out;
}

} // namespace Corvanta::Test
