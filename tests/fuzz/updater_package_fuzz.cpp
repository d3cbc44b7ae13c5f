// A program package as the updater (and the component updater) installs it
// once its published SHA-256 matched: a gzip-compressed tar archive whose
// member named like the target program (and optionally "<name>.manifest")
// replaces the program file; every other member is skipped, and a wanted
// member that is not a regular file refuses the package. Nothing may land
// outside the program folder but the program and its manifest.
//
// Input: the package's bytes (its digest is computed here, as if the server
// had published it).

#include "fuzz_support.h"

#include "agent-common/commonutils_system.h"
#include "qt-shared/utils.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const std::string bytes = Corvanta::Fuzz::bytesText(data, size);
    const std::string raw = CommonUtils::sha256(bytes);
    const QString digest = QString::fromLatin1(QByteArray(raw.data(), static_cast<int>(raw.size())).toHex());

    Corvanta::Fuzz::ScratchDir scratch;
    const std::string folder = scratch.path() + "/programfiles";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string target = folder + "/corvanta-dadezozo";
    std::ofstream(target) << "old program";
    (void)Utils::replaceExecutable(QString::fromStdString(target), QByteArray::fromStdString(bytes), digest);

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.insert(entry.path().filename().string());
        if (!fs::is_regular_file(fs::symlink_status(entry.path(), ec)))
            std::abort(); // a link or a folder where the program is
    }
    for (const std::string& name : names) {
        if (name != "corvanta-dadezozo" && name != "corvanta-dadezozo.manifest")
            std::abort(); // left behind, or a member that was not asked for
    }
    if (!names.count("corvanta-dadezozo"))
        std::abort(); // the old program is gone and no new one took its place
    return 0;
}
