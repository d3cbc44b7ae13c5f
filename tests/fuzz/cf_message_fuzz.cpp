// The custom-field socket's message as the agent reads it: bytes collect in a
// buffer until the whole buffer parses as one JSON document (no delimiter on
// this socket), the object becomes a CFOperation, and the agent checks each
// value a request wants to set against its field's definition. The reply side
// (corvanta-cli) reads the same message and prints it.
//
// Input: the first byte sets the size of the pieces (1 to 256 bytes) the rest
// arrives in. Checked beyond "no crash": an operation written back as JSON
// reads back as the same operation.

#include "fuzz_support.h"

#include "agent-common/json_document.h"
#include "customfieldsadaptor/cf_operation.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using CFAdaptor::CFAttribute;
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    if (size < 1)
        return 0;
    const int piece = 1 + data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    QByteArray buffer;
    for (int offset = 0; offset < stream.size(); offset += piece) {
        buffer.append(stream.mid(offset, piece));
        QJsonParseError error{};
        const QJsonDocument document = Corvanta::Common::parseJsonDocument(buffer, &error);
        if (error.error != QJsonParseError::NoError)
            continue; // wait for the next piece
        buffer.clear();
        useMessage(document.object());
    }
    return 0;
}
