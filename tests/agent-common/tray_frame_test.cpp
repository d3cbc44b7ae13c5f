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

// Frames larger than a read, arriving in reads of odd sizes that split code
// units and headers: each comes out whole and in order, and nothing is left.
TEST(TrayFrame, LargeFramesOverManyReadsOfOddSizes)
{
    QString big(200000, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = QChar(0x20 + (i * 7919) % 0xD000); // below the surrogates: any unit
    const QString small = QStringLiteral("between");
    const QByteArray stream = encode(big) + encode(small) + encode(big.left(70001)) + encode(QString());
    for (const int read : {65537, 70001, 131071, 1000003}) {
        Decoder d;
        QStringList got;
        int nulls = 0;
        for (int at = 0; at < stream.size(); at += read) {
            d.append(stream.mid(at, read));
            QString t;
            while (d.next(t) == Decoder::Result::Frame) {
                if (t.isNull())
                    ++nulls;
                else
                    got << t;
            }
        }
        ASSERT_EQ(got.size(), 3) << read;
        EXPECT_TRUE(got[0] == big) << read;
        EXPECT_EQ(got[1], small) << read;
        EXPECT_TRUE(got[2] == big.left(70001)) << read;
        EXPECT_EQ(nulls, 1) << read;
        EXPECT_EQ(d.pendingBytes(), 0) << read;
    }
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

// A frame over the cap in Skip mode, and a frame dropped on purpose: what
// arrived of it is freed, its later bytes are thrown away however they are
// split, and the frames after it come out whole.
TEST(TrayFrame, PassedOverFramesLeaveTheStreamUsable)
{
    const QByteArray big = encode(QString(40, QChar('b')));   // 80 text bytes
    const QByteArray small = encode(QStringLiteral("after")); // 10 text bytes
    const QByteArray stream = encode(QStringLiteral("before")) + big + small;
    for (const int piece : {1, 3, 7, 64, 1000}) {
        SCOPED_TRACE(piece);
        Decoder d(16, Decoder::Oversized::Skip);
        QStringList got;
        int skipped = 0;
        for (int at = 0; at < stream.size(); at += piece) {
            d.append(stream.mid(at, piece));
            EXPECT_LE(d.pendingBytes(), 16 + 4 + piece) << "a skipped frame is never held";
            QString t;
            Decoder::Result r;
            while ((r = d.next(t)) != Decoder::Result::NeedMore) {
                ASSERT_NE(r, Decoder::Result::Error) << d.errorText().toStdString();
                if (r == Decoder::Result::Skipped) {
                    ++skipped;
                    EXPECT_EQ(d.lastSkippedLength(), 80u);
                } else {
                    got << t;
                }
            }
        }
        EXPECT_EQ(got, QStringList({"before", "after"}));
        EXPECT_EQ(skipped, 1);
        EXPECT_EQ(d.pendingBytes(), 0);
    }

    // Dropping the frame that is arriving: before its header nothing can be
    // dropped; after part of it, the rest is passed over.
    const struct {
        int arrived; // bytes of `big` that arrived before the drop
        bool dropped;
    } drops[] = {{0, false}, {3, false}, {4, true}, {30, true}, {84, true}};
    for (const auto& c : drops) {
        SCOPED_TRACE(c.arrived);
        Decoder d;
        d.append(big.left(c.arrived));
        EXPECT_EQ(d.dropFrame(), c.dropped);
        if (!c.dropped)
            continue;
        EXPECT_EQ(d.pendingBytes(), 0);
        EXPECT_EQ(d.lastSkippedLength(), 80u);
        d.append(big.mid(c.arrived) + small);
        QString t;
        ASSERT_EQ(d.next(t), Decoder::Result::Frame);
        EXPECT_EQ(t, "after");
        EXPECT_EQ(d.next(t), Decoder::Result::NeedMore);
    }

    // A broken stream is not made usable by a drop; Fail mode still ends it.
    Decoder odd;
    odd.append(QByteArray::fromHex("00000003414243"));
    EXPECT_FALSE(odd.dropFrame());
    Decoder failing(16);
    failing.append(big);
    QString t;
    EXPECT_EQ(failing.next(t), Decoder::Result::Error);
    EXPECT_FALSE(failing.dropFrame());
}

// What the bounds of a connection are checked against: the first frame not
// yet handed out, as far as it has arrived, whatever follows it.
TEST(TrayFrame, TheFirstFrameCountsAsFarAsItHasArrived)
{
    const QByteArray first = encode(QString(10, QChar('f'))); // 4 + 20 bytes
    const QByteArray second = encode(QString(3, QChar('s'))); // 4 + 6 bytes
    const QByteArray oversized = QByteArray::fromHex("00000400") + QByteArray(100, 'o'); // 1024 announced
    const struct {
        const char* what;
        QByteArray arrived;
        qint64 expected;
    } cases[] = {
        {"nothing", {}, 0},
        {"part of a header", first.left(2), 2},
        {"a header", first.left(4), 4},
        {"part of the text", first.left(15), 15},
        {"the whole frame", first, 24},
        {"the whole frame and the next", first + second, 24},
        {"the whole frame and part of the next", first + second.left(5), 24},
        {"a null text", encode(QString()) + second, 4},
        {"a frame over the cap: its header only", oversized, 4},
    };
    for (const auto& c : cases) {
        Decoder d(512, Decoder::Oversized::Skip);
        d.append(c.arrived);
        EXPECT_EQ(d.firstFrameBytes(), c.expected) << c.what;
        EXPECT_EQ(d.pendingBytes(), c.arrived.size()) << c.what;
    }
}
