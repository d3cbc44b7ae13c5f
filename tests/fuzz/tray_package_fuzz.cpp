// The tray application's package as the agent installs it into the program
// folder: a tar archive, gzip-compressed or not, checked member by member
// (only "vrbar" and "vrbar.app.manifest", only regular files, a size cap),
// unpacked into a private folder and moved into place. Nothing may be
// written anywhere else, and a refused package leaves nothing behind.
//
// Input: the package's bytes.

#include "fuzz_support.h"

#include "qt-svclib/workers/ipc/tray_package.h"

#include <QString>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    Corvanta::Fuzz::ScratchDir scratch;
    const std::string archive = Corvanta::Fuzz::writeScratchFile(scratch.path(), "vrbar.tar.gz",
                                                                 Corvanta::Fuzz::bytesText(data, size));
    const QString programs = QString::fromStdString(scratch.path() + "/programs");
    QString error;
    const bool installed = Corvanta::TrayLink::installTrayPackage(QString::fromStdString(archive), programs, error);

    std::error_code ec;
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(scratch.path(), ec))
        top.insert(entry.path().filename().string());
    if (top != std::set<std::string>{"programs", "vrbar.tar.gz"})
        std::abort(); // written beside the program folder
    std::set<std::string> placed;
    for (const auto& entry : fs::directory_iterator(programs.toStdString(), ec)) {
        placed.insert(entry.path().filename().string());
        if (!fs::is_regular_file(fs::symlink_status(entry.path(), ec)))
            std::abort(); // a link or a folder in the program folder
    }
    for (const std::string& name : placed) {
        if (name != "vrbar" && name != "vrbar.app.manifest")
            std::abort(); // a member that is not allowed, or the private folder left behind
    }
    if (!installed && !placed.empty())
        std::abort(); // a refused package left files
    return 0;
}
