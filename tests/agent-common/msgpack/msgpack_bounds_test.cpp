// The bounds check in front of the MessagePack reader: every kind of value
// the library writes passes whole and fails when cut short anywhere, and a
// header announcing more elements or bytes than follow it (the allocation
// the reader would make up front), a byte no value begins with, or nesting
// beyond the bound is refused.

#include "agent-common/msgpack/msgpack_bounds.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <map>
#include <string>
#include <vector>

using Corvanta::Common::MsgPackBounds::kMaxDepth;
using Corvanta::Common::MsgPackBounds::wholeValues;
using Corvanta::Common::MsgPackBounds::wholeValueSize;

namespace {

// An INVOCATION as the router sends it, with every kind of value inside:
// nil, booleans, integers of each width, both floats, texts and binaries of
// each size class, extensions of fixed and counted size, arrays and maps of
// each size class.
std::string richMessage()
{
    msgpack::sbuffer out;
    msgpack::packer<msgpack::sbuffer> pk(out);
    pk.pack_array(6);
    pk.pack(68);
    pk.pack(7);
    pk.pack(12);
    pk.pack_map(1);
    pk.pack(std::string("caller_authrole"));
    pk.pack(std::string("backend"));
    pk.pack_array(20);
    pk.pack_nil();
    pk.pack(true);
    pk.pack(false);
    pk.pack(-5);
    pk.pack(200);
    pk.pack(-200);
    pk.pack(70000);
    pk.pack(-70000);
    pk.pack(5000000000LL);
    pk.pack(1.5f);
    pk.pack(2.25);
    pk.pack(std::string(40, 's'));
    pk.pack(std::string(300, 'm'));
    pk.pack(std::string(70000, 'l'));
    pk.pack_bin(3);
    pk.pack_bin_body("abc", 3);
    pk.pack_bin(70000);
    pk.pack_bin_body(std::string(70000, 'b').data(), 70000);
    pk.pack_ext(4, 1);
    pk.pack_ext_body("wxyz", 4);
    pk.pack_ext(5, 2);
    pk.pack_ext_body("vwxyz", 5);
    pk.pack(std::vector<int>(20, 1));  // array16
    pk.pack(std::vector<int>(70000, 2)); // array32
    std::map<std::string, int> big;
    for (int i = 0; i < 70000; ++i)
        big[std::to_string(i)] = i;
    pk.pack_map(1);
    pk.pack(std::string("big"));
    pk.pack(big); // map32
    return std::string(out.data(), out.size());
}

std::string nested(std::size_t depth)
{
    return std::string(depth, '\x91') + '\xc0'; // [[[...nil...]]]
}

} // namespace

TEST(MsgPackBounds, WholeValuesPassAndEveryCutIsRefused)
{
    const std::string message = richMessage();
    EXPECT_EQ(wholeValueSize(message.data(), message.size()), message.size());
    EXPECT_TRUE(wholeValues(message.data(), message.size()));
    // Cut at every header and in the small values; the long texts and
    // arrays are cut at a sample of places.
    for (std::size_t cut = 0; cut < message.size(); cut += (cut < 200 ? 1 : 997))
        EXPECT_EQ(wholeValueSize(message.data(), cut), 0u) << "cut at " << cut;
    // What the library reads from the bytes the check let through.
    std::size_t offset = 0;
    const msgpack::object_handle handle = msgpack::unpack(message.data(), message.size(), offset);
    EXPECT_EQ(offset, message.size());
    EXPECT_EQ(handle.get().via.array.size, 6u);
}

TEST(MsgPackBounds, ValuesBackToBackAndWhatFollowsAValue)
{
    const std::string two = std::string("\x92\x01\xa1x", 4) + std::string("\xc3", 1);
    EXPECT_EQ(wholeValueSize(two.data(), two.size()), 4u);
    EXPECT_TRUE(wholeValues(two.data(), two.size()));
    EXPECT_FALSE(wholeValues(two.data(), 0));
    const std::string trailing = two + "\x92\x01"; // a third value cut short
    EXPECT_FALSE(wholeValues(trailing.data(), trailing.size()));
    EXPECT_EQ(wholeValueSize("\x90", 1), 1u); // an empty array
    EXPECT_EQ(wholeValueSize("\x80", 1), 1u); // an empty map
}

// Every value is counted once, containers and their elements alike, over
// values back to back; what a message may hold grows with its size above a
// floor no real message reaches.
TEST(MsgPackBounds, ValuesAreCountedForTheDecodingBound)
{
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t values;
    } cases[] = {
        {"nil", std::string("\xc0", 1), 1},
        {"array of an integer, a text and an empty array", std::string("\x93\x01\xa1x\x90", 5), 4},
        {"map of one entry", std::string("\x81\xa1k\x01", 4), 3},
        {"two values back to back", std::string("\x92\x01\x02\xc3", 4), 4},
        {"array16 of five nils", std::string("\xdc\x00\x05", 3) + std::string(5, '\xc0'), 6},
    };
    for (const auto& c : cases) {
        std::uint64_t values = 0;
        EXPECT_TRUE(wholeValues(c.bytes.data(), c.bytes.size(), kMaxDepth, &values)) << c.name;
        EXPECT_EQ(values, c.values) << c.name;
    }
    // A message of tiny elements passes the check of its shape, not the
    // bound of its values; one of 16-byte elements passes both.
    msgpack::sbuffer tiny;
    msgpack::pack(tiny, std::vector<int>(1000000, 1));
    std::uint64_t values = 0;
    ASSERT_TRUE(wholeValues(tiny.data(), tiny.size(), kMaxDepth, &values));
    EXPECT_EQ(values, 1000001u);
    EXPECT_GT(values, Corvanta::Common::MsgPackBounds::valueBound(tiny.size()));
    msgpack::sbuffer texts;
    msgpack::pack(texts, std::vector<std::string>(1000000, std::string(15, 't')));
    values = 0;
    ASSERT_TRUE(wholeValues(texts.data(), texts.size(), kMaxDepth, &values));
    EXPECT_LE(values, Corvanta::Common::MsgPackBounds::valueBound(texts.size()));
    EXPECT_GE(Corvanta::Common::MsgPackBounds::valueBound(0), 65536u);
}

// A message of exactly as many values as its size lets the agent decode is
// decodable; one value more (a byte more) is not.
TEST(MsgPackBounds, AMessageAtTheValueBoundIsDecodableAndOneValueMoreIsNot)
{
    using Corvanta::Common::MsgPackBounds::decodable;
    using Corvanta::Common::MsgPackBounds::valueBound;
    // An array32 of n nils: 5 + n bytes, n + 1 values.
    const auto nils = [](std::uint32_t n) {
        std::string bytes("\xdd", 1);
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((n >> shift) & 0xff);
        return bytes + std::string(n, '\xc0');
    };
    std::uint32_t n = 65536;
    while (n + 1 < valueBound(5 + n) || n + 2 <= valueBound(6 + n))
        ++n; // the last count still within the bound
    const struct {
        const char* name;
        std::uint32_t nils;
        bool decodable;
    } cases[] = {{"at the bound", n, true}, {"one value more", n + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = nils(c.nils);
        std::uint64_t values = 0;
        ASSERT_TRUE(wholeValues(bytes.data(), bytes.size(), kMaxDepth, &values));
        EXPECT_EQ(values, c.nils + 1u);
        EXPECT_EQ(decodable(values, bytes.size()), c.decodable);
        if (c.decodable)
            EXPECT_EQ(values, valueBound(bytes.size())) << "exactly at the bound";
    }
}

TEST(MsgPackBounds, AnnouncementsBeyondTheBytesAreRefused)
{
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"map32 of four billion entries", std::string("\xdf\xff\xff\xff\xff", 5)},
        {"array32 of four billion elements", std::string("\xdd\xff\xff\xff\xff", 5)},
        {"array16 announcing more than follows", std::string("\x91\xdc\x00\x05\x01\x02\x03\x04", 8)},
        {"map announcing two entries with three elements", std::string("\x82\x01\x02\x03", 4)},
        {"fixarray announcing more than follows", std::string("\x93\xc0\xc0", 3)},
        {"str32 of four gigabytes", std::string("\xdb\xff\xff\xff\xff", 5) + "abc"},
        {"bin32 longer than the bytes", std::string("\xc6\x00\x00\x01\x00", 5) + std::string(200, 'b')},
        {"ext32 longer than the bytes", std::string("\xc9\x00\x01\x00\x00\x07", 6) + "x"},
        {"fixext16 cut short", std::string("\xd8\x01", 2) + std::string(15, 'e')},
        {"a header cut in its size field", std::string("\xdd\x00\x00", 3)},
        {"the byte no value begins with", std::string("\x91\xc1", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wholeValueSize(c.bytes.data(), c.bytes.size()), 0u) << c.name;
        EXPECT_FALSE(wholeValues(c.bytes.data(), c.bytes.size())) << c.name;
    }
}

TEST(MsgPackBounds, NestingIsBounded)
{
    const std::string deepest = nested(kMaxDepth);
    EXPECT_EQ(wholeValueSize(deepest.data(), deepest.size()), deepest.size());
    const std::string deeper = nested(kMaxDepth + 1);
    EXPECT_EQ(wholeValueSize(deeper.data(), deeper.size()), 0u);
    const std::string shallow = nested(3);
    EXPECT_EQ(wholeValueSize(shallow.data(), shallow.size(), 3), shallow.size());
    EXPECT_EQ(wholeValueSize(shallow.data(), shallow.size(), 2), 0u);
    // Empty containers and scalars add no level.
    EXPECT_EQ(wholeValueSize("\x92\x90\x80", 3, 1), 3u);
}
