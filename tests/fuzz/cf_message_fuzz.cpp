// The custom-field socket's messages as the agent reads them: JSON objects
// written back to back with no delimiter, cut by the message reader at each
// object's closing brace however the bytes arrive; each message is parsed as
// JSON (a message that is no JSON object, or bytes that can never begin one,
// end the connection), the object becomes a CFOperation, and the agent checks
// each value a request wants to set against its field's definition. The
// reply side (corvanta-cli) reads the same messages with the same reader.
//
// Input: the first byte sets the size of the pieces (1 to 256 bytes) the rest
// arrives in. Checked beyond "no crash": the messages handed out are the
// stream's bytes in order, none lost or repeated; the scanner finds the same
// ends whether it is fed piece by piece or scans a growing buffer; a refused
// stream stays refused; an operation written back as JSON reads back as the
// same operation.

#include "fuzz_support.h"

#include "agent-common/json_document.h"
#include "customfieldsadaptor/cf_message_scanner.h"
#include "customfieldsadaptor/cf_operation.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <vector>

using CFAdaptor::CFAttribute;
using CFAdaptor::MessageReader;
using CFAdaptor::MessageScanner;
using CFAdaptor::CFOperation;

namespace {

void useMessage(const QJsonObject& object)
{
    CFOperation op = CFOperation::fromJson(object);
    const QJsonObject written = op.toJson();
    const CFOperation again = CFOperation::fromJson(written);
    if (again.toJson() != written)
        std::abort(); // the socket form does not survive a round trip
    for (const QString& filter : {QString(), QStringLiteral("keys"), QStringLiteral("values")})
        (void)op.toString(filter);
    // What the agent does with a value to set: the value checked and
    // converted by the field's type and advanced settings.
    for (CFAttribute& field : op.fields) {
        QString error;
        (void)field.setValue(field.valueToRawString(), error);
        (void)field.valueToString();
        (void)field.toJsonShortFormat();
    }
    for (auto& cd : op.cdFields) {
        QString error;
        (void)cd.attribute.setValue(cd.attribute.valueToRawString(), error);
        (void)cd.toJsonShortFormat();
    }
}

// The message ends a scanner finds in the whole stream when it scans a
// buffer that grows by the pieces and loses each message once complete.
std::vector<int> endsByBuffer(const QByteArray& stream, int piece, bool& invalid)
{
    std::vector<int> ends;
    MessageScanner scanner;
    QByteArray buffer;
    int taken = 0;
    invalid = false;
    for (int offset = 0; offset < stream.size() && !invalid; offset += piece) {
        buffer.append(stream.mid(offset, piece));
        for (;;) {
            const MessageScanner::State state = scanner.scan(buffer);
            if (state == MessageScanner::State::Invalid) {
                invalid = true;
                break;
            }
            if (state == MessageScanner::State::NeedMore)
                break;
            taken += scanner.messageEnd();
            ends.push_back(taken);
            buffer.remove(0, scanner.messageEnd());
            scanner.reset();
        }
    }
    return ends;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    if (size < 1)
        return 0;
    const int piece = 1 + data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    MessageReader reader;
    std::vector<int> ends;
    int consumed = 0;
    bool refused = false;
    bool dropped = false; // as the agent drops a client: the rest is not read
    for (int offset = 0; offset < stream.size() && !refused; offset += piece) {
        reader.append(stream.mid(offset, piece));
        for (;;) {
            QByteArray message;
            const MessageReader::Result result = reader.next(message);
            if (result == MessageReader::Result::NeedMore)
                break;
            if (result == MessageReader::Result::Invalid) {
                refused = true;
                if (reader.next(message) != MessageReader::Result::Invalid)
                    std::abort(); // a refusal must be final
                break;
            }
            if (message != stream.mid(consumed, message.size()))
                std::abort(); // the message is not the next bytes of the stream
            consumed += message.size();
            ends.push_back(consumed);
            if (dropped)
                continue;
            QJsonParseError error{};
            const QJsonDocument document = Corvanta::Common::parseJsonDocument(message, &error);
            if (error.error != QJsonParseError::NoError || !document.isObject()) {
                dropped = true;
                continue;
            }
            useMessage(document.object());
        }
        if (reader.pendingBytes() < 0 || reader.pendingBytes() > stream.size() - consumed)
            std::abort(); // the reader holds bytes it never received
    }
    bool invalid = false;
    if (endsByBuffer(stream, piece, invalid) != ends || invalid != refused)
        std::abort(); // feeding and scanning disagree on where messages end
    return 0;
}
