#include "qt-svclib/workers/remotefilebrowser/held_archive.h"

#include "qt-shared/utils.h"

#include <QRandomGenerator>

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::RemoteFileBrowser {
namespace {

using Corvanta::FsDetail::HeldEntry;
using Corvanta::Common::HeldFolder;

// One file as libzip's source: opened when libzip opens it, closed after.
struct HeldSource {
    explicit HeldSource(const HeldEntry& held) : entry(held) { zip_error_init(&error); }
    ~HeldSource()
    {
        if (fd >= 0)
            ::close(fd);
        zip_error_fini(&error);
    }
    HeldEntry entry;
    int fd = -1;
    zip_error_t error;
    QString why;
};

zip_int64_t readHeld(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* source = static_cast<HeldSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source->fd = source->entry.openForReading(&source->why);
        if (source->fd < 0) {
            zip_error_set(&source->error, ZIP_ER_OPEN, EACCES);
            return -1;
        }
        return 0;
    case ZIP_SOURCE_READ: {
        ssize_t got;
        do
            got = ::read(source->fd, data, static_cast<std::size_t>(length));
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            zip_error_set(&source->error, ZIP_ER_READ, errno);
            return -1;
        }
        return got;
    }
    case ZIP_SOURCE_CLOSE:
        if (source->fd >= 0)
            ::close(source->fd);
        source->fd = -1;
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(source->entry.node.size);
        st->mtime = static_cast<time_t>(source->entry.node.modifiedMs / 1000);
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The finished archive moved (or, across file systems, copied) into the
// folder under its name; never over an existing entry.
bool place(int tempFolder, const QByteArray& tempName, const HeldFolder& folder, const QByteArray& name)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(tempFolder, tempName.constData(), folder.fd(), name.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    const int in = ::openat(tempFolder, tempName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    const bool ok = Corvanta::Common::copyIntoNewFileAt(in, folder.fd(), name.toStdString(), 0600);
    ::close(in);
    return ok;
}

} // namespace

bool writeHeldArchive(const std::vector<HeldEntry>& files, const HeldFolder& folder, const QByteArray& name,
                      std::string& error)
{
    if (files.empty())
        return true;
    if (!folder.valid() || name.isEmpty() || name.contains('/')) {
        error = "the archive folder cannot be reached";
        return false;
    }
    const std::string tempDir = Utils::getTempDir();
    const int tempFolder = tempDir.empty() ? -1 : ::open(tempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFolder < 0) {
        error = "no private temporary folder";
        return false;
    }
    const QByteArray tempName =
        "vr-archive-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36) + ".zip";
    const std::string tempPath = tempDir + "/" + tempName.toStdString();
    int code = 0;
    zip_t* za = zip_open(tempPath.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        error = zip_error_strerror(&e);
        zip_error_fini(&e);
        ::close(tempFolder);
        return false;
    }
    bool ok = true;
    for (const HeldEntry& file : files) {
        auto* state = new HeldSource(file);
        zip_source_t* source = zip_source_function(za, readHeld, state);
        if (!source) {
            delete state;
            ok = false;
            break;
        }
        const std::string entryName = "/" + file.name.toStdString();
        if (zip_file_add(za, entryName.c_str(), source, ZIP_FL_ENC_GUESS) < 0) {
            zip_source_free(source);
            ok = false;
            break;
        }
    }
    if (!ok || zip_close(za) != 0) {
        error = zip_strerror(za);
        zip_discard(za);
        ::unlinkat(tempFolder, tempName.constData(), 0);
        ::close(tempFolder);
        return false;
    }
    // Private from the start (the folder is the agent's own); 0600 before
    // anybody else can see it.
    ok = ::fchmodat(tempFolder, tempName.constData(), 0600, 0) == 0;
    if (ok && !folder.stillAtItsPath()) {
        error = "the archive folder changed after it was authorised";
        ok = false;
    }
    if (ok && !place(tempFolder, tempName, folder, name)) {
        error = std::string("the archive cannot be placed: ") + std::strerror(errno);
        ok = false;
    }
    ::unlinkat(tempFolder, tempName.constData(), 0);
    ::close(tempFolder);
    return ok;
}

} // namespace Corvanta::RemoteFileBrowser
