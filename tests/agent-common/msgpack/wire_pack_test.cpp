// The bytes of an outgoing message: a float64 stays float64 whatever its
// value, and every other kind of value is written as the library writes it.

#include "agent-common/msgpack/wire_pack.h"
#include "agent-common/msgpack/qt_msgpack.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string wire(const msgpack::object& value)
{
    msgpack::sbuffer out;
    Corvanta::Common::WirePack::pack(out, value);
    return std::string(out.data(), out.size());
}

std::string library(const msgpack::object& value)
{
    msgpack::sbuffer out;
    msgpack::pack(out, value);
    return std::string(out.data(), out.size());
}

msgpack::object float64(double v)
{
    msgpack::object o;
    o.type = msgpack::type::FLOAT64;
    o.via.f64 = v;
    return o;
}

TEST(WirePack, Float64KeepsItsNineByteFormWhereTheLibraryWritesAnInteger)
{
    const struct {
        double value;
        const char* name;
    } cases[] = {{0.0, "zero"},
                 {3.0, "whole"},
                 {-5.0, "negative whole"},
                 {4096.0 * 1000, "large whole"},
                 {1.5, "fraction"},
                 {std::numeric_limits<double>::infinity(), "infinity"},
                 {std::nan(""), "not a number"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = wire(float64(c.value));
        ASSERT_EQ(bytes.size(), 9u);
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xcb);
        const msgpack::object_handle back = msgpack::unpack(bytes.data(), bytes.size());
        ASSERT_EQ(back.get().type, msgpack::type::FLOAT64);
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(back.get().via.f64));
        else
            EXPECT_EQ(back.get().via.f64, c.value);
    }
    // The fault this mends: the library's packer gives 3.0 as the integer 3.
    EXPECT_EQ(library(float64(3.0)), std::string(1, '\x03'));
}

TEST(WirePack, EveryOtherValueIsWrittenAsTheLibraryWritesIt)
{
    // A document of every other kind, built by the library from foreign bytes.
    msgpack::sbuffer source;
    msgpack::packer<msgpack::sbuffer> packer(source);
    packer.pack_array(11);
    packer.pack_nil();
    packer.pack_true();
    packer.pack_false();
    packer.pack(std::uint64_t(7));
    packer.pack(std::uint64_t(1) << 40);
    packer.pack(std::int64_t(-70000));
    packer.pack_float(2.5f);
    packer.pack(std::string(40, 'x')); // str8
    const char bin[] = {0, 1, 2};
    packer.pack_bin(3);
    packer.pack_bin_body(bin, 3);
    packer.pack_ext(2, 5);
    packer.pack_ext_body(bin, 2);
    packer.pack_map(1);
    packer.pack(std::string("k"));
    packer.pack_array(0);
    const msgpack::object_handle handle = msgpack::unpack(source.data(), source.size());
    EXPECT_EQ(wire(handle.get()), library(handle.get()));
    EXPECT_EQ(wire(handle.get()), std::string(source.data(), source.size()));
}

TEST(WirePack, QtDocumentsKeepEveryNumberFloat64InsideAWampMessage)
{
    // A publication as the session builds it: [16, id, {}, topic, [document]].
    const QJsonObject document{{"data", QJsonObject{{"pid", 42}, {"cpu", 0.0}, {"threads", QJsonArray{1, 2.5}}}}};
    const QByteArray packed = Corvanta::Common::QtMsgPack::pack(document);
    const msgpack::object_handle payload = msgpack::unpack(packed.constData(), static_cast<std::size_t>(packed.size()));
    msgpack::zone zone;
    const std::vector<msgpack::object> fields{
        msgpack::object(16, zone), msgpack::object(std::uint64_t(7), zone),
        msgpack::object(std::map<std::string, int>(), zone), msgpack::object(std::string("a.b.live.data"), zone),
        msgpack::object(std::vector<msgpack::object>{payload.get()}, zone)};

    msgpack::sbuffer out;
    Corvanta::Common::WirePack::pack(out, fields);
    const msgpack::object_handle message = msgpack::unpack(out.data(), out.size());
    const msgpack::object m = message.get();
    ASSERT_EQ(m.type, msgpack::type::ARRAY);
    ASSERT_EQ(m.via.array.size, 5u);
    EXPECT_EQ(m.via.array.ptr[0].type, msgpack::type::POSITIVE_INTEGER) << "the message code stays an integer";
    const msgpack::object data = m.via.array.ptr[4].via.array.ptr[0].via.map.ptr[0].val;
    ASSERT_EQ(data.type, msgpack::type::MAP);
    int floats = 0;
    for (std::uint32_t i = 0; i < data.via.map.size; ++i) {
        const msgpack::object& v = data.via.map.ptr[i].val;
        const std::vector<msgpack::object> values =
            v.type == msgpack::type::ARRAY ? std::vector<msgpack::object>(v.via.array.ptr, v.via.array.ptr + v.via.array.size)
                                           : std::vector<msgpack::object>{v};
        for (const msgpack::object& n : values) {
            EXPECT_EQ(n.type, msgpack::type::FLOAT64);
            ++floats;
        }
    }
    EXPECT_EQ(floats, 4);
    // The library's packer loses three of them.
    msgpack::sbuffer lib;
    msgpack::pack(lib, fields);
    EXPECT_NE(std::string(lib.data(), lib.size()), std::string(out.data(), out.size()));
}

} // namespace
