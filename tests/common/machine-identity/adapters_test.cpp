// Adapter enumeration over a fixture /sys tree and a scripted interface list.

#include "base/host_files.h"
#include "machine-identity/mac_address_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace Corvanta::Common;
using Family = InterfaceAddressEntry::Family;

namespace {

struct NetFixture {
    Corvanta::Test::TempDir dir;

    // label == nullptr: no label file at all.
    void adapter(const std::string& name, const char* label, const std::string& address)
    {
        const std::string base = "sys/class/net/" + name + "/";
        if (label)
            dir.write(base + "device/label", label);
        dir.write(base + "address", address);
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

TEST(Adapters, OnlyLabelledIpv4AdaptersWithAnAddressCountSortedDescendingWithDuplicates)
{
    NetFixture fx;
    fx.adapter("lo", nullptr, "00:00:00:00:00:00\n");
    fx.adapter("eth0", "Onboard LAN\n", "02:5c:a1:7e:3d:90\n");
    fx.adapter("eth1", "PCIe Slot 2\n", "ae:04:9f:21:6b:d8\n");
    fx.adapter("docker0", "", "5a:11:22:33:44:55\n"); // label file present but empty
    fx.adapter("eth2", "Slot 3\n", "");                 // no readable address
    fx.adapter("eth3", "Slot 4\n", "ff:ff:ff:ff:ff:ff\n"); // IPv6 only
    fx.adapter("eth4", "Slot 5\n", "00:00:00:00:00:00\n"); // all zeros is accepted
    ScopedHostRoot root(fx.dir.path());
    ScopedInterfaceList list({
        {"lo", Family::Link},      {"lo", Family::IPv4},      {"eth0", Family::Link},   {"eth0", Family::IPv4},
        {"eth1", Family::IPv4},    {"eth1", Family::IPv4},    {"eth1", Family::IPv6},   {"docker0", Family::IPv4},
        {"eth2", Family::IPv4},    {"eth3", Family::IPv6},    {"eth3", Family::None},   {"eth4", Family::IPv4},
        {"", Family::IPv4},
    });
    Corvanta::Test::LogCapture log;

    const auto adapters = MacAddressUtil::listAdapters();
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_EQ(adapters[0].interfaceName, L"eth0");
    EXPECT_EQ(adapters[0].label, "Onboard LAN");
    EXPECT_EQ(adapters[0].hardwareAddress, "02:5c:a1:7e:3d:90");
    EXPECT_EQ(adapters[0].index, -1);
    EXPECT_EQ(adapters[1].interfaceName, L"eth1");
    EXPECT_EQ(adapters[2].interfaceName, L"eth1");
    EXPECT_EQ(adapters[3].interfaceName, L"eth4");

    EXPECT_EQ(adapterIdentityPart(), "ae:04:9f:21:6b:d8;ae:04:9f:21:6b:d8;02:5c:a1:7e:3d:90;00:00:00:00:00:00");

    const std::string text = log.text();
    // Two enumerations: listAdapters and adapterIdentityPart. Link-level and
    // IPv6 entries are named; the entry without an address is passed over silently.
    EXPECT_EQ(occurrences(text, "lo: network type is not supported!"), 2u);
    EXPECT_EQ(occurrences(text, "eth1: network type is not supported!"), 2u);
    EXPECT_EQ(occurrences(text, "eth3: network type is not supported!"), 2u);
    // lo: the label file is missing (error, then the skip line); docker0: empty label (skip line only).
    EXPECT_EQ(occurrences(text, "Unable to open file"), 2u);
    EXPECT_EQ(occurrences(text, "Virtual adapter detected, skipping..."), 4u);
    EXPECT_EQ(occurrences(text, "mac address is empty"), 2u);
}

TEST(Adapters, AdapterPartEdgeCases)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> adapters; // name, address file content
        std::string expected;
    };
    const Case cases[] = {
        {"single adapter, no separator", {{"eth0", "02:00:00:00:00:01\n"}}, "02:00:00:00:00:01"},
        {"several lines run together", {{"eth0", "aa:bb\ncc:dd\n"}}, "aa:bbcc:dd"},
        {"a carriage return stays", {{"eth0", "aa:bb\r\n"}}, "aa:bb\r"},
        {"a prefix sorts below the longer text", {{"eth0", "ab\n"}, {"eth1", "ab:cd\n"}, {"eth2", "b\n"}}, "b;ab:cd;ab"},
        {"bytes compare unsigned", {{"eth0", "a\n"}, {"eth1", "\xc3\xa9\n"}}, "\xc3\xa9;a"},
        {"no adapter", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NetFixture fx;
        std::vector<InterfaceAddressEntry> entries;
        for (const auto& [name, address] : c.adapters) {
            fx.adapter(name, "label\n", address);
            entries.push_back({name, Family::IPv4});
        }
        ScopedHostRoot root(fx.dir.path());
        ScopedInterfaceList list(entries);
        EXPECT_EQ(adapterIdentityPart(), c.expected);
    }
}

TEST(Adapters, UnobtainableInterfaceListGivesNoAdapters)
{
    ScopedInterfaceList list(InterfaceListProvider([] { return std::optional<std::vector<InterfaceAddressEntry>>(); }));
    EXPECT_TRUE(MacAddressUtil::listAdapters().empty());
    EXPECT_EQ(adapterIdentityPart(), "");
}

TEST(Adapters, ReadSysFileMarksMissingFilesOnly)
{
    Corvanta::Test::TempDir dir;
    dir.write("sys/empty", "");
    ScopedHostRoot root(dir.path());
    Corvanta::Test::LogCapture log;
    EXPECT_EQ(MacAddressUtil::readSysFile("/sys/empty"), "");
    EXPECT_FALSE(log.contains("Unable to open file"));
    EXPECT_EQ(MacAddressUtil::readSysFile("/sys/missing"), "VEMRA_READ_ERROR");
    EXPECT_TRUE(log.contains("Unable to open file"));
}

TEST(Adapters, InterfaceInfoReadsEachFileIndependently)
{
    Corvanta::Test::TempDir dir;
    dir.write("sys/class/net/eth0/mtu", "1500\n");
    dir.write("sys/class/net/eth0/ifindex", "3\n");
    dir.write("sys/class/net/eth0/speed", ""); // a link that is down gives no speed
    ScopedHostRoot root(dir.path());
    Corvanta::Test::LogCapture log;

    NetworkAdapterInfo info;
    testing::internal::CaptureStdout();
    MacAddressUtil::interfaceInfo("eth0", info);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(info.mtu, 1500);
    EXPECT_EQ(info.index, 3);
    EXPECT_EQ(info.linkSpeed, 0);
    EXPECT_TRUE(log.contains("unable to get interface speed"));
    EXPECT_EQ(out, "eth0 mtu is : 1500\neth0 index is 3\n");

    NetworkAdapterInfo missing;
    MacAddressUtil::interfaceInfo("eth9", missing);
    EXPECT_EQ(missing.mtu, 0);
    EXPECT_EQ(missing.index, -1);
    EXPECT_TRUE(log.contains("unable to get mtu"));
    EXPECT_TRUE(log.contains("unable to get interface index number"));
}
