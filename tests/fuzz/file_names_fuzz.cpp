// The file browser's text form of names and paths: the server sees a name as
// text (valid UTF-8 as itself, every other byte as a character of a private
// range) and sends such text back as the path of a listing, a download, a
// rename or a removal, which the agent turns into the file system's bytes.
//
// Input: the bytes of a name as the file system holds it, and the same bytes
// read as UTF-16 text a server could send. Checked beyond "no crash": every
// name without a zero byte comes back from its text byte for byte (so the
// agent acts on the very file it listed), and no text becomes a path holding
// a zero byte.

#include "fuzz_support.h"

#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const QByteArray native(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QString text = FileSystemBrowser::textOf(native);
    const QByteArray back = FileSystemBrowser::nativePath(text);
    if (!native.contains('\0') && back != native)
        std::abort(); // the listed name does not lead back to its file
    if (native.contains('\0') && !back.isEmpty())
        std::abort(); // a path with a zero byte

    const QString sent(reinterpret_cast<const QChar*>(data), static_cast<int>(size / 2));
    const QByteArray path = FileSystemBrowser::nativePath(sent);
    if (path.contains('\0'))
        std::abort();
    // What the agent names in its answer for that path is again a text that
    // leads to the same bytes.
    if (!path.isEmpty() && FileSystemBrowser::nativePath(FileSystemBrowser::textOf(path)) != path)
        std::abort();
    return 0;
}
