#include "agent-common/msgpack/wire_pack.h"

#include <msgpack.hpp>

#include <cstring>

namespace Corvanta::Common::WirePack {
namespace {

// The library's object packing, float64 aside (see the header).
class Visitor {
public:
    explicit Visitor(msgpack::sbuffer& out) : m_out(out), m_packer(out) {}

    bool visit_nil()
    {
        m_packer.pack_nil();
        return true;
    }
    bool visit_boolean(bool v)
    {
        if (v)
            m_packer.pack_true();
        else
            m_packer.pack_false();
        return true;
    }
    bool visit_positive_integer(std::uint64_t v)
    {
        m_packer.pack_uint64(v);
        return true;
    }
    bool visit_negative_integer(std::int64_t v)
    {
        m_packer.pack_int64(v);
        return true;
    }
    bool visit_float32(float v)
    {
        m_packer.pack_float(v);
        return true;
    }
    bool visit_float64(double v)
    {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        char bytes[9];
        bytes[0] = static_cast<char>(0xcb);
        for (int i = 0; i < 8; ++i)
            bytes[1 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
        m_out.write(bytes, sizeof bytes);
        return true;
    }
    bool visit_str(const char* v, std::uint32_t size)
    {
        m_packer.pack_str(size);
        m_packer.pack_str_body(v, size);
        return true;
    }
    bool visit_bin(const char* v, std::uint32_t size)
    {
        m_packer.pack_bin(size);
        m_packer.pack_bin_body(v, size);
        return true;
    }
    bool visit_ext(const char* v, std::uint32_t size)
    {
        m_packer.pack_ext(size - 1, static_cast<std::int8_t>(*v));
        m_packer.pack_ext_body(v + 1, size - 1);
        return true;
    }
    bool start_array(std::uint32_t n)
    {
        m_packer.pack_array(n);
        return true;
    }
    bool start_array_item() { return true; }
    bool end_array_item() { return true; }
    bool end_array() { return true; }
    bool start_map(std::uint32_t n)
    {
        m_packer.pack_map(n);
        return true;
    }
    bool start_map_key() { return true; }
    bool end_map_key() { return true; }
    bool start_map_value() { return true; }
    bool end_map_value() { return true; }
    bool end_map() { return true; }

private:
    msgpack::sbuffer& m_out;
    msgpack::packer<msgpack::sbuffer> m_packer;
};

} // namespace

void pack(msgpack::sbuffer& out, const msgpack::object& value)
{
    Visitor visitor(out);
    msgpack::object_parser(value).parse(visitor);
}

void pack(msgpack::sbuffer& out, const std::vector<msgpack::object>& fields)
{
    msgpack::packer<msgpack::sbuffer>(out).pack_array(static_cast<std::uint32_t>(fields.size()));
    for (const msgpack::object& field : fields)
        pack(out, field);
}

} // namespace Corvanta::Common::WirePack
