#pragma once
// What the fuzz targets share: a quiet process whose fixed paths lie in a
// private temporary root, and the split of one input into the parts some
// targets hand to several parsers.
//
// Input forms (so that seeds stay readable files of real outputs):
// - a target that feeds several parsers reads the first line as the name of
//   the parser and the rest as its input ("lsblk\n<output of lsblk>");
// - a parser that takes two texts gets them separated by a line "--8<--".

#include "agent-common/process/command_runner.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Corvanta::Fuzz {

// Once per process, before anything else: logging and Qt messages off (a
// fuzzer runs millions of inputs), CORVANTA_ROOT set to a new private
// temporary folder, TZ fixed to UTC, and every external program the code
// under test would run answered by a runner that starts nothing (the
// program "fails to start") unless a target installs its own answers.
// Returns that folder.
const std::string& prepareProcess();

// Answers commands without running them: answer(program, arguments) gives
// the result (the default is a program that could not be started).
class AnsweringRunner final : public Common::ICommandRunner {
public:
    using Answer = std::function<Common::CommandResult(const QString& program, const QStringList& arguments)>;
    explicit AnsweringRunner(Answer answer = Answer()) : answer_(std::move(answer)) {}
    Common::CommandResult run(const QString& program, const QStringList& arguments, int timeoutMs,
                              const Common::CommandOptions& options) override;
    static Common::CommandResult notStarted();
    static Common::CommandResult output(const QByteArray& text, int exitCode = 0);

private:
    Answer answer_;
};

std::string bytesText(const std::uint8_t* data, std::size_t size);

struct Named {
    std::string name;
    std::string body;
};
// The first line (without its line end) and everything after it.
Named splitName(const std::string& text);

// The parts between lines that read exactly "--8<--"; always at least one.
std::vector<std::string> splitParts(const std::string& text);

// A new empty folder below the process's root, removed with its content
// when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One input's installation root: the programs' fixed paths (settings files,
// data folder) resolve below a new scratch folder, with a fresh settings
// store and a fixed pass phrase for sealed values, so that what one input
// stored never changes how the next is read. Restored when the object goes.
class ScopedInstallRoot {
public:
    ScopedInstallRoot();
    ~ScopedInstallRoot();
    ScopedInstallRoot(const ScopedInstallRoot&) = delete;
    ScopedInstallRoot& operator=(const ScopedInstallRoot&) = delete;
    const std::string& path() const { return dir_.path(); }

private:
    ScratchDir dir_;
};

// Writes the bytes to a new file below the process's root; returns its path.
std::string writeScratchFile(const std::string& folder, const std::string& name, const std::string& bytes);

} // namespace Corvanta::Fuzz
