// The machine's own files as the Linux collectors read them through the
// host-file reader: /proc (memory, processor times, processes, routes,
// listening sockets, mounts, swaps), /sys/class/net, /sys/block with udev's
// device database, /etc (passwd, os-release, resolv.conf), the utmp file
// and the dpkg logs (also compressed).
//
// Input: files of a small machine, each a part "<absolute path>\n<content>",
// parts separated by lines "--8<--". A content "-> target" makes the path a
// symbolic link (the descriptors under /proc/<pid>/fd). The files are laid
// out in a fresh tree that stands for "/", and every reader runs on it.

#include "fuzz_support.h"

#include "base/host_files.h"
#include "qt-svclib/monitors/softwareinventorymonitor.h"
#include "qt-svclib/parsers/linuxcommands/netstat_output_parser.h"
#include "qt-svclib/workers/monitoring/linux/computer_system_data.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/linux/logged_on_user_data.h"
#include "qt-svclib/workers/monitoring/linux/memory_data.h"
#include "qt-svclib/workers/monitoring/linux/network_interface_data.h"
#include "qt-svclib/workers/monitoring/linux/os_data.h"
#include "qt-svclib/workers/monitoring/linux/port_status_data.h"
#include "qt-svclib/workers/monitoring/linux/process_data.h"
#include "qt-svclib/workers/monitoring/linux/sysfs_block_listing.h"

#include <QDateTime>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

using namespace Corvanta::Collectors;
using Corvanta::Common::HostFiles;

namespace {

// Lays one part out below root; false for a path that is not a plain
// absolute path (no "..", no empty or "." components).
bool place(const std::string& root, const std::string& part)
{
    const Corvanta::Fuzz::Named file = Corvanta::Fuzz::splitName(part);
    const std::string& path = file.name;
    if (path.size() < 2 || path.front() != '/' || path.size() > 200)
        return false;
    std::filesystem::path relative;
    std::size_t start = 1;
    int depth = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == ".." || ++depth > 8 ||
            component.find('\0') != std::string::npos)
            return false;
        relative /= component;
        start = end + 1;
    }
    const std::filesystem::path target = std::filesystem::path(root) / relative;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
        return false;
    std::filesystem::remove(target, ec);
    if (file.body.rfind("-> ", 0) == 0) {
        std::string link = file.body.substr(3);
        while (!link.empty() && link.back() == '\n')
            link.pop_back();
        return !link.empty() && link.find('\0') == std::string::npos &&
               ::symlink(link.c_str(), target.c_str()) == 0;
    }
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(file.body.data(), static_cast<std::streamsize>(file.body.size()));
    }
    return true;
}

QString hostText(const char* path)
{
    const std::optional<std::string> text = HostFiles::read(path);
    return text ? QString::fromUtf8(text->data(), static_cast<int>(text->size())) : QString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const std::vector<std::string> parts = Corvanta::Fuzz::splitParts(Corvanta::Fuzz::bytesText(data, size));
    if (parts.size() > 64)
        return 0;
    Corvanta::Fuzz::ScratchDir tree;
    for (const std::string& part : parts)
        place(tree.path(), part);
    Corvanta::Common::ScopedHostRoot root(tree.path());

    const QString meminfo = hostText("/proc/meminfo");
    (void)parseFreeStatic(freeTextFromMeminfo(meminfo));
    (void)memTotalBytes(meminfo);

    const QString stat = hostText("/proc/stat");
    const CpuTimes times = parseProcStatCpu(stat);
    (void)busyPercentBetween(CpuTimes{}, times);
    (void)busyPercentBetween(times, times);
    (void)bootTimeFromProcStat(stat);

    (void)routeLinesFromProc(hostText("/proc/net/route"));
    (void)listeningInodes(hostText("/proc/net/tcp"));
    (void)portStatusRows(listeningSockets());
    (void)netstatInterfacesFromSys();

    QJsonObject row;
    applyOsRelease(row, hostText("/etc/os-release"), true);
    (void)nameServers(hostText("/etc/resolv.conf"));

    const ProcessTable table = readProcessTable();
    (void)runningProcessRows(psRunningColumns(table), topSizes(table), true);
    for (const ProcessFacts& process : table.processes) {
        (void)table.percentCpuText(process);
        (void)table.userText(process);
        (void)table.niceText(process);
    }
    (void)passwdNames();
    (void)userNames();

    (void)loggedOnUserRows(whoTextFromUtmp(), QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    (void)dfTextFor({QStringLiteral("/"), QStringLiteral("/boot")}, [](const QString&) {
        return std::optional<VolumeFigures>(VolumeFigures{4096, 1000000, 250000, 200000});
    });
    (void)Corvanta::SoftwareInventory::readDpkgInstallDates();

    (void)blockListingFromSys();
    const QStringList swaps = parseSwaps(hostText("/proc/swaps"));
    const QList<MountEntry> mounts = parseMountinfo(hostText("/proc/self/mountinfo"));
    for (const MountEntry& mount : mounts)
        (void)lsblkQuoted(mountPointOf(mount.device, mount.source, mounts, swaps));
    return 0;
}
