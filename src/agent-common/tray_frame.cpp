#include "tray_frame.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace Corvanta::Common::TrayFrame {

QByteArray encode(const QString& text)
{
    QByteArray frame;
    if (text.isNull()) {
        frame.resize(4);
        qToBigEndian<quint32>(kNullTextLength, frame.data());
        return frame;
    }
    const int units = text.size();
    frame.resize(4 + units * 2);
    qToBigEndian<quint32>(static_cast<quint32>(units) * 2u, frame.data());
    qToBigEndian<quint16>(reinterpret_cast<const quint16*>(text.utf16()), units, frame.data() + 4);
    return frame;
}

namespace {

// Chunks below this size are joined with what follows them.
constexpr int kJoinBelow = 64 * 1024;

} // namespace

void Decoder::append(const QByteArray& data)
{
    QByteArray bytes = data;
    if (skipping_ > 0 && !bytes.isEmpty()) {
        const qint64 n = std::min<qint64>(skipping_, bytes.size());
        skipping_ -= n;
        bytes = n == bytes.size() ? QByteArray() : bytes.mid(static_cast<int>(n));
    }
    if (bytes.isEmpty())
        return;
    if (!chunks_.isEmpty() && chunks_.last().size() < kJoinBelow)
        chunks_.last().append(bytes);
    else
        chunks_.append(bytes);
    size_ += bytes.size();
}

quint32 Decoder::peekLength() const
{
    char header[4];
    int got = 0;
    for (const QByteArray& chunk : chunks_) {
        for (int i = 0; i < chunk.size() && got < 4; ++i)
            header[got++] = chunk.at(i);
        if (got == 4)
            break;
    }
    return qFromBigEndian<quint32>(header);
}

qint64 Decoder::firstFrameBytes() const
{
    if (size_ < 4)
        return size_;
    const quint32 length = peekLength();
    if (length == kNullTextLength || (length > maxTextBytes_ && oversized_ == Oversized::Skip))
        return 4;
    return std::min<qint64>(size_, 4 + static_cast<qint64>(length));
}

QByteArray Decoder::take(qint64 n)
{
    QByteArray out;
    if (!chunks_.isEmpty() && chunks_.first().size() == n) {
        out = chunks_.takeFirst(); // the common case: one read, one frame
    } else {
        out.reserve(static_cast<int>(n));
        while (out.size() < n) {
            QByteArray& first = chunks_.first();
            const int want = static_cast<int>(n - out.size());
            if (first.size() <= want) {
                out.append(first);
                chunks_.removeFirst();
            } else {
                out.append(first.constData(), want);
                first.remove(0, want);
            }
        }
    }
    size_ -= n;
    return out;
}

void Decoder::takeText(quint32 length, QString& text)
{
    const int units = static_cast<int>(length / 2);
    if (units == 0) {
        text = QString(QLatin1String(""));
        return;
    }
    // Straight from the chunks into the text, each chunk let go once copied:
    // a large frame is never held twice over.
    text = QString(units, Qt::Uninitialized);
    char* out = reinterpret_cast<char*>(text.data());
    qint64 left = length;
    while (left > 0) {
        QByteArray& first = chunks_.first();
        const int n = static_cast<int>(std::min<qint64>(left, first.size()));
        std::memcpy(out, first.constData(), static_cast<size_t>(n));
        out += n;
        left -= n;
        size_ -= n;
        if (n == first.size())
            chunks_.removeFirst();
        else
            first.remove(0, n);
    }
    quint16* unitsData = reinterpret_cast<quint16*>(text.data());
    for (int i = 0; i < units; ++i)
        unitsData[i] = qFromBigEndian(unitsData[i]);
}

void Decoder::discard(qint64 n)
{
    while (n > 0) {
        QByteArray& first = chunks_.first();
        if (first.size() <= n) {
            n -= first.size();
            size_ -= first.size();
            chunks_.removeFirst();
        } else {
            first.remove(0, static_cast<int>(n));
            size_ -= n;
            n = 0;
        }
    }
}

void Decoder::skipFrame(quint32 length)
{
    discard(4);
    const qint64 here = std::min<qint64>(size_, length);
    discard(here);
    skipping_ = static_cast<qint64>(length) - here;
    lastSkipped_ = length;
}

bool Decoder::dropFrame()
{
    if (!error_.isEmpty() || size_ < 4)
        return false;
    const quint32 length = peekLength();
    if (length == kNullTextLength) {
        discard(4);
        lastSkipped_ = 0;
        return true;
    }
    if (length % 2 != 0)
        return false;
    skipFrame(length);
    return true;
}

Decoder::Result Decoder::next(QString& text)
{
    if (!error_.isEmpty())
        return Result::Error;
    if (size_ < 4)
        return Result::NeedMore;
    const quint32 length = peekLength();
    if (length == kNullTextLength) {
        take(4);
        text = QString();
        return Result::Frame;
    }
    if (length % 2 != 0) {
        error_ = QStringLiteral("odd frame length %1").arg(length);
        return Result::Error;
    }
    if (length > maxTextBytes_ && oversized_ == Oversized::Skip) {
        skipFrame(length);
        return Result::Skipped;
    }
    if (length > maxTextBytes_) {
        error_ = QStringLiteral("frame of %1 bytes exceeds %2").arg(length).arg(maxTextBytes_);
        return Result::Error;
    }
    if (static_cast<quint64>(size_) < 4ull + length)
        return Result::NeedMore;
    discard(4);
    takeText(length, text);
    return Result::Frame;
}

} // namespace Corvanta::Common::TrayFrame
