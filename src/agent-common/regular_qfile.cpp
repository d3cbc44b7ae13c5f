#include "agent-common/regular_qfile.h"

#include "agent-common/private_files.h"

#include <unistd.h>

namespace Corvanta::Common {

bool openForReading(QFile& file, const QString& path, bool own)
{
    if (file.isOpen())
        file.close();
    if (path.startsWith(QLatin1Char(':'))) {
        file.setFileName(path);
        return file.open(QIODevice::ReadOnly);
    }
    const std::string name = QFile::encodeName(path).toStdString();
    const int fd = own ? openOwnFile(name) : openRegularFile(name);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace Corvanta::Common
