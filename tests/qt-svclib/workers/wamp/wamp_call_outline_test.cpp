// The leading fields of an INVOCATION read from its bytes: what is read,
// what the library would refuse, and that nothing after the arguments'
// header is looked at.

#include "qt-svclib/workers/wamp/wamp_call_outline.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <random>
#include <string>
#include <vector>

namespace {

using Corvanta::WAMP::CallOutline;
using Corvanta::WAMP::OutlineRead;
using Corvanta::WAMP::readCallOutline;
using Corvanta::WAMP::readKwArgumentCount;

using Packer = msgpack::packer<msgpack::sbuffer>;

std::string bytesOf(const msgpack::sbuffer& buffer)
{
    return std::string(buffer.data(), buffer.size());
}

// [68, 7, 42, {"procedure": procedure, "receive_progress": true}, ...]
// with `fields` fields; the arguments hold `args` strings, the keyword
// arguments one entry.
std::string invocation(std::size_t fields, const std::string& procedure = "node.1.ping", std::uint32_t args = 2)
{
    msgpack::sbuffer buffer;
    Packer packer(buffer);
    packer.pack_array(static_cast<std::uint32_t>(fields));
    packer.pack(68);
    packer.pack(7);
    packer.pack(42);
    packer.pack_map(2);
    packer.pack(std::string("procedure"));
    packer.pack(procedure);
    packer.pack(std::string("receive_progress"));
    packer.pack(true);
    if (fields >= 5) {
        packer.pack_array(args);
        for (std::uint32_t i = 0; i < args; ++i)
            packer.pack(std::string("argument"));
    }
    if (fields >= 6) {
        packer.pack_map(1);
        packer.pack(std::string("k"));
        packer.pack(1);
    }
    return bytesOf(buffer);
}

std::string procedureOf(const CallOutline& outline)
{
    const msgpack::object& d = outline.details;
    for (std::uint32_t i = 0; i < d.via.map.size; ++i)
        if (d.via.map.ptr[i].key.as<std::string>() == "procedure")
            return d.via.map.ptr[i].val.as<std::string>();
    return "(none)";
}

TEST(WampCallOutline, TheLeadingFieldsAreReadAndTheLibrarysRefusalsLeftToIt)
{
    // Bytes built by hand where the packer would not produce them.
    const auto hand = [](std::initializer_list<int> bytes) {
        std::string out;
        for (int b : bytes)
            out += static_cast<char>(b);
        return out;
    };
    // {"procedure": "p"} as bytes.
    const std::string details = hand({0x81, 0xa9}) + "procedure" + hand({0xa1, 'p'});
    struct Case {
        const char* name;
        std::string bytes;
        OutlineRead expected;
        std::uint64_t request;
        std::uint64_t registration;
        std::string procedure;
        std::size_t fields;
        std::size_t arguments;
    };
    const std::string five = invocation(5);
    const std::vector<Case> cases = {
        {"four fields", invocation(4), OutlineRead::Read, 7, 42, "node.1.ping", 4, 0},
        {"five fields", five, OutlineRead::Read, 7, 42, "node.1.ping", 5, 2},
        {"six fields", invocation(6), OutlineRead::Read, 7, 42, "node.1.ping", 6, 2},
        {"wide integers and an array16 of arguments",
         hand({0xdc, 0x00, 0x05, 0xcc, 68, 0xcf, 0, 0, 0, 1, 0, 0, 0, 0, 0xce, 0, 1, 0, 0}) + details +
             hand({0xdc, 0x01, 0x00}),
         OutlineRead::Read, 1ull << 32, 65536, "p", 5, 256},
        {"a non-negative value in a signed encoding", hand({0x94, 0xd0, 68, 0xd1, 0x00, 0x09, 0xd0, 0x01}) + details,
         OutlineRead::Read, 9, 1, "p", 4, 0},
        // Not a call: handed to the library as it is.
        {"a YIELD", hand({0x94, 70, 7, 0x80, 0x90}), OutlineRead::NotACall, 0, 0, "", 0, 0},
        {"not an array", hand({0x81, 0xa1, 'a', 0x01}), OutlineRead::NotACall, 0, 0, "", 0, 0},
        {"an empty array", hand({0x90}), OutlineRead::NotACall, 0, 0, "", 0, 0},
        {"a negative message type", hand({0x94, 0xd0, 0xbc, 7, 42}) + details, OutlineRead::NotACall, 0, 0, "", 0, 0},
        {"a message type as text", hand({0x94, 0xa2, '6', '8', 7, 42}) + details, OutlineRead::NotACall, 0, 0, "", 0,
         0},
        // Wrong lengths and types: the library refuses them.
        {"three fields", hand({0x93, 68, 7, 42}), OutlineRead::Malformed, 0, 0, "", 0, 0},
        {"seven fields", hand({0x97, 68, 7, 42}) + details + hand({0x90, 0x80, 0xc0}), OutlineRead::Malformed, 0, 0,
         "", 0, 0},
        {"a request id as text", hand({0x94, 68, 0xa1, '7', 42}) + details, OutlineRead::Malformed, 0, 0, "", 0, 0},
        {"a negative request id", hand({0x94, 68, 0xff, 42}) + details, OutlineRead::Malformed, 0, 0, "", 0, 0},
        {"a registration as nil", hand({0x94, 68, 7, 0xc0}) + details, OutlineRead::Malformed, 0, 0, "", 0, 0},
        {"details as a list", hand({0x94, 68, 7, 42, 0x91, 0x01}), OutlineRead::Malformed, 0, 0, "", 0, 0},
        {"arguments as a map", hand({0x95, 68, 7, 42}) + details + hand({0x80}), OutlineRead::Malformed, 0, 0, "", 0,
         0},
        // Cut short before the arguments.
        {"cut after the type", hand({0x94, 68}), OutlineRead::Malformed, 0, 0, "", 0, 0},
        {"cut inside a wide request id", hand({0x94, 68, 0xcf, 0, 0}), OutlineRead::Malformed, 0, 0, "", 0, 0},
        {"cut inside the details", hand({0x94, 68, 7, 42}) + details.substr(0, 5), OutlineRead::Malformed, 0, 0, "", 0,
         0},
        {"cut before the arguments", hand({0x95, 68, 7, 42}) + details, OutlineRead::Malformed, 0, 0, "", 0, 0},
        {"cut inside the arguments' header", hand({0x95, 68, 7, 42}) + details + hand({0xdd, 0, 0}),
         OutlineRead::Malformed, 0, 0, "", 0, 0},
        // Nothing after the arguments' header is read: elements that are no
        // MessagePack at all, or far fewer than announced, do not matter.
        {"arguments that are never read",
         hand({0x95, 68, 7, 42}) + details + hand({0xdd, 0x7f, 0xff, 0xff, 0xff, 0xc1, 0xc1}), OutlineRead::Read, 7, 42,
         "p", 5, 0x7fffffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        msgpack::zone zone;
        CallOutline outline;
        outline.request = 99;
        const OutlineRead read = readCallOutline(c.bytes.data(), c.bytes.size(), zone, outline);
        ASSERT_EQ(static_cast<int>(read), static_cast<int>(c.expected));
        if (read != OutlineRead::Read) {
            EXPECT_EQ(outline.request, 99u) << "a refused outline leaves what it was given";
            continue;
        }
        EXPECT_EQ(outline.request, c.request);
        EXPECT_EQ(outline.registration, c.registration);
        EXPECT_EQ(procedureOf(outline), c.procedure);
        EXPECT_EQ(outline.fields, c.fields);
        EXPECT_EQ(outline.argumentCount, c.arguments);
        EXPECT_EQ(outline.argumentsAt != 0, c.fields >= 5);
    }
}

TEST(WampCallOutline, TheDetailsOutliveTheMessagesBytes)
{
    msgpack::zone zone;
    CallOutline outline;
    {
        std::string bytes = invocation(5, "node.1.some.procedure");
        ASSERT_EQ(readCallOutline(bytes.data(), bytes.size(), zone, outline), OutlineRead::Read);
        bytes.assign(bytes.size(), '\0');
    }
    EXPECT_EQ(procedureOf(outline), "node.1.some.procedure");
}

// A procedure is judged as the outline is read: one at the bound is kept
// whole; one past it leaves only its excerpt in the details, the other
// details and the arguments' place as they were; a procedure that is not text is left to the library.
TEST(WampCallOutline, AProcedurePastItsBoundIsKeptAsAnExcerpt)
{
    const std::size_t bound = Corvanta::WAMP::kMaxProcedureBytes;
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t cut; // procedureCut
    } cases[] = {
        {"at the bound", bound, 0},
        {"one past the bound", bound + 1, bound + 1},
        {"30 MB", 30u * 1024 * 1024, 30u * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string procedure = "node.1." + std::string(c.bytes - 7, 'p');
        const std::string bytes = invocation(6, procedure);
        msgpack::zone zone;
        CallOutline outline;
        ASSERT_EQ(readCallOutline(bytes.data(), bytes.size(), zone, outline), OutlineRead::Read);
        EXPECT_EQ(outline.procedureCut, c.cut);
        EXPECT_EQ(outline.argumentCount, 2u);
        std::size_t kw = 0;
        EXPECT_TRUE(readKwArgumentCount(bytes.data(), bytes.size(), outline, kw));
        EXPECT_EQ(kw, 1u);
        const std::string kept = procedureOf(outline);
        if (c.cut == 0) {
            EXPECT_EQ(kept, procedure);
            continue;
        }
        EXPECT_EQ(kept, procedure.substr(0, bound) + "... [truncated]");
        // The other detail stays.
        bool progress = false;
        for (std::uint32_t i = 0; i < outline.details.via.map.size; ++i)
            if (outline.details.via.map.ptr[i].key.as<std::string>() == "receive_progress")
                progress = outline.details.via.map.ptr[i].val.as<bool>();
        EXPECT_TRUE(progress);
    }
    // A procedure of another type: the details as they are.
    msgpack::sbuffer buffer;
    Packer packer(buffer);
    packer.pack_array(4);
    packer.pack(68);
    packer.pack(7);
    packer.pack(42);
    packer.pack_map(1);
    packer.pack(std::string("procedure"));
    packer.pack(std::vector<char>(bound + 10, 'b'));
    const std::string binary = bytesOf(buffer);
    msgpack::zone zone;
    CallOutline outline;
    ASSERT_EQ(readCallOutline(binary.data(), binary.size(), zone, outline), OutlineRead::Read);
    EXPECT_EQ(outline.procedureCut, 0u);
}

TEST(WampCallOutline, TheKeywordArgumentsCountIsReadBehindTheArguments)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        std::size_t count;
    };
    // Six fields whose last one is a list: the library refuses the message.
    std::string listLast = invocation(5);
    listLast[0] = static_cast<char>(0x96);
    listLast += static_cast<char>(0x90);
    std::string wideMap = invocation(5);
    wideMap[0] = static_cast<char>(0x96);
    {
        msgpack::sbuffer buffer;
        Packer packer(buffer);
        packer.pack_map(20);
        for (int i = 0; i < 20; ++i) {
            packer.pack(std::to_string(i));
            packer.pack(i);
        }
        wideMap += bytesOf(buffer);
    }
    const std::vector<Case> cases = {
        {"four fields", invocation(4), true, 0},
        {"five fields", invocation(5), true, 0},
        {"six fields", invocation(6), true, 1},
        {"six fields, a map16", wideMap, true, 20},
        {"six fields, a list last", listLast, false, 0},
        {"six fields, cut before the last", invocation(6).substr(0, invocation(5).size()), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        msgpack::zone zone;
        CallOutline outline;
        ASSERT_EQ(readCallOutline(c.bytes.data(), c.bytes.size(), zone, outline), OutlineRead::Read);
        std::size_t count = 99;
        EXPECT_EQ(readKwArgumentCount(c.bytes.data(), c.bytes.size(), outline, count), c.ok);
        if (c.ok)
            EXPECT_EQ(count, c.count);
    }
}

// Messages of every mix of field types the library tells apart, read by the
// outline and by the library's own reading of the whole message (its checks
// of an INVOCATION, in its order): both take the same calls, with the same
// leading fields, and refuse the same.
TEST(WampCallOutline, EveryMixOfFieldTypesIsReadAsTheLibraryReadsIt)
{
    std::mt19937 random(20261219);
    // One field of a kind, in one of its encodings.
    const auto field = [&](Packer& packer, int kind) {
        switch (kind) {
        case 0: packer.pack_uint8(68); break;
        case 1: packer.pack_fix_uint16(7); break;
        case 2: packer.pack_uint64(1ull << 40); break;
        case 3: packer.pack_fix_int16(300); break; // non-negative, signed encoding
        case 4: packer.pack_int8(-3); break;
        case 5: packer.pack(std::string("text")); break;
        case 6: packer.pack_nil(); break;
        case 7:
            packer.pack_map(1);
            packer.pack(std::string("procedure"));
            packer.pack(std::string("node.1.x"));
            break;
        case 8:
            packer.pack_array(2);
            packer.pack(1);
            packer.pack(std::string("two"));
            break;
        default: packer.pack_uint8(70); break;
        }
    };
    constexpr int kKinds = 10;
    int read = 0;
    for (int round = 0; round < 20000; ++round) {
        const int fields = 1 + static_cast<int>(random() % 7);
        msgpack::sbuffer buffer;
        Packer packer(buffer);
        packer.pack_array(static_cast<std::uint32_t>(fields));
        for (int i = 0; i < fields; ++i) {
            // The leading fields mostly as a call has them, so that every
            // later check is reached.
            const int usual[] = {0, 1, 2, 7, 8, 7};
            const bool asUsual = i < 6 && random() % 3 != 0;
            field(packer, asUsual ? usual[i] : static_cast<int>(random() % kKinds));
        }
        const std::string bytes = bytesOf(buffer);
        msgpack::zone zone;
        CallOutline outline;
        const OutlineRead outlineRead = readCallOutline(bytes.data(), bytes.size(), zone, outline);

        const msgpack::object_handle whole = msgpack::unpack(bytes.data(), bytes.size());
        const msgpack::object& message = whole.get();
        const msgpack::object* f = message.via.array.ptr;
        const auto is = [&](int i, msgpack::type::object_type type) { return f[i].type == type; };
        SCOPED_TRACE(testing::Message() << "round " << round);
        if (!is(0, msgpack::type::POSITIVE_INTEGER) || f[0].as<std::uint64_t>() != 68) {
            EXPECT_EQ(outlineRead, OutlineRead::NotACall);
            continue;
        }
        const bool accepted = fields >= 4 && fields <= 6 && is(1, msgpack::type::POSITIVE_INTEGER) &&
                              is(2, msgpack::type::POSITIVE_INTEGER) && is(3, msgpack::type::MAP) &&
                              (fields < 5 || is(4, msgpack::type::ARRAY));
        ASSERT_EQ(outlineRead, accepted ? OutlineRead::Read : OutlineRead::Malformed);
        if (!accepted)
            continue;
        ++read;
        EXPECT_EQ(outline.request, f[1].as<std::uint64_t>());
        EXPECT_EQ(outline.registration, f[2].as<std::uint64_t>());
        EXPECT_EQ(outline.details, f[3]);
        EXPECT_EQ(outline.fields, static_cast<std::size_t>(fields));
        EXPECT_EQ(outline.argumentCount, fields >= 5 ? f[4].via.array.size : 0u);
        std::size_t kw = 0;
        EXPECT_EQ(readKwArgumentCount(bytes.data(), bytes.size(), outline, kw), fields < 6 || is(5, msgpack::type::MAP));
        if (fields == 6 && is(5, msgpack::type::MAP))
            EXPECT_EQ(kw, f[5].via.map.size);
    }
    EXPECT_GT(read, 1000) << "too few calls were made to compare them";
}

} // namespace
