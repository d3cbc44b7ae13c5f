#pragma once
// Frames of the tray socket, the same in both directions: a 32-bit big-endian
// byte length (0xFFFFFFFF for a null text) followed by the text as UTF-16
// big-endian code units. This is how a Qt data stream of version 13 writes a
// string, so either side may also use QDataStream.

#include <QByteArray>
#include <QList>
#include <QString>

namespace Corvanta::Common::TrayFrame {

constexpr quint32 kNullTextLength = 0xFFFFFFFFu;
// Larger frames are refused: a peer announcing more is broken or hostile.
constexpr quint32 kDefaultMaxTextBytes = 64u * 1024u * 1024u;
// The largest text the agent takes from a tray: a help request with five
// pictures, each a PNG in Base64 inside UTF-16 text (2.67 bytes of frame per
// PNG byte). Five 1024x768 screenshots of pure noise (about 2.4 MB of PNG
// each, the worst case of that size) make 31.5 MB; a tray scales larger
// pictures down before it sends so that its request stays within this.
constexpr quint32 kMaxTrayTextBytes = 32u * 1024u * 1024u;

// Bytes on the socket of a frame holding `text`.
inline qint64 frameBytes(const QString& text)
{
    return 4 + (text.isNull() ? 0 : 2 * static_cast<qint64>(text.size()));
}

QByteArray encode(const QString& text);

// Collects bytes as they arrive and hands out complete frames in order. The
// bytes are kept in the chunks they came in (small ones joined), so a frame
// that grows over many reads is never copied until it is complete.
class Decoder {
public:
    // Skipped: a frame over the cap was passed over (Skip mode only); its
    // bytes are thrown away as they arrive and the frames after it come out
    // as usual.
    enum class Result { NeedMore, Frame, Error, Skipped };
    // What a frame over the cap does: end the stream (Fail) or get passed
    // over (Skip), so that the peer can be told and carry on.
    enum class Oversized { Fail, Skip };

    explicit Decoder(quint32 maxTextBytes = kDefaultMaxTextBytes, Oversized oversized = Oversized::Fail)
        : maxTextBytes_(maxTextBytes), oversized_(oversized)
    {
    }

    void append(const QByteArray& bytes);
    // The next complete frame into `text`. Error (odd length, or over the cap
    // in Fail mode) is final: the stream cannot be resynchronised, so the
    // peer must be dropped.
    Result next(QString& text);
    const QString& errorText() const { return error_; }
    // Bytes received but not yet handed out (bytes being skipped not counted).
    qint64 pendingBytes() const { return size_; }
    // What has arrived of the first frame not yet handed out: all of it once
    // it is complete; only its header when it is over the cap in Skip mode
    // (such a frame is passed over, never held).
    qint64 firstFrameBytes() const;
    // The announced text length of the last frame skipped or dropped.
    quint32 lastSkippedLength() const { return lastSkipped_; }
    // Passes over the first frame not yet handed out, whole or not: what has
    // arrived of it is freed, the rest is thrown away as it comes. False when
    // its header has not arrived or the stream is broken.
    bool dropFrame();

private:
    // The first n bytes (n <= size_), taken out.
    QByteArray take(qint64 n);
    // The first n bytes (n <= size_), thrown away.
    void discard(qint64 n);
    // The text of a frame of `length` text bytes whose header is gone.
    void takeText(quint32 length, QString& text);
    // Throws away the header and the text of a frame of `length` text bytes.
    void skipFrame(quint32 length);
    quint32 peekLength() const;

    QList<QByteArray> chunks_;
    qint64 size_ = 0;
    quint32 maxTextBytes_;
    Oversized oversized_;
    qint64 skipping_ = 0; // bytes of a passed-over frame still to come
    quint32 lastSkipped_ = 0;
    QString error_;
};

} // namespace Corvanta::Common::TrayFrame
