// MessagePack for Qt values: the bytes a peer decodes (keys in order, every
// number a double), the way back, and what cannot be read.

#include "agent-common/msgpack/qt_msgpack.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using Corvanta::Common::QtMsgPack::pack;
using Corvanta::Common::QtMsgPack::toJson;
using Corvanta::Common::QtMsgPack::unpack;

TEST(QtMsgPack, ObjectsAreMapsWithSortedKeysAndDoubleNumbers)
{
    // Inserted out of order; integers still go out as doubles.
    QJsonObject object;
    object.insert("zeta", 5);
    object.insert("alpha", QJsonArray{1, "two", true, QJsonValue::Null});
    object.insert("mid", QJsonObject{{"b", 2.5}, {"a", false}});
    const QByteArray bytes = pack(object);

    const msgpack::object_handle handle = msgpack::unpack(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    const msgpack::object root = handle.get();
    ASSERT_EQ(root.type, msgpack::type::MAP);
    ASSERT_EQ(root.via.map.size, 3u);
    std::vector<std::string> keys;
    for (std::uint32_t i = 0; i < root.via.map.size; ++i)
        keys.push_back(root.via.map.ptr[i].key.as<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "mid", "zeta"}));
    EXPECT_EQ(root.via.map.ptr[2].val.type, msgpack::type::FLOAT64);
    EXPECT_EQ(root.via.map.ptr[2].val.as<double>(), 5.0);
    const msgpack::object& array = root.via.map.ptr[0].val;
    ASSERT_EQ(array.type, msgpack::type::ARRAY);
    EXPECT_EQ(array.via.array.ptr[0].type, msgpack::type::FLOAT64);
    EXPECT_EQ(array.via.array.ptr[1].type, msgpack::type::STR);
    EXPECT_EQ(array.via.array.ptr[2].type, msgpack::type::BOOLEAN);
    EXPECT_EQ(array.via.array.ptr[3].type, msgpack::type::NIL);

    QJsonValue back;
    ASSERT_TRUE(unpack(bytes, back));
    EXPECT_EQ(back.toObject(), object);
}

TEST(QtMsgPack, ForeignValuesDecodeToTheirJsonForm)
{
    // What other peers send: integers, a float32, binary data and non-text keys.
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    packer.pack_map(5);
    packer.pack(std::string("neg"));
    packer.pack(std::int64_t(-7));
    packer.pack(std::string("big"));
    packer.pack(std::uint64_t(1) << 40);
    packer.pack(std::string("f32"));
    packer.pack(1.5f);
    packer.pack(std::string("bin"));
    packer.pack_bin(3);
    packer.pack_bin_body("a\0b", 3);
    packer.pack(std::uint32_t(12));
    packer.pack(std::string("by number"));

    QJsonValue value;
    ASSERT_TRUE(unpack(QByteArray(buffer.data(), static_cast<int>(buffer.size())), value));
    const QJsonObject object = value.toObject();
    EXPECT_EQ(object.value("neg").toDouble(), -7.0);
    EXPECT_EQ(object.value("big").toDouble(), 1099511627776.0);
    EXPECT_EQ(object.value("f32").toDouble(), 1.5);
    EXPECT_EQ(object.value("bin").toString(), QString::fromLatin1("a\0b", 3));
    EXPECT_EQ(object.value("12").toString(), "by number");
}

TEST(QtMsgPack, TruncatedOrEmptyBytesAreNoValue)
{
    const QByteArray whole = pack(QJsonObject{{"path", "/home"}, {"count", "5"}});
    for (int cut : {0, 1, whole.size() / 2, whole.size() - 1}) {
        QJsonValue value(42);
        EXPECT_FALSE(unpack(whole.left(cut), value)) << cut;
        EXPECT_TRUE(value.isNull()) << cut;
    }
    QJsonValue value;
    EXPECT_TRUE(unpack(whole, value));
    EXPECT_EQ(value.toObject().value("count").toString(), "5");
}

TEST(QtMsgPack, TextIsUtf8BothWays)
{
    const QString text = QString::fromUtf8("Grüße/日本/😀");
    const QByteArray bytes = pack(QJsonValue(text));
    const msgpack::object_handle handle = msgpack::unpack(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    EXPECT_EQ(handle.get().as<std::string>(), text.toStdString());
    EXPECT_EQ(toJson(handle.get()).toString(), text);
}

} // namespace
