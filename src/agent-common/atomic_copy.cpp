#include "agent-common/atomic_copy.h"

#include "agent-common/private_files.h"
#include "agent-common/regular_qfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace Corvanta::Common {

bool copyFileAtomically(const QString& source, const QString& target, unsigned mode, std::string* error)
{
    const auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    QFile in;
    if (!openForReading(in, source, false))
        return fail("cannot read " + source.toStdString() + ": " + std::strerror(errno));
    if (mode == kSourceMode) {
        struct stat st {};
        mode = ::stat(QFile::encodeName(source).constData(), &st) == 0 ? (st.st_mode & 07777) : 0444;
    }
    AtomicFileWriter out(QFile::encodeName(target).toStdString(), mode);
    if (!out.open())
        return fail(out.error());
    constexpr qint64 kChunk = 256 * 1024;
    QByteArray chunk;
    for (;;) {
        chunk = in.read(kChunk);
        if (chunk.isEmpty())
            break;
        if (!out.write(chunk.constData(), static_cast<std::size_t>(chunk.size())))
            return fail(out.error());
    }
    if (in.error() != QFileDevice::NoError) {
        out.discard();
        return fail("cannot read " + source.toStdString() + ": " + in.errorString().toStdString());
    }
    if (!out.commit())
        return fail(out.error());
    return true;
}

} // namespace Corvanta::Common
