#include "tray_frame.h"

#include <QtEndian>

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

Decoder::Result Decoder::next(QString& text)
{
    if (!error_.isEmpty())
        return Result::Error;
    if (buffer_.size() < 4)
        return Result::NeedMore;
    const quint32 length = qFromBigEndian<quint32>(buffer_.constData());
    if (length == kNullTextLength) {
        buffer_.remove(0, 4);
        text = QString();
        return Result::Frame;
    }
    if (length % 2 != 0) {
        error_ = QStringLiteral("odd frame length %1").arg(length);
        return Result::Error;
    }
    if (length > maxTextBytes_) {
        error_ = QStringLiteral("frame of %1 bytes exceeds %2").arg(length).arg(maxTextBytes_);
        return Result::Error;
    }
    if (static_cast<quint64>(buffer_.size()) < 4ull + length)
        return Result::NeedMore;
    const int units = static_cast<int>(length / 2);
    text = QString(units, Qt::Uninitialized);
    qFromBigEndian<quint16>(buffer_.constData() + 4, units, reinterpret_cast<quint16*>(text.data()));
    if (units == 0)
        text = QString(QLatin1String(""));
    buffer_.remove(0, static_cast<int>(4 + length));
    return Result::Frame;
}

} // namespace Corvanta::Common::TrayFrame
