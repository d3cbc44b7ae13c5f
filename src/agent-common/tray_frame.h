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

QByteArray encode(const QString& text);

// Collects bytes as they arrive and hands out complete frames in order. The
// bytes are kept in the chunks they came in (small ones joined), so a frame
// that grows over many reads is never copied until it is complete.
class Decoder {
public:
    enum class Result { NeedMore, Frame, Error };

    explicit Decoder(quint32 maxTextBytes = kDefaultMaxTextBytes) : maxTextBytes_(maxTextBytes) {}

    void append(const QByteArray& bytes);
    // The next complete frame into `text`. Error (odd length, over the cap) is
    // final: the stream cannot be resynchronised, so the peer must be dropped.
    Result next(QString& text);
    const QString& errorText() const { return error_; }
    // Bytes received but not yet handed out.
    qint64 pendingBytes() const { return size_; }

private:
    // The first n bytes (n <= size_), taken out.
    QByteArray take(qint64 n);
    quint32 peekLength() const;

    QList<QByteArray> chunks_;
    qint64 size_ = 0;
    quint32 maxTextBytes_;
    QString error_;
};

} // namespace Corvanta::Common::TrayFrame
