// The tray socket's framing as the agent reads it from a tray instance (and
// the tray and the updater link read it from the agent): bytes arrive in
// pieces, complete frames come out in order, and each frame's text is read as
// the JSON message it should hold.
//
// Input: the first byte sets the size of the pieces (1 to 256 bytes) the rest
// arrives in. Checked beyond "no crash": every frame handed out re-encodes to
// exactly the bytes it was read from, and after an error nothing more comes.
// A second reader passes frames over the cap instead (as the agent reads its
// peers): the frames around a passed-over one still come out as sent, and it
// never holds more than the cap and one piece.

#include "fuzz_support.h"

#include "agent-common/json_document.h"
#include "agent-common/tray_frame.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdlib>

using Corvanta::Common::TrayFrame::Decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    if (size < 1)
        return 0;
    const int piece = 1 + data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    // A small cap, so that the refusal of an oversized frame is reached too.
    Decoder decoder(4096);
    int consumed = 0;
    bool failed = false;
    for (int offset = 0; offset < stream.size(); offset += piece) {
        decoder.append(stream.mid(offset, piece));
        for (;;) {
            QString text;
            const qint64 before = decoder.pendingBytes();
            const Decoder::Result result = decoder.next(text);
            if (result == Decoder::Result::NeedMore)
                break;
            if (result == Decoder::Result::Error) {
                failed = true;
                break;
            }
            if (failed)
                std::abort(); // a frame after an error
            const int used = static_cast<int>(before - decoder.pendingBytes());
            const QByteArray again = Corvanta::Common::TrayFrame::encode(text);
            if (again != stream.mid(consumed, used))
                std::abort(); // the frame is not what was sent
            consumed += used;

            QJsonParseError error{};
            const QJsonDocument doc = Corvanta::Common::parseJsonDocument(text.toUtf8(), &error);
            if (error.error == QJsonParseError::NoError && doc.isObject()) {
                const QJsonObject message = doc.object();
                (void)message.value(QStringLiteral("user")).toString();
                (void)message.value(QStringLiteral("command")).toString();
            }
        }
        if (failed) {
            QString text;
            if (decoder.next(text) != Decoder::Result::Error)
                std::abort(); // an error must be final
            break;
        }
    }

    Decoder skipping(4096, Decoder::Oversized::Skip);
    qint64 position = 0; // where the next frame starts in the stream
    for (int offset = 0; offset < stream.size(); offset += piece) {
        skipping.append(stream.mid(offset, piece));
        if (skipping.pendingBytes() > 4 + 4096 + piece)
            std::abort(); // a passed-over frame is held
        QString text;
        Decoder::Result result;
        while ((result = skipping.next(text)) != Decoder::Result::NeedMore) {
            if (result == Decoder::Result::Error)
                return 0; // an odd length: the stream cannot be read on
            if (result == Decoder::Result::Skipped) {
                if (skipping.lastSkippedLength() <= 4096)
                    std::abort(); // a frame within the cap passed over
                position += 4 + static_cast<qint64>(skipping.lastSkippedLength());
                continue;
            }
            const QByteArray again = Corvanta::Common::TrayFrame::encode(text);
            if (again != stream.mid(static_cast<int>(position), again.size()))
                std::abort(); // the frame is not what was sent
            position += again.size();
        }
    }
    return 0;
}
