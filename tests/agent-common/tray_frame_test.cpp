// Tray socket frames: the byte layout a Qt data stream of version 13 reads,
// frames split and joined across reads, and the frames a peer may not send.

#include "agent-common/tray_frame.h"

#include <gtest/gtest.h>

#include <QDataStream>

using namespace Corvanta::Common::TrayFrame;

namespace {

QByteArray viaDataStream(const QString& text)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(13);
    out << text;
    return bytes;
}

} // namespace

TEST(TrayFrame, EncodesLikeADataStreamOfVersion13)
{
    const QString texts[] = {QStringLiteral("{\"a\":1}"), QString(QLatin1String("")), QString(),
                             QString::fromUtf8("Grüße 😀 日本"), QString(40000, QChar('x'))};
    for (const QString& t : texts) {
        EXPECT_EQ(encode(t), viaDataStream(t)) << t.left(20).toStdString();
        QByteArray bytes = encode(t);
        QDataStream in(&bytes, QIODevice::ReadOnly);
        in.setVersion(13);
        QString back;
        in >> back;
        EXPECT_EQ(back, t);
        EXPECT_EQ(back.isNull(), t.isNull());
    }
    EXPECT_EQ(encode(QStringLiteral("A")), QByteArray::fromHex("0000000200 41"));
    EXPECT_EQ(encode(QString()), QByteArray::fromHex("ffffffff"));
}

TEST(TrayFrame, SplitAndJoinedFrames)
{
    const QString a = QString::fromUtf8("first 😀");
    const QString b = QStringLiteral("second");
    const QByteArray stream = encode(a) + encode(b) + encode(QString());

    // Byte by byte: every frame comes out once, when its last byte arrived.
    Decoder d;
    QStringList got;
    int nulls = 0;
    for (char c : stream) {
        d.append(QByteArray(1, c));
        QString t;
        Decoder::Result r;
        while ((r = d.next(t)) == Decoder::Result::Frame) {
            if (t.isNull())
                ++nulls;
            else
                got << t;
        }
        ASSERT_EQ(r, Decoder::Result::NeedMore);
    }
    EXPECT_EQ(got, QStringList({a, b}));
    EXPECT_EQ(nulls, 1);
    EXPECT_EQ(d.pendingBytes(), 0);

    // All in one read: handed out in order.
    Decoder whole;
    whole.append(stream);
    QString t;
    ASSERT_EQ(whole.next(t), Decoder::Result::Frame);
    EXPECT_EQ(t, a);
    ASSERT_EQ(whole.next(t), Decoder::Result::Frame);
    EXPECT_EQ(t, b);
    ASSERT_EQ(whole.next(t), Decoder::Result::Frame);
    EXPECT_TRUE(t.isNull());
    EXPECT_EQ(whole.next(t), Decoder::Result::NeedMore);

    // A lone high surrogate split from its partner across reads.
    const QString pair = QString::fromUtf8("😀");
    const QByteArray enc = encode(pair);
    Decoder s;
    s.append(enc.left(6));
    EXPECT_EQ(s.next(t), Decoder::Result::NeedMore);
    s.append(enc.mid(6));
    ASSERT_EQ(s.next(t), Decoder::Result::Frame);
    EXPECT_EQ(t, pair);
    EXPECT_EQ(t.size(), 2);
}

TEST(TrayFrame, BrokenFramesAreFinalErrors)
{
    QString t;
    Decoder odd;
    odd.append(QByteArray::fromHex("00000003414243"));
    EXPECT_EQ(odd.next(t), Decoder::Result::Error);
    EXPECT_FALSE(odd.errorText().isEmpty());
    odd.append(encode(QStringLiteral("ok")));
    EXPECT_EQ(odd.next(t), Decoder::Result::Error);

    Decoder capped(16);
    capped.append(encode(QStringLiteral("12345678")));
    ASSERT_EQ(capped.next(t), Decoder::Result::Frame); // exactly 16 bytes
    capped.append(encode(QStringLiteral("123456789")));
    EXPECT_EQ(capped.next(t), Decoder::Result::Error);

    // The announced length alone decides: no need to wait for 2 GiB of junk.
    Decoder huge;
    huge.append(QByteArray::fromHex("7FFFFFF0") + QByteArray("junk"));
    EXPECT_EQ(huge.next(t), Decoder::Result::Error);
}
