#pragma once
// What the fuzz targets share: a quiet process whose fixed paths lie in a
// private temporary root, and the split of one input into the parts some
// targets hand to several parsers.
//
// Input forms (so that seeds stay readable files of real outputs):
// - a target that feeds several parsers reads the first line as the name of
//   the parser and the rest as its input ("lsblk\n<output of lsblk>");
// - a parser that takes two texts gets them separated by a line "--8<--".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Corvanta::Fuzz {

// Once per process, before anything else: logging and Qt messages off (a
// fuzzer runs millions of inputs), CORVANTA_ROOT set to a new private
// temporary folder, TZ fixed to UTC. Returns that folder.
const std::string& prepareProcess();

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

// Writes the bytes to a new file below the process's root; returns its path.
std::string writeScratchFile(const std::string& folder, const std::string& name, const std::string& bytes);

} // namespace Corvanta::Fuzz
