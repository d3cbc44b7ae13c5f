#include "qt-svclib/workers/remotefilebrowser/components/largefileuploader/largefileuploader.h"
#include "qt-svclib/workers/remotefilebrowser/transfer_leftovers.h"

#include "agent-common/url_helpers.h"

#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/filesystembrowser/filesystembrowser.h"
#include "qt-svclib/filesystembrowser/held_path.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta {
namespace {

std::mutex& probeMutex()
{
    static std::mutex m;
    return m;
}
LargeFileUploader::CapacityProbe& probe()
{
    static LargeFileUploader::CapacityProbe p;
    return p;
}

bool realCapacity(LargeFileUploader::Capacity& out)
{
    const std::string dir = Utils::getTempDir();
    if (dir.empty())
        return false;
    QStorageInfo volume(QString::fromStdString(dir));
    if (!volume.isValid())
        return false;
    out.available = volume.bytesAvailable();
    out.total = volume.bytesTotal();
    return out.total > 0;
}

QByteArray randomBoundary()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

constexpr int kSliceMs = 200;
// What the uploader holds of the server's answer: its status line, within this.
constexpr qint64 kAnswerBufferBytes = 64 * 1024;

} // namespace

struct LargeFileUploader::Transfer {
    QString source;
    QString url;
    QString tempPath;
    int tempFd = -1;
    int sourceFd = -1; // the held file, open for reading
    qint64 size = 0;
    std::mutex mutex;
    std::condition_variable copied;
    qint64 copiedBytes = 0; // guarded by mutex
    bool copyDone = false;  // guarded by mutex
    std::atomic<bool> success{true};
};

LargeFileUploader::LargeFileUploader(QObject* parent) : QObject(parent)
{
    connect(this, &LargeFileUploader::worker_stopped, this, &LargeFileUploader::uploadEarlyExit,
            Qt::DirectConnection);
}

LargeFileUploader::~LargeFileUploader() = default;

void LargeFileUploader::setCapacityProbe(CapacityProbe p)
{
    std::lock_guard<std::mutex> lock(probeMutex());
    probe() = std::move(p);
}

void LargeFileUploader::uploadEarlyExit()
{
    earlyExit_.store(true);
}

void LargeFileUploader::abortUpload(const QString& message)
{
    earlyExit_.store(true);
    VRLOG_ERROR("Large File Upload Error: {}", message);
}

bool LargeFileUploader::diskCapacitySufficient(const QString& path)
{
    return diskCapacitySufficient(FsDetail::HeldEntry::hold(FileSystemBrowser::canonicalPath(path)));
}

bool LargeFileUploader::diskCapacitySufficient(const FsDetail::HeldEntry& source)
{
    Capacity capacity;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(probeMutex());
        known = probe() ? probe()(capacity) : realCapacity(capacity);
    }
    if (!known) {
        VRLOG_WARN("File Upload Error: the temporary volume cannot be measured for {}",
                   FileSystemBrowser::textOf(source.native));
        return false;
    }
    return diskCapacitySufficient(source, capacity);
}

bool LargeFileUploader::diskCapacitySufficient(const QString& path, const Capacity& capacity)
{
    return diskCapacitySufficient(FsDetail::HeldEntry::hold(FileSystemBrowser::canonicalPath(path)), capacity);
}

bool LargeFileUploader::diskCapacitySufficient(const FsDetail::HeldEntry& source, const Capacity& capacity)
{
    const QString path = FileSystemBrowser::textOf(source.native);
    // Only a regular file, never through a link, never a FIFO (which would
    // block the opener): the very file held for the transfer.
    const int fd = source.openForReading();
    struct stat st {};
    const bool readable = fd >= 0 && ::fstat(fd, &st) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!readable) {
        VRLOG_WARN("File Upload Error: Failed to open source file!!! {}", path);
        return false;
    }
    const qint64 size = static_cast<qint64>(st.st_size);
    if (size <= 0)
        return true;
    const double left =
        capacity.total > 0 ? static_cast<double>(capacity.available - size) / static_cast<double>(capacity.total) * 100.0
                           : 0.0;
    if (size >= capacity.available || left <= 5.0) {
        VRLOG_WARN("File Upload Error: Preserving the state of file: {} would cause disk space to fall below 5% "
                   ",Which could cause system instability. Aborting file upload!!!",
                   path);
        return false;
    }
    return true;
}

QString LargeFileUploader::copyTemplate(const QString& folder, const QString& fileName)
{
    const QString stamp = QDateTime::fromMSecsSinceEpoch(Common::Clock::instance().nowMs())
                              .toLocalTime()
                              .toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss"));
    // The source's name only tells whoever looks into the folder what the
    // copy is: cut to a part of it, so that a source whose name is as long as
    // a name may be still gets a copy.
    QString hint = fileName;
    while (FileSystemBrowser::nativePath(hint).size() > kCopyNameHintBytes) {
        hint.chop(1);
        if (!hint.isEmpty() && QChar::isHighSurrogate(hint.at(hint.size() - 1).unicode()))
            hint.chop(1);
    }
    // The prefix is what the next start looks for when a kill left the copy.
    return folder + QLatin1Char('/') + QLatin1String(RemoteFileBrowser::kUploadCopyPrefix) + stamp + QLatin1Char('_') + hint + QStringLiteral(".XXXXXX");
}

QByteArray LargeFileUploader::trailer(const QByteArray& boundary)
{
    return "\r\n--" + boundary + "--\r\n";
}

QByteArray LargeFileUploader::requestHead(const QString& url, const QString& fileName, const QString& mimeType,
                                          qint64 size, const QByteArray& boundary)
{
    const QUrl u(url);
    QByteArray target = u.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (u.hasQuery())
        target += "?" + u.query(QUrl::FullyEncoded).toUtf8();
    // The same target as the small-file path: the URL, then "?filesize=".
    target += "?filesize=" + QByteArray::number(size);

    // The name as the file system holds it, escaped so that no name can end
    // the quoted text or add header lines.
    const QByteArray disposition = QByteArray::fromStdString(
        Common::formDataDisposition("file", FileSystemBrowser::nativePath(fileName).toStdString()));
    const QByteArray partHead = "--" + boundary + "\r\n" + "Content-Disposition: " + disposition + "\r\n" +
                                "Content-Type: " + mimeType.toUtf8() + "\r\n\r\n";
    const qint64 length = partHead.size() + size + trailer(boundary).size();
    return "POST " + target + " HTTP/1.1\r\n" + "Host: " + u.host(QUrl::FullyEncoded).toUtf8() + ":" +
           QByteArray::number(u.port(443)) + "\r\n" + "Connection: keep-alive\r\n" +
           "Transfer-Encoding: identity\r\n" + "Content-Length: " + QByteArray::number(length) + "\r\n" +
           "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n" + partHead;
}

void LargeFileUploader::upload(const QString& file, const QString& url)
{
    upload(file, url, FsDetail::HeldEntry::hold(FileSystemBrowser::canonicalPath(file)));
}

void LargeFileUploader::upload(const QString& file, const QString& url, const FsDetail::HeldEntry& source)
{
    VRLOG_INFO("Starting largeFileUpload: {}", file);
    if (!diskCapacitySufficient(source)) {
        emit uploadError();
        return;
    }
    earlyExit_.store(false);
    const std::string dir = Utils::getTempDir();
    // Private folder, a name nobody can guess ahead, made exclusively (0600).
    QTemporaryFile temp(copyTemplate(QString::fromStdString(dir), QFileInfo(file).fileName()));
    if (dir.empty() || !temp.open()) {
        VRLOG_WARN("Large File Upload Error: Failed to open temp file!!! {}", temp.fileTemplate());
        emit uploadError();
        return;
    }
    Transfer t;
    t.source = file;
    t.url = url;
    t.tempPath = temp.fileName();
    t.tempFd = temp.handle();
    QString why;
    t.sourceFd = source.openForReading(&why);
    if (t.sourceFd < 0) {
        VRLOG_WARN("Large File Upload Error: {} is not read: {}", file, why);
        emit uploadError();
        return;
    }
    struct stat st {};
    t.size = ::fstat(t.sourceFd, &st) == 0 ? static_cast<qint64>(st.st_size) : 0;

    std::thread copier([this, &t] { fileCopyWorker(t); });
    {
        // An optional delay before the sender starts; it ends with the copy.
        std::unique_lock<std::mutex> lock(t.mutex);
        t.copied.wait_for(lock, std::chrono::milliseconds(sendDelayMs_),
                          [&] { return t.copyDone || earlyExit_.load(); });
    }
    std::thread sender([this, &t] { uploadWorker(t); });
    copier.join();
    sender.join();

    if (!t.success.load() || earlyExit_.load()) {
        VRLOG_WARN("Large File Upload Error: Upload of: {} Failed", t.tempPath);
        emit uploadError();
    } else {
        VRLOG_INFO("Upload of: {} Completed", t.tempPath);
        emit uploadCompleted();
    }
    temp.close();
    temp.remove();
}

void LargeFileUploader::fileCopyWorker(Transfer& t)
{
    bool ok = true;
    const int in = std::exchange(t.sourceFd, -1);
    if (in < 0) {
        VRLOG_WARN("Large File Upload Error: Failed to open source file: {} to {}", t.source, t.tempPath);
        ok = false;
    } else {
        std::unique_ptr<char[]> buffer(new char[kCopyBufferBytes]);
        qint64 written = 0;
        while (written < t.size && t.success.load() && !earlyExit_.load()) {
            const qint64 want = std::min<qint64>(t.size - written, kCopyBufferBytes - 1);
            const ssize_t got = ::read(in, buffer.get(), static_cast<size_t>(want));
            if (got <= 0) {
                ok = false; // the source shrank or cannot be read: the declared length cannot be met
                break;
            }
            qint64 done = 0;
            while (done < got) {
                const ssize_t w = ::pwrite(t.tempFd, buffer.get() + done, static_cast<size_t>(got - done),
                                           static_cast<off_t>(written + done));
                if (w <= 0)
                    break;
                done += w;
            }
            if (done != got) {
                VRLOG_WARN("Large File Upload Error: Failed to copy to temp file for upload!!! {} to {}", t.source,
                           t.tempPath);
                ok = false;
                break;
            }
            written += got;
            {
                std::lock_guard<std::mutex> lock(t.mutex);
                t.copiedBytes = written;
            }
            t.copied.notify_all();
        }
        ::close(in);
        if (earlyExit_.load())
            ok = false;
    }
    if (!ok)
        t.success.store(false);
    if (ok)
        VRLOG_INFO("Large File Upload completed copy of: {}", t.source);
    else
        VRLOG_WARN("Large File Upload Error: Failed to complete copy of: {}", t.source);
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.copyDone = true;
    }
    t.copied.notify_all();
}

void LargeFileUploader::uploadWorker(Transfer& t)
{
    const QUrl u(t.url);
    const QString host = u.host();
    QSslSocket socket;
    // Only the answer's status line is read: what the server sends beyond it
    // waits in a small buffer, never piles up while the body goes out.
    socket.setReadBufferSize(kAnswerBufferBytes);
    socket.connectToHostEncrypted(host, static_cast<quint16>(u.port(443)));
    QElapsedTimer clock;
    clock.start();
    while (!socket.isEncrypted()) {
        if (earlyExit_.load() || clock.elapsed() > connectMs_ || socket.state() == QAbstractSocket::UnconnectedState)
            break;
        socket.waitForEncrypted(kSliceMs);
    }
    if (!socket.isEncrypted()) {
        t.success.store(false);
        VRLOG_WARN("Large File Upload Error: Could not establish a secure connection to: {} ({})", host,
                   socket.errorString());
        socket.abort();
        return;
    }

    // Waits until at most `keep` bytes are left in the socket; false on a
    // stop, a drop or a stall longer than the limit.
    auto drain = [&](qint64 keep) -> bool {
        QElapsedTimer idle;
        idle.start();
        qint64 pending = socket.bytesToWrite() + socket.encryptedBytesToWrite();
        while (pending > keep) {
            if (earlyExit_.load())
                return false;
            if (socket.state() != QAbstractSocket::ConnectedState) {
                abortUpload(QStringLiteral("Socket is closed"));
                return false;
            }
            if (idle.elapsed() > stallMs_) {
                abortUpload(QStringLiteral("Write Error"));
                return false;
            }
            // flush() writes until the kernel takes no more; only then wait
            // for the socket to become writable again.
            if (!socket.flush())
                socket.waitForBytesWritten(kSliceMs);
            const qint64 now = socket.bytesToWrite() + socket.encryptedBytesToWrite();
            if (now < pending)
                idle.restart();
            pending = now;
        }
        return true;
    };
    auto send = [&](const QByteArray& bytes) -> bool {
        if (socket.state() != QAbstractSocket::ConnectedState) {
            abortUpload(QStringLiteral("Socket is closed"));
            return false;
        }
        // Handed to the socket in slices: the TLS layer copies and encrypts
        // each write as a whole, and large writes make it move memory around
        // far more than the data itself.
        constexpr int kSlice = 256 * 1024;
        for (int at = 0; at < bytes.size(); at += kSlice) {
            const int n = std::min(kSlice, bytes.size() - at);
            if (socket.write(bytes.constData() + at, n) != n) {
                abortUpload(QStringLiteral("Write Error"));
                return false;
            }
            if (!drain(kSlice))
                return false;
        }
        return drain(0); // a piece goes out whole before the next one is read
    };

    const QByteArray boundary = randomBoundary();
    const QString name = QFileInfo(t.source).fileName();
    // By the name only: the source is read through its held descriptor, never by its path.
    const QString mime = QMimeDatabase().mimeTypeForFile(t.source, QMimeDatabase::MatchExtension).name();
    const QByteArray head = requestHead(t.url, name, mime, t.size, boundary);
    VRLOG_INFO("Large File Upload sending to {}?filesize={}", t.url, t.size);

    const int in = ::open(QFile::encodeName(t.tempPath).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        t.success.store(false);
        socket.abort();
        return;
    }
    auto percent = [&](qint64 remain) {
        const double p = t.size > 0 ? static_cast<double>(t.size - remain) / static_cast<double>(t.size) * 100.0 : 100.0;
        return QString::number(p, 'g', 6) + QLatin1Char('%');
    };

    QByteArray piece;
    qint64 remain = t.size;
    qint64 offset = 0;
    bool first = true;
    bool ok = true;
    while (remain > 0 && ok) {
        if (!t.success.load() || earlyExit_.load()) {
            ok = false;
            break;
        }
        emit uploadProgress(t.size, remain, percent(remain));
        // Wait for copied bytes beyond what was sent.
        qint64 available = 0;
        {
            std::unique_lock<std::mutex> lock(t.mutex);
            QElapsedTimer idle;
            idle.start();
            while (t.copiedBytes <= offset && !t.copyDone && !earlyExit_.load() && idle.elapsed() <= stallMs_)
                t.copied.wait_for(lock, std::chrono::milliseconds(kSliceMs));
            available = t.copiedBytes - offset;
        }
        if (available <= 0) {
            ok = false; // stopped, stalled, or the copy ended short
            break;
        }
        const qint64 want = std::min(available, kPieceBytes - 1);
        piece.resize(static_cast<int>(want));
        const ssize_t got = ::pread(in, piece.data(), static_cast<size_t>(want), static_cast<off_t>(offset));
        if (got <= 0) {
            abortUpload(QStringLiteral("Large File Upload Error: Error reading tmp file"));
            ok = false;
            break;
        }
        piece.resize(static_cast<int>(got));
        offset += got;
        remain -= got;
        if (first) {
            first = false;
            ok = send(head + piece);
        } else {
            ok = send(piece);
        }
    }
    ::close(in);
    if (ok && first)
        ok = send(head); // a source of 0 bytes: the head, then the trailer
    if (ok && !earlyExit_.load() && t.success.load())
        ok = send(trailer(boundary));
    else
        ok = false;

    if (ok) {
        // The server's status line decides.
        QElapsedTimer idle;
        idle.start();
        while (!socket.canReadLine() && socket.bytesAvailable() < kAnswerBufferBytes && !earlyExit_.load() &&
               idle.elapsed() <= stallMs_ && socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForReadyRead(kSliceMs);
        // A status line longer than the buffer is no answer: one of exactly
        // the buffer's size (its CRLF included) is read whole, one byte more
        // is refused even when the socket happens to hold its end already.
        const QByteArray read = socket.canReadLine() ? socket.readLine(kAnswerBufferBytes + 1) : QByteArray();
        const QByteArray line = read.endsWith('\n') ? read.trimmed() : QByteArray();
        const QList<QByteArray> parts = line.split(' ');
        const int status = parts.size() >= 2 && line.startsWith("HTTP/") ? parts[1].toInt() : 0;
        if (status < 200 || status > 299) {
            VRLOG_WARN("Large File Upload Error: the server answered \"{}\"", QString::fromLatin1(line));
            ok = false;
        }
    }
    if (!ok)
        t.success.store(false);
    emit uploadProgress(t.size, remain, percent(remain));
    if (ok)
        socket.disconnectFromHost();
    socket.abort(); // a stopped transfer goes without its trailer
}

} // namespace Corvanta
