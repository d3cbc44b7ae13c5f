// The machine identifier from fixture trees and scripted dmidecode answers;
// parsing and the same-machine decision.

#include "agent-common/commonutils_system.h"
#include "base/host_files.h"
#include "machine-identity/mac_address_util.h"
#include "machine-identity/machine_id.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace Corvanta::Common;
using Corvanta::Test::FakeAnswer;
using Family = InterfaceAddressEntry::Family;

namespace {

const QString kDmidecode = QStringLiteral("dmidecode");
const QStringList kUuidArgs = {QStringLiteral("-s"), QStringLiteral("system-uuid")};
const char* kUuid = "0c5e7a3b-91d2-4f68-b7a0-2e4c6d8f1a3b";

struct Machine {
    Corvanta::Test::TempDir dir;
    std::vector<InterfaceAddressEntry> entries;

    void adapter(const std::string& name, const std::string& address, int ipv4Addresses = 1)
    {
        dir.write("sys/class/net/" + name + "/device/label", "slot\n");
        dir.write("sys/class/net/" + name + "/address", address + "\n");
        entries.push_back({name, Family::Link});
        for (int i = 0; i < ipv4Addresses; ++i)
            entries.push_back({name, Family::IPv4});
    }
};

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

} // namespace

TEST(MachineId, BuiltFromUuidAndAdaptersInDescendingOrderWithDuplicates)
{
    Machine m;
    m.adapter("eth0", "02:5c:a1:7e:3d:90");
    m.adapter("eth1", "ae:04:9f:21:6b:d8", 2);
    ScopedHostRoot root(m.dir.path());
    ScopedInterfaceList list(m.entries);
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on(kDmidecode, kUuidArgs, FakeAnswer::output(QByteArray(kUuid) + "\n"));
    Corvanta::Test::LogCapture log;

    EXPECT_EQ(generateMachineId(),
              std::string("V5;") + kUuid + ";ae:04:9f:21:6b:d8;ae:04:9f:21:6b:d8;02:5c:a1:7e:3d:90");
    EXPECT_TRUE(log.contains(std::string("Generating machine id. Part 1 : V5;") + kUuid));
    EXPECT_TRUE(log.contains("Generating machine id. Part Final : V5;"));
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_GT(fake->calls()[0].timeoutMs, 0) << "the UUID command must be bounded";
    EXPECT_FALSE(fake->calls()[0].options.mergeChannels) << "dmidecode's error output is not part of the UUID";
}

TEST(MachineId, UuidSources)
{
    struct Case {
        const char* what;
        FakeAnswer dmidecode;
        const char* productUuid;  // sysfs firmware copy, nullptr: absent
        const char* deviceTree;   // device-tree serial, nullptr: absent
        std::string expectedUuid;
    };
    const std::string serialWithNul("10000000a1b2c3d4\0", 17);
    const Case cases[] = {
        {"dmidecode answer taken as printed", FakeAnswer::output("Not Settable\n"), "ignored", nullptr, "Not Settable"},
        {"CRLF: only the line feed goes", FakeAnswer::output("ABC-1\r\n"), nullptr, nullptr, "ABC-1\r"},
        {"inner line breaks stay", FakeAnswer::output("a\nb\n\n"), nullptr, nullptr, "a\nb\n"},
        {"no dmidecode: the kernel's copy", FakeAnswer::startFailure(), "4c4c4544-0042\n", "ignored", "4c4c4544-0042"},
        {"empty answer: device-tree serial without its NUL", FakeAnswer::output(""), nullptr, serialWithNul.c_str(),
         "10000000a1b2c3d4"},
        {"error output only is no UUID", FakeAnswer::exit(1, "", "/dev/mem: Permission denied\n"), nullptr,
         serialWithNul.c_str(), "10000000a1b2c3d4"},
        {"no dmidecode, empty kernel copy: device tree", FakeAnswer::startFailure(), "", serialWithNul.c_str(),
         "10000000a1b2c3d4"},
        {"hung dmidecode is cut off", FakeAnswer::timeout(), nullptr, nullptr, ""},
        {"nothing anywhere", FakeAnswer::startFailure(), nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Corvanta::Test::TempDir dir;
        if (c.productUuid)
            dir.write("sys/class/dmi/id/product_uuid", c.productUuid);
        if (c.deviceTree) {
            // The device-tree string keeps its terminating NUL byte.
            const std::string text = c.deviceTree == serialWithNul.c_str() ? serialWithNul : std::string(c.deviceTree);
            dir.write("sys/firmware/devicetree/base/serial-number", text);
        }
        ScopedHostRoot root(dir.path());
        ScopedInterfaceList list(std::vector<InterfaceAddressEntry>{});
        Corvanta::Test::ScopedFakeCommands fake;
        fake->on(kDmidecode, kUuidArgs, c.dmidecode);
        EXPECT_EQ(readSystemUuid(), c.expectedUuid);
        EXPECT_EQ(generateMachineId(), "V5;" + c.expectedUuid + ";");
    }
}

TEST(MachineId, ContainerWithoutUuidAndAdaptersWarnsOnceAndKeepsTheFormat)
{
    Corvanta::Test::TempDir dir;
    dir.write("sys/class/net/eth0/address", "02:42:ac:11:00:02\n"); // virtual: no device label
    ScopedHostRoot root(dir.path());
    ScopedInterfaceList list({{"eth0", Family::IPv4}});
    Corvanta::Test::ScopedFakeCommands fake;
    detail::resetMissingIdentityWarning();
    Corvanta::Test::LogCapture log;

    EXPECT_EQ(generateMachineId(), "V5;;");
    EXPECT_EQ(generateMachineId(), "V5;;");
    EXPECT_EQ(occurrences(log.text(), "neither a system UUID nor a network adapter"), 1u);

    // A UUID alone is no reason to warn.
    detail::resetMissingIdentityWarning();
    log.reset();
    fake->on(kDmidecode, kUuidArgs, FakeAnswer::output("abc\n"));
    EXPECT_EQ(generateMachineId(), "V5;abc;");
    EXPECT_FALSE(log.contains("neither a system UUID"));
}

TEST(MachineId, InstalledProviderAnswersTheCommonAccessorAfresh)
{
    Machine m;
    m.adapter("eth0", "02:00:00:00:00:01");
    ScopedHostRoot root(m.dir.path());
    ScopedInterfaceList list(m.entries);
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on(kDmidecode, kUuidArgs, FakeAnswer::output("U-1\n"));
    fake->on(kDmidecode, kUuidArgs, FakeAnswer::output("U-2\n"));

    installMachineIdProvider();
    EXPECT_EQ(CommonUtils::machineId(), "V5;U-1;02:00:00:00:00:01");
    EXPECT_EQ(CommonUtils::machineId(), "V5;U-2;02:00:00:00:00:01");
    CommonUtils::setMachineIdProvider(nullptr);
}

TEST(MachineId, Parse)
{
    struct Case {
        std::string text;
        bool valid;
        std::string version;
        std::string uuid;
        std::vector<std::string> values;
    };
    const std::string uuid36(36, 'a');
    const Case cases[] = {
        {"V5;abc;x;y", true, "5", "abc", {"x", "y"}},
        {std::string("V5;") + kUuid + ";ae:04:9f:21:6b:d8;02:5c:a1:7e:3d:90", true, "5", kUuid,
         {"ae:04:9f:21:6b:d8", "02:5c:a1:7e:3d:90"}},
        {"V12;;x", true, "12", "", {"x"}},
        {"V5;u;x;;y", true, "5", "u", {"x", "", "y"}},
        {"V5;u;x;", true, "5", "u", {"x"}},
        {"V5;u;;", true, "5", "u", {""}},
        {"V5;" + uuid36 + ";x", true, "5", uuid36, {"x"}},
        {"V5;" + uuid36 + "a;x", false, "", "", {}},
        {std::string("V5;") + kUuid + ";", false, "", "", {}},
        {"V5;;", false, "", "", {}},
        {"V;u;x", false, "", "", {}},
        {"X5;u;x", false, "", "", {}},
        {"", false, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedMachineId p = parseMachineId(c.text);
        EXPECT_EQ(p.valid, c.valid);
        EXPECT_EQ(p.version, c.version);
        EXPECT_EQ(p.systemUuid, c.uuid);
        EXPECT_EQ(p.adapterValues, c.values);
    }
}

TEST(MachineId, IsSameMachine)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"V5;u;a;b", "V5;u;c;b", true},       // one shared address
        {"V5;u;a;b", "V5;u;b;a", true},       // order does not matter
        {"V5;u;a;b", "V5;u;c;d", false},      // nothing shared
        {"V5;u;a;b", "V5;w;a;b", false},      // different UUID
        {"V5;u;a", "V6;u;a", true},           // versions are not compared
        {"V5;u;", "V5;u;", true},             // identical texts, even unparsable
        {"V5;u;", "V5;u;a", false},           // the unparsable one has no values
        {"garbage", "rubbish", false},        // empty UUIDs agree, no value shared
        {"V5;;x;", "V5;;y;x", true},          // empty UUID on both sides
        {"V5;u;a;;b", "V5;u;c;;d", true},     // an empty value equals an empty value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(isSameMachine(c.a, c.b), c.same);
        EXPECT_EQ(isSameMachine(c.b, c.a), c.same);
    }
}
