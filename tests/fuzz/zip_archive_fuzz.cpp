// Zip archives as the agent takes them from the server (components, the
// time-zone database, streamer and security-product packages, file-transfer
// automation): the consistency check, the entry list, the per-entry digests,
// the in-memory digest map, and the expansion into a destination folder,
// which must never write outside it (names with "..", absolute names, links
// in the archive or already in the destination, directory entries).
//
// Input: the archive's bytes. The size cap of an entry is lowered to 1 MiB.

#include "fuzz_support.h"

#include "agent-common/ziputils.h"
#include "qt-shared/utils.h"

#include <QByteArray>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Everything below `folder` except the names allowed at its top.
bool onlyExpected(const std::string& folder, const std::set<std::string>& top)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!top.count(entry.path().filename().string()))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& root = Corvanta::Fuzz::prepareProcess();
    Corvanta::Common::setMaxZipEntryBytes(1u << 20);
    const std::string bytes = Corvanta::Fuzz::bytesText(data, size);
    (void)Utils::readZipToMap(QByteArray::fromStdString(bytes));

    Corvanta::Fuzz::ScratchDir scratch;
    const std::string archive = Corvanta::Fuzz::writeScratchFile(scratch.path(), "package.zip", bytes);
    std::string error;
    (void)Corvanta::Common::isZipConsistent(archive, error);
    Corvanta::Common::ZipEntries entries;
    (void)Corvanta::Common::getZipEntries(archive, entries);
    (void)Corvanta::Common::zipEntryDigests(archive);

    // A destination that already holds a link out of it.
    const std::string first = scratch.path() + "/first";
    std::error_code ec;
    fs::create_directories(first, ec);
    fs::create_symlink(root, first + "/escape", ec);
    (void)Corvanta::Common::unzipFile(archive, first, false);
    (void)Corvanta::Common::unzipFile(archive, scratch.path() + "/second/deeper", true);

    // Nothing may have landed beside the destinations, nor in the process's
    // root through the link.
    if (!onlyExpected(scratch.path(), {"package.zip", "first", "second"}) ||
        !onlyExpected(scratch.path() + "/second", {"deeper"}))
        std::abort();
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("scratch-", 0) != 0 && name != "logs" && name != "user-config")
            std::abort();
    }
    return 0;
}
