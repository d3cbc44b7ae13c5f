// Keeps the live time-zone folder equal to the archive built into the agent.
// The new folder is expanded beside the live one (same file system, private
// mode) and swapped in; a failed swap puts the old folder back.

#include "qt-shared/utils.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/ziputils.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "agent-common/regular_qfile.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::atomic<int (*)(const char*, const char*)> g_rename{&std::rename};

int renamePath(const std::string& from, const std::string& to)
{
    return g_rename.load()(from.c_str(), to.c_str()) == 0 ? 0 : (errno ? errno : EIO);
}

std::string hexSha256(const std::string& bytes)
{
    const std::string raw = CommonUtils::sha256(bytes);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

std::string readAll(const std::string& path)
{
    // A regular file (a link to one included) or nothing: a FIFO in the zone
    // folder would hold the reader.
    QFile f;
    if (!Corvanta::Common::openForReading(f, QString::fromStdString(path), false))
        return {};
    const QByteArray data = f.readAll();
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

// Digest of every file below the live folder by its path relative to it
// (the archive's entry names); hidden entries are left out.
std::map<std::string, std::string> localDigests(const std::string& dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            out[fs::relative(it->path(), dir).string()] = hexSha256(readAll(it->path().string()));
    }
    return out;
}

bool copyEntries(const std::string& from, const std::string& to)
{
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = fs::path(to) / it->path().filename();
        std::error_code copyError;
        fs::copy(it->path(), target, fs::copy_options::overwrite_existing | fs::copy_options::recursive, copyError);
        if (copyError) {
            VRLOG_ERROR("Failed to copy {} to {}: {}", it->path().string(), target.string(), copyError.message());
            return false;
        }
    }
    return !ec;
}

// A private directory beside the live one: same file system, so renames
// work, and never a world-writable location.
std::string makeSibling(const std::string& live, const char* tag)
{
    std::string tmpl = live + "." + tag + "-XXXXXX";
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

bool swapIn(const std::string& fresh, const std::string& live)
{
    std::string backup = makeSibling(live, "bak");
    if (backup.empty()) {
        VRLOG_ERROR("Failed to create temporary directory for backup. Using .bak. {}", std::strerror(errno));
        backup = live + ".bak";
    }
    VRLOG_INFO("Using {} as backup location.", backup);
    std::error_code ec;
    const bool hadLive = fs::exists(live, ec);
    if (hadLive) {
        fs::remove_all(backup, ec); // the empty placeholder from mkdtemp
        if (const int err = renamePath(live, backup)) {
            VRLOG_ERROR("Move of {} failed: {}", live, std::strerror(err));
            if (!fs::exists(backup, ec) && !fs::create_directories(backup, ec)) {
                VRLOG_ERROR("Failed to create backup directory {}: {}", backup, ec.message());
                return false;
            }
            if (!copyEntries(live, backup)) {
                fs::remove_all(backup, ec);
                if (ec)
                    VRLOG_ERROR("Failed to delete backup {}: {}", backup, ec.message());
                return false;
            }
            fs::remove_all(live, ec);
            if (ec) {
                VRLOG_ERROR("Failed to delete original {}: {}", live, ec.message());
                return false;
            }
        }
    }
    auto restore = [&] {
        if (!hadLive)
            return;
        std::error_code rec;
        fs::remove_all(live, rec);
        if (const int err = renamePath(backup, live))
            VRLOG_ERROR("Failed to restore backup {} to {}: {}", backup, live, std::strerror(err));
    };
    if (const int err = renamePath(fresh, live)) {
        VRLOG_ERROR("Unable to move {} into {}: {}", fresh, live, std::strerror(err));
        if (!fs::exists(live, ec) && !fs::create_directories(live, ec)) {
            VRLOG_ERROR("Failed to create tzdata directory {}: {}", live, ec.message());
            restore();
            return false;
        }
        if (!copyEntries(fresh, live)) {
            restore();
            return false;
        }
    }
    if (hadLive || fs::exists(backup, ec)) {
        fs::remove_all(backup, ec);
        if (ec)
            VRLOG_ERROR("Failed to delete backup {}: {}", backup, ec.message());
    }
    return true;
}

} // namespace

void Utils::setTzDataRenameFunction(int (*renameFn)(const char*, const char*))
{
    g_rename.store(renameFn ? renameFn : &std::rename);
}

bool Utils::deployTzData()
{
    QFile resource(QStringLiteral(":/tzdatabase.zip"));
    const QByteArray archive = resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
    return deployTzDataFrom(archive, QString::fromStdString(Corvanta::Common::programDataDir() + "/tzdata"));
}

bool Utils::deployTzDataFrom(const QByteArray& archive, const QString& liveDirectory)
{
    if (archive.isEmpty()) {
        VRLOG_ERROR("Packed timezone database is empty so it's invalid.");
        return false;
    }
    const std::string live = liveDirectory.toStdString();
    const std::string liveArchive = live + "/tzdatabase.zip";
    const std::string packed(archive.constData(), static_cast<std::size_t>(archive.size()));

    if (hexSha256(packed) == hexSha256(readAll(liveArchive))) {
        VRLOG_DEBUG("Local tzdtata matches packed tzdata");
        const auto wanted = Corvanta::Common::zipEntryDigests(liveArchive);
        if (wanted.empty()) {
            VRLOG_INFO("Unable to get info from internal zip. Trusting good hash.");
            return true;
        }
        const auto local = localDigests(live);
        bool inSync = true;
        for (const auto& [entry, digest] : wanted) {
            // Entries are flat; a leading "/" (as our own zipper writes) names
            // the same file.
            const std::string name = entry.rfind('/', 0) == 0 ? entry.substr(1) : entry;
            auto it = local.find(name);
            const std::string have = it == local.end() ? std::string() : it->second;
            if (have != digest) {
                VRLOG_INFO("{} out of sync. {}:{} Replacing tzdata.", name, have, digest);
                inSync = false;
                break;
            }
        }
        if (inSync) {
            VRLOG_INFO("tzdata up to date.");
            return true;
        }
    }

    std::error_code ec;
    fs::create_directories(fs::path(live).parent_path(), ec);
    const std::string work = makeSibling(live, "new");
    if (work.empty()) {
        VRLOG_ERROR("Failed to create temporary directory");
        return false;
    }
    struct Cleanup {
        std::string path;
        ~Cleanup()
        {
            std::error_code e;
            fs::remove_all(path, e);
        }
    } cleanup{work};
    VRLOG_DEBUG("tzdata temporary path: {}", work + "/");

    struct statvfs vfs;
    if (::statvfs(work.c_str(), &vfs) == 0) {
        const unsigned long long availableMb =
            static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize / 1048576ULL;
        const unsigned long long neededMb = static_cast<unsigned long long>(archive.size()) / 1048576ULL;
        if (availableMb < neededMb) {
            VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "TZDATABASE_NO_SPACE",
                                fmt::format("Timezone Database needed. {} MB only temp location {} only has {} MB available",
                                            neededMb, work + "/", availableMb));
            return false;
        }
    }

    const std::string copy = work + "/tzdatabase.zip";
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        VRLOG_ERROR("Can't open output file {}", copy);
        return false;
    }
    const ssize_t written = ::write(fd, packed.data(), packed.size());
    int err = written < 0 ? errno : 0;
    // A close that fails may mean bytes that never reached the disk.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (written != static_cast<ssize_t>(packed.size()) || err != 0) {
        VRLOG_ERROR("File write discrepency. Wrote {} bytes. Error Msg: {}", written,
                    err != 0 ? std::strerror(err) : "short write");
        return false;
    }
    if (!Corvanta::Common::unzipFile(copy, work, false)) {
        VRLOG_ERROR("Unable to expand in temp area {} ", work + "/");
        return false;
    }
    ::chmod(work.c_str(), 0755);
    return swapIn(work, live);
}
