#pragma once
// Sends one file of any size to a server upload endpoint as one HTTP/1.1
// multipart POST over a TLS connection of its own. A copy thread snapshots
// the source into a private temporary file while a sending thread sends that
// copy behind it: the sender waits on a condition variable for copied bytes
// (it never sends bytes not yet copied, so it needs no head start and no
// small pieces to stay behind) and writes one piece of up to 5 MiB at a
// time, each after the socket drained the previous one. The server's status
// line decides the outcome: only 2xx is a completed upload.
//
// Every wait has a limit, and worker_stopped ends the transfer at the next
// check; a stopped transfer closes the connection without the trailer.
// Memory stays bounded: one 4 MiB copy buffer, one 5 MiB piece and what
// the socket holds of it.

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

namespace Corvanta {
namespace FsDetail {
struct HeldEntry;
}

class LargeFileUploader : public QObject {
    Q_OBJECT

public:
    struct Capacity {
        qint64 available = 0; // bytes available to this process
        qint64 total = 0;     // bytes of the volume
    };
    // The volume of the private temporary folder; false when unknown.
    using CapacityProbe = std::function<bool(Capacity&)>;

    // The copy goes in 4 MiB steps: the sender gets data early, and the
    // copy and the sender together stay far below 96 MiB whatever the size.
    static constexpr qint64 kCopyBufferBytes = 4194304;
    static constexpr qint64 kPieceBytes = 5242880;

    explicit LargeFileUploader(QObject* parent = nullptr);
    ~LargeFileUploader() override;

    // True when a copy of the file fits in the temporary volume and leaves
    // more than 5 % of it available. A file of 0 bytes always fits. The
    // held forms measure the very file held for the transfer.
    static bool diskCapacitySufficient(const QString& path);
    static bool diskCapacitySufficient(const QString& path, const Capacity& capacity);
    static bool diskCapacitySufficient(const FsDetail::HeldEntry& source);
    static bool diskCapacitySufficient(const FsDetail::HeldEntry& source, const Capacity& capacity);
    static void setCapacityProbe(CapacityProbe probe); // tests; empty: the real volume

    // Blocks until the transfer has ended; emits exactly one of uploadError
    // and uploadCompleted before it returns. The file is read through the
    // held entry (held_path.h): only the regular file that was held.
    void upload(const QString& file, const QString& url);
    void upload(const QString& file, const QString& url, const FsDetail::HeldEntry& source);

    // Limits of the waits (tests shorten them), and a delay before the
    // sender starts (none by default; it ends early when the copy is done).
    void setTimeouts(int connectMs, int stallMs) { connectMs_ = connectMs; stallMs_ = stallMs; }
    void setSendDelayMs(int ms) { sendDelayMs_ = ms; }

    // "POST <path>[?<query>]?filesize=<size> HTTP/1.1" ... up to the part head's end.
    static QByteArray requestHead(const QString& url, const QString& fileName, const QString& mimeType, qint64 size,
                                  const QByteArray& boundary);
    static QByteArray trailer(const QByteArray& boundary);
    // The template of an upload's private copy in folder:
    // "vrxFile_upload_<local time>_<file name>.XXXXXX", the file name cut to
    // at most kCopyNameHintBytes bytes so the copy's name stays within the
    // file system's 255 bytes however long the source's name is.
    static constexpr int kCopyNameHintBytes = 128;
    static QString copyTemplate(const QString& folder, const QString& fileName);

signals:
    void uploadError();
    void uploadCompleted();
    void uploadProgress(qint64 bytes_total, qint64 bytes_remain, QString percent_completed);
    void worker_stopped();

private slots:
    void uploadEarlyExit();

private:
    struct Transfer;
    void fileCopyWorker(Transfer& t);
    void uploadWorker(Transfer& t);
    void abortUpload(const QString& message);

    std::atomic<bool> earlyExit_{false};
    int connectMs_ = 30000;
    int stallMs_ = 30000;
    int sendDelayMs_ = 0;
};

} // namespace Corvanta
