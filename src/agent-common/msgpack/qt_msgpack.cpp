#include "agent-common/msgpack/qt_msgpack.h"
#include "agent-common/msgpack/msgpack_bounds.h"

#include <msgpack.hpp>

#include <QJsonArray>

#include <cstring>

namespace Corvanta::Common::QtMsgPack {
namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

void packString(Packer& packer, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    packer.pack_str(static_cast<std::uint32_t>(utf8.size()));
    packer.pack_str_body(utf8.constData(), static_cast<std::uint32_t>(utf8.size()));
}

// Always the 9-byte float64 form: the library's pack_double writes integral
// values as integers, and a peer must see one number type.
void packFloat64(msgpack::sbuffer& buffer, double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char bytes[9];
    bytes[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i)
        bytes[1 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
    buffer.write(bytes, sizeof bytes);
}

void packValue(msgpack::sbuffer& buffer, Packer& packer, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        if (value.toBool())
            packer.pack_true();
        else
            packer.pack_false();
        break;
    case QJsonValue::Double:
        packFloat64(buffer, value.toDouble());
        break;
    case QJsonValue::String:
        packString(packer, value.toString());
        break;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        packer.pack_array(static_cast<std::uint32_t>(array.size()));
        for (const QJsonValue& element : array)
            packValue(buffer, packer, element);
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        packer.pack_map(static_cast<std::uint32_t>(object.size()));
        // QJsonObject iterates its keys in ascending order.
        for (auto it = object.begin(); it != object.end(); ++it) {
            packString(packer, it.key());
            packValue(buffer, packer, it.value());
        }
        break;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
    default:
        packer.pack_nil();
        break;
    }
}

QString keyText(const msgpack::object& key)
{
    if (key.type == msgpack::type::STR)
        return QString::fromUtf8(key.via.str.ptr, static_cast<int>(key.via.str.size));
    const QJsonValue value = toJson(key);
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return value.toString();
}

} // namespace

QByteArray pack(const QJsonValue& value)
{
    msgpack::sbuffer buffer;
    Packer packer(buffer);
    packValue(buffer, packer, value);
    return QByteArray(buffer.data(), static_cast<int>(buffer.size()));
}

QByteArray pack(const QJsonObject& object)
{
    return pack(QJsonValue(object));
}

bool unpack(const QByteArray& bytes, QJsonValue& out)
{
    out = QJsonValue();
    if (bytes.isEmpty())
        return false;
    // Only a whole value within the nesting bound reaches the library's
    // reader and the recursive conversion below.
    if (MsgPackBounds::wholeValueSize(bytes.constData(), static_cast<std::size_t>(bytes.size())) == 0)
        return false;
    try {
        const msgpack::object_handle handle = msgpack::unpack(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        out = toJson(handle.get());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

QJsonValue toJson(const msgpack::object& value)
{
    switch (value.type) {
    case msgpack::type::BOOLEAN:
        return QJsonValue(value.via.boolean);
    case msgpack::type::POSITIVE_INTEGER:
        return QJsonValue(static_cast<double>(value.via.u64));
    case msgpack::type::NEGATIVE_INTEGER:
        return QJsonValue(static_cast<double>(value.via.i64));
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
        return QJsonValue(value.via.f64);
    case msgpack::type::STR:
        return QJsonValue(QString::fromUtf8(value.via.str.ptr, static_cast<int>(value.via.str.size)));
    case msgpack::type::BIN:
        return QJsonValue(QString::fromLatin1(value.via.bin.ptr, static_cast<int>(value.via.bin.size)));
    case msgpack::type::ARRAY: {
        QJsonArray array;
        for (std::uint32_t i = 0; i < value.via.array.size; ++i)
            array.append(toJson(value.via.array.ptr[i]));
        return array;
    }
    case msgpack::type::MAP: {
        QJsonObject object;
        for (std::uint32_t i = 0; i < value.via.map.size; ++i)
            object.insert(keyText(value.via.map.ptr[i].key), toJson(value.via.map.ptr[i].val));
        return object;
    }
    case msgpack::type::NIL:
    case msgpack::type::EXT:
    default:
        return QJsonValue(QJsonValue::Null);
    }
}

} // namespace Corvanta::Common::QtMsgPack
