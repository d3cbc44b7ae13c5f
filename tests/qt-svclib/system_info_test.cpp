// The start-up system record: processor facts from CPUID register fixtures,
// the serial number from scripted dmidecode answers, and the record's keys.

#include "qt-svclib/system_info.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"

#include "base/host_files.h"
#include "support/temp_dir.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace MachineId;
using Corvanta::Test::FakeAnswer;

namespace {

using Leaf = std::pair<std::uint32_t, std::uint32_t>;

std::uint32_t text4(const char* s)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// A processor made of register fixtures; leaves not listed answer zeros.
class FakeCpu {
public:
    FakeCpu(std::uint32_t highestLeaf, const char* vendor12, std::uint32_t highestExtended)
    {
        set(0, 0, {highestLeaf, text4(vendor12), text4(vendor12 + 8), text4(vendor12 + 4)});
        set(0x80000000u, 0, {highestExtended, 0, 0, 0});
        setCpuidFunction([this](std::uint32_t leaf, std::uint32_t sub) {
            queried_.insert({leaf, sub});
            auto it = leaves_.find({leaf, sub});
            return it == leaves_.end() ? CpuidRegisters{} : it->second;
        });
    }
    ~FakeCpu() { setCpuidFunction(nullptr); }

    void set(std::uint32_t leaf, std::uint32_t sub, CpuidRegisters r) { leaves_[{leaf, sub}] = r; }
    void brand(const char* text48)
    {
        for (std::uint32_t i = 0; i < 3; ++i) {
            const char* p = text48 + 16 * i;
            set(0x80000002u + i, 0, {text4(p), text4(p + 4), text4(p + 8), text4(p + 12)});
        }
    }
    bool queried(std::uint32_t leaf) const
    {
        for (const auto& q : queried_)
            if (q.first == leaf)
                return true;
        return false;
    }

private:
    std::map<Leaf, CpuidRegisters> leaves_;
    std::set<Leaf> queried_;
};

constexpr std::uint32_t kHt = 1u << 28, kSse = 1u << 25, kSse2 = 1u << 26;
constexpr std::uint32_t kSse3 = 1u << 0, kSse41 = 1u << 19, kSse42 = 1u << 20, kAvx = 1u << 28;

const char kIntelBrand[49] = "       Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz\0";

} // namespace

TEST(CpuFacts, IntelWithTopologyLeaf)
{
    FakeCpu cpu(0x1B, "GenuineIntel", 0x80000008u);
    cpu.set(1, 0, {0, 0, kSse3 | kSse41 | kSse42 | kAvx, kHt | kSse | kSse2});
    cpu.set(7, 0, {0, 1u << 5, 0, 0});
    cpu.set(11, 0, {1, 2, 0x100, 0});  // SMT level: 2 threads per core
    cpu.set(11, 1, {4, 16, 0x201, 0}); // core level: 16 logical processors
    cpu.brand(kIntelBrand);

    const CpuFacts f = cpuVendorInfo();
    EXPECT_EQ(f.vendor, QStringLiteral("GenuineIntel"));
    EXPECT_EQ(f.brand, QString::fromLatin1(kIntelBrand));
    EXPECT_EQ(f.threadsPerCore, 2);
    EXPECT_EQ(f.cores, 8);
    EXPECT_EQ(f.logicalProcessors, 16);
    EXPECT_TRUE(f.hyperThreading && f.sse && f.sse2 && f.sse3 && f.sse41 && f.sse42 && f.avx && f.avx2);

    const QJsonObject json = cpuInfoJson(f);
    EXPECT_EQ(json.keys(), (QStringList{"cores", "isAVX", "isAVX2", "isHyperThreaded", "isSSE", "isSSE2", "isSSE3",
                                        "isSSE41", "isSSE42", "logicalCpus", "model", "vendor"}));
    EXPECT_EQ(json.value("cores").toInt(), 8);
    EXPECT_EQ(json.value("logicalCpus").toInt(), 16);
    EXPECT_EQ(json.value("model").toString(), QString::fromLatin1(kIntelBrand));
}

TEST(CpuFacts, CoreCountsPerVendorAndPath)
{
    struct Case {
        const char* what;
        std::uint32_t highestLeaf;
        const char* vendor;
        std::uint32_t highestExtended;
        CpuidRegisters leaf1;
        CpuidRegisters leaf4;
        CpuidRegisters amdSizes;
        int cores;
        int logical;
    };
    const Case cases[] = {
        {"older Intel: leaf 1 and leaf 4", 4, "GenuineIntel", 0x80000008u, {0, 8u << 16, 0, kHt}, {3u << 26, 0, 0, 0},
         {}, 4, 8},
        {"Intel without hyper-threading", 4, "GenuineIntel", 0x80000008u, {0, 8u << 16, 0, 0}, {3u << 26, 0, 0, 0}, {},
         1, 1},
        {"Intel, one core with hyper-threading", 4, "GenuineIntel", 0x80000008u, {0, 1u << 16, 0, kHt},
         {0, 0, 0, 0}, {}, 1, 2},
        {"AMD", 0x10, "AuthenticAMD", 0x80000008u, {0, 16u << 16, 0, kHt}, {}, {0x3030, 0, 7, 0}, 8, 16},
        {"AMD without the core-count leaf", 0x10, "AuthenticAMD", 0x80000001u, {0, 16u << 16, 0, kHt}, {},
         {0x3030, 0, 7, 0}, 1, 16},
        {"AMD without hyper-threading", 0x10, "AuthenticAMD", 0x80000008u, {0, 16u << 16, 0, 0}, {}, {0x3030, 0, 7, 0},
         1, 1},
        {"another vendor", 0x10, "CentaurHauls", 0x80000008u, {0, 16u << 16, 0, kHt}, {}, {0x3030, 0, 7, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCpu cpu(c.highestLeaf, c.vendor, c.highestExtended);
        cpu.set(1, 0, c.leaf1);
        cpu.set(4, 0, c.leaf4);
        cpu.set(0x80000008u, 0, c.amdSizes);
        const CpuFacts f = cpuVendorInfo();
        EXPECT_EQ(f.cores, c.cores);
        EXPECT_EQ(f.logicalProcessors, c.logical);
    }
}

TEST(CpuFacts, LeavesBeyondTheHighestAreNotAsked)
{
    FakeCpu cpu(4, "GenuineIntel", 0x80000001u);
    cpu.set(7, 0, {0, 1u << 5, 0, 0}); // would claim AVX2
    cpu.brand(kIntelBrand);
    const CpuFacts f = cpuVendorInfo();
    EXPECT_FALSE(f.avx2);
    EXPECT_TRUE(f.brand.isEmpty());
    EXPECT_FALSE(cpu.queried(7));
    EXPECT_FALSE(cpu.queried(0x80000002u));
    EXPECT_TRUE(cpu.queried(0x80000000u));
}

TEST(SerialNumber, Sources)
{
    struct Case {
        const char* what;
        FakeAnswer which;
        FakeAnswer dmidecode;
        const char* sysfs; // nullptr: no file
        QString expected;
    };
    const Case cases[] = {
        {"dmidecode answers", FakeAnswer::output("/usr/sbin/dmidecode\n"), FakeAnswer::output("  PF2ABCDE \n"), "sys",
         QStringLiteral("PF2ABCDE")},
        {"which reports 'no dmidecode': sysfs", FakeAnswer::output("which: no dmidecode in (/usr/bin)\n"),
         FakeAnswer::output("ignored\n"), "SYS-1\n", QStringLiteral("SYS-1")},
        {"nothing at all", FakeAnswer::exit(1), FakeAnswer::startFailure(), nullptr, QStringLiteral("0")},
        {"empty dmidecode answer, no sysfs", FakeAnswer::output("/usr/sbin/dmidecode\n"), FakeAnswer::output(""),
         nullptr, QString()},
        {"empty dmidecode answer, sysfs", FakeAnswer::output("/usr/sbin/dmidecode\n"), FakeAnswer::output(""), "S-2\n",
         QStringLiteral("S-2")},
        {"dmidecode 'command not found', no sysfs", FakeAnswer::output("/usr/sbin/dmidecode\n"),
         FakeAnswer::output("sudo: dmidecode: command not found\n"), nullptr, QStringLiteral("0")},
        {"dmidecode error text is taken", FakeAnswer::output("/usr/sbin/dmidecode\n"),
         FakeAnswer::exit(1, "/dev/mem: Permission denied\n"), nullptr, QStringLiteral("/dev/mem: Permission denied")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Corvanta::Test::TempDir dir;
        if (c.sysfs)
            dir.write("sys/class/dmi/id/product_serial", c.sysfs);
        Corvanta::Common::ScopedHostRoot root(dir.path());
        Corvanta::Test::ScopedFakeCommands fake;
        fake->on("which", {"dmidecode"}, c.which);
        fake->on("dmidecode", {"-s", "system-serial-number"}, c.dmidecode);
        EXPECT_EQ(readSystemSerialNumber(), c.expected);
    }
}

TEST(SystemInfoRecord, KeysAndOneLogLine)
{
    FakeCpu cpu(0x1B, "GenuineIntel", 0x80000008u);
    cpu.set(1, 0, {0, 0, kSse3, kHt | kSse | kSse2});
    cpu.set(11, 0, {1, 2, 0x100, 0});
    cpu.set(11, 1, {4, 8, 0x201, 0});
    Corvanta::Test::TempDir dir;
    Corvanta::Common::ScopedHostRoot root(dir.path());
    Corvanta::Test::ScopedFakeCommands fake;
    fake->on("which", {"dmidecode"}, FakeAnswer::output("/usr/sbin/dmidecode\n"));
    fake->on("dmidecode", {"-s", "system-serial-number"}, FakeAnswer::output("SN-42\n"));

    const QJsonObject info = systemInfoObject();
    EXPECT_EQ(info.keys(), (QStringList{"buildCpuArchitecture", "cpuInfo", "kernelVersion", "machineHostName",
                                        "networkInterfaces", "productType", "productVersion", "serialNumber",
                                        "volumeId"}));
    EXPECT_EQ(info.value("serialNumber").toString(), QStringLiteral("SN-42"));
    EXPECT_EQ(info.value("volumeId").toString(), QStringLiteral("0"));
    EXPECT_EQ(info.value("cpuInfo").toObject().value("cores").toInt(), 4);
    EXPECT_EQ(info.value("cpuInfo").toObject().value("isSSE3").toBool(), true);
    EXPECT_EQ(info.value("cpuInfo").toObject().value("isAVX").toBool(), false);

    Corvanta::Test::LogCapture log;
    systemInfo();
    const std::string text = log.text();
    const auto at = text.find("SystemInfo: {\"buildCpuArchitecture\":");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("\"serialNumber\":\"SN-42\"", at), std::string::npos);
    EXPECT_NE(text.find("\"volumeId\":\"0\"}", at), std::string::npos);
}

TEST(SystemInfoRecord, InterfacesWithoutHardwareAddressAreLeftOut)
{
    const QJsonArray list = networkInterfacesJson({
        {QString(), QStringLiteral("lo-ish"), QStringLiteral("tun0"), true, 5},
        {QStringLiteral("00:00:00:00:00:00"), QStringLiteral("lo"), QStringLiteral("lo"), true, 1},
        {QStringLiteral("AE:04:9F:21:6B:D8"), QStringLiteral("eth0"), QStringLiteral("eth0"), true, 2},
    });
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(QJsonDocument(list.at(0).toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"hardwareAddress":"00:00:00:00:00:00","humanReadableName":"lo","index":1,"isValid":true,"name":"lo"})"));
    EXPECT_EQ(list.at(1).toObject().value("name").toString(), QStringLiteral("eth0"));
}
