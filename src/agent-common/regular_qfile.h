#pragma once
// The Qt face of the shared opener (private_files.h): a QFile opened for
// reading on a descriptor that openOwnFile or openRegularFile handed out, so
// that a reader that streams through QFile never opens a FIFO, a socket or a
// device for its content. Resource paths (":/...") are opened as they are.

#include <QFile>
#include <QString>

namespace Corvanta::Common {

// `own`: the path is one of the agent's own files (no link followed, a
// special file moved aside, openOwnFile); otherwise openRegularFile. False
// when the file could not be had; `file` is then closed. A file opened on a
// descriptor has no name for Qt: remove or rename it by its path
// (QFile::remove(path)), not through `file`.
bool openForReading(QFile& file, const QString& path, bool own);

} // namespace Corvanta::Common
