#include "qt-svclib/system_info.h"

#include "base/host_files.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <QJsonDocument>
#include <QNetworkInterface>
#include <QSysInfo>

#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace MachineId {
namespace {

constexpr std::uint32_t kExtendedBase = 0x80000000u;
constexpr std::uint32_t kBrandFirst = 0x80000002u;
constexpr std::uint32_t kBrandLast = 0x80000004u;
constexpr std::uint32_t kAmdCoreCount = 0x80000008u;
constexpr int kCommandTimeoutMs = 60000;

std::mutex g_cpuidMutex;
CpuidFunction g_cpuid;

CpuidRegisters processorCpuid(std::uint32_t leaf, std::uint32_t subLeaf)
{
    CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subLeaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subLeaf;
#endif
    return r;
}

bool bit(std::uint32_t value, int n) { return (value >> n) & 1u; }

void appendRegister(QByteArray& bytes, std::uint32_t value)
{
    char raw[4];
    for (int i = 0; i < 4; ++i)
        raw[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    bytes.append(raw, 4);
}

// Byte strings of the processor are read up to their first NUL.
QString textOf(const QByteArray& bytes) { return QString::fromUtf8(bytes.constData()); }

// Without hyper-threading there is one logical processor per core; with it,
// at least two logical processors.
void adjustForHyperThreading(CpuFacts& facts)
{
    if (!facts.hyperThreading) {
        facts.cores = 1;
        facts.logicalProcessors = 1;
    } else if (facts.cores <= 1) {
        facts.cores = 1;
        if (facts.logicalProcessors < 2)
            facts.logicalProcessors = 2;
    }
}

QString commandText(const QByteArray& output)
{
    return QString::fromLatin1(output.constData()).trimmed(); // up to a NUL byte
}

} // namespace

CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subLeaf)
{
    CpuidFunction function;
    {
        std::lock_guard<std::mutex> lock(g_cpuidMutex);
        function = g_cpuid;
    }
    return function ? function(leaf, subLeaf) : processorCpuid(leaf, subLeaf);
}

void setCpuidFunction(CpuidFunction function)
{
    std::lock_guard<std::mutex> lock(g_cpuidMutex);
    g_cpuid = std::move(function);
}

CpuFacts cpuVendorInfo()
{
    CpuFacts facts;
    const CpuidRegisters leaf0 = cpuid(0, 0);
    const auto highestLeaf = static_cast<std::int32_t>(leaf0.eax);
    QByteArray vendor;
    appendRegister(vendor, leaf0.ebx);
    appendRegister(vendor, leaf0.edx);
    appendRegister(vendor, leaf0.ecx);
    facts.vendor = textOf(vendor);

    const CpuidRegisters leaf1 = cpuid(1, 0);
    facts.hyperThreading = bit(leaf1.edx, 28);
    facts.sse = bit(leaf1.edx, 25);
    facts.sse2 = bit(leaf1.edx, 26);
    facts.sse3 = bit(leaf1.ecx, 0);
    facts.sse41 = bit(leaf1.ecx, 19);
    facts.sse42 = bit(leaf1.ecx, 20);
    facts.avx = bit(leaf1.ecx, 28);

    // A leaf above the highest one answers with another leaf's data.
    if (highestLeaf >= 7)
        facts.avx2 = bit(cpuid(7, 0).ebx, 5);

    const std::uint32_t highestExtended = cpuid(kExtendedBase, 0).eax;
    const QString upperVendor = facts.vendor.toUpper();
    if (upperVendor.contains(QLatin1String("INTEL"))) {
        if (highestLeaf > 10) {
            for (std::uint32_t level = 0; level < 4; ++level) {
                const CpuidRegisters topology = cpuid(11, level);
                const std::uint32_t type = (topology.ecx >> 8) & 0xFF;
                if (type == 1)
                    facts.threadsPerCore = static_cast<std::int32_t>(topology.ebx & 0xFFFF);
                else if (type == 2)
                    facts.logicalProcessors = static_cast<std::int32_t>(topology.ebx & 0xFFFF);
            }
            facts.cores = facts.threadsPerCore > 0 ? facts.logicalProcessors / facts.threadsPerCore : 0;
        } else {
            if (highestLeaf > 0) {
                facts.logicalProcessors = static_cast<std::int32_t>((leaf1.ebx >> 16) & 0xFF);
                if (highestLeaf > 3)
                    facts.cores = static_cast<std::int32_t>(((cpuid(4, 0).eax >> 26) + 1) & 0x3F);
            }
            adjustForHyperThreading(facts);
        }
    } else if (upperVendor.contains(QLatin1String("AMD"))) {
        if (highestLeaf > 0) {
            facts.logicalProcessors = static_cast<std::int32_t>((leaf1.ebx >> 16) & 0xFF);
            if (highestExtended >= kAmdCoreCount) {
                const CpuidRegisters sizes = cpuid(kAmdCoreCount, 0);
                if (static_cast<std::int32_t>(sizes.eax) > 7)
                    facts.cores = static_cast<std::int32_t>(sizes.ecx & 0xFF) + 1;
            }
        }
        adjustForHyperThreading(facts);
    }

    if (highestExtended >= kBrandLast) {
        QByteArray brand;
        for (std::uint32_t leaf = kBrandFirst; leaf <= kBrandLast; ++leaf) {
            const CpuidRegisters r = cpuid(leaf, 0);
            appendRegister(brand, r.eax);
            appendRegister(brand, r.ebx);
            appendRegister(brand, r.ecx);
            appendRegister(brand, r.edx);
        }
        facts.brand = textOf(brand);
    }
    return facts;
}

QString readSystemSerialNumber()
{
    QString result = QStringLiteral("0");
    const QString which =
        QString::fromUtf8(Utils::runCommand(QStringLiteral("which"), {QStringLiteral("dmidecode")}, kCommandTimeoutMs))
            .trimmed();
    bool dmidecodeRan = false;
    QString candidate;
    if (!which.isEmpty() && !which.contains(QLatin1String("no dmidecode"))) {
        dmidecodeRan = true;
        candidate = commandText(Utils::runCommand(QStringLiteral("dmidecode"),
                                                  {QStringLiteral("-s"), QStringLiteral("system-serial-number")},
                                                  kCommandTimeoutMs));
        if (!candidate.isEmpty() && !candidate.contains(QLatin1String("command not found")))
            return candidate;
    }
    if (Corvanta::Common::HostFiles::exists("/sys/class/dmi/id/product_serial")) {
        const std::string serial =
            Corvanta::Common::HostFiles::read("/sys/class/dmi/id/product_serial", 4096).value_or("");
        return commandText(QByteArray::fromStdString(serial));
    }
    if (dmidecodeRan && candidate.isEmpty())
        return QString();
    return result;
}

QString readVolumeId() { return QStringLiteral("0"); }

QJsonObject cpuInfoJson(const CpuFacts& facts)
{
    QJsonObject cpu;
    cpu.insert(QStringLiteral("vendor"), facts.vendor);
    cpu.insert(QStringLiteral("model"), facts.brand);
    cpu.insert(QStringLiteral("cores"), facts.cores);
    cpu.insert(QStringLiteral("logicalCpus"), facts.logicalProcessors);
    cpu.insert(QStringLiteral("isSSE"), facts.sse);
    cpu.insert(QStringLiteral("isSSE2"), facts.sse2);
    cpu.insert(QStringLiteral("isSSE3"), facts.sse3);
    cpu.insert(QStringLiteral("isSSE41"), facts.sse41);
    cpu.insert(QStringLiteral("isSSE42"), facts.sse42);
    cpu.insert(QStringLiteral("isAVX"), facts.avx);
    cpu.insert(QStringLiteral("isAVX2"), facts.avx2);
    cpu.insert(QStringLiteral("isHyperThreaded"), facts.hyperThreading);
    return cpu;
}

QJsonArray networkInterfacesJson(const std::vector<NetworkInterfaceFacts>& interfaces)
{
    QJsonArray list;
    for (const auto& nic : interfaces) {
        if (nic.hardwareAddress.isEmpty())
            continue;
        QJsonObject entry;
        entry.insert(QStringLiteral("hardwareAddress"), nic.hardwareAddress);
        entry.insert(QStringLiteral("humanReadableName"), nic.humanReadableName);
        entry.insert(QStringLiteral("name"), nic.name);
        entry.insert(QStringLiteral("isValid"), nic.isValid);
        entry.insert(QStringLiteral("index"), nic.index);
        list.append(entry);
    }
    return list;
}

std::vector<NetworkInterfaceFacts> networkInterfaces()
{
    std::vector<NetworkInterfaceFacts> result;
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces())
        result.push_back({nic.hardwareAddress(), nic.humanReadableName(), nic.name(), nic.isValid(), nic.index()});
    return result;
}

QJsonObject systemInfoObject()
{
    QJsonObject info;
    info.insert(QStringLiteral("machineHostName"), QSysInfo::machineHostName());
    info.insert(QStringLiteral("buildCpuArchitecture"), QSysInfo::buildCpuArchitecture());
    info.insert(QStringLiteral("kernelVersion"), QSysInfo::kernelVersion());
    info.insert(QStringLiteral("productType"), QSysInfo::productType());
    info.insert(QStringLiteral("productVersion"), QSysInfo::productVersion());
    info.insert(QStringLiteral("serialNumber"), readSystemSerialNumber());
    info.insert(QStringLiteral("volumeId"), readVolumeId());
    info.insert(QStringLiteral("cpuInfo"), cpuInfoJson(cpuVendorInfo()));
    info.insert(QStringLiteral("networkInterfaces"), networkInterfacesJson(networkInterfaces()));
    return info;
}

void systemInfo()
{
    const QByteArray json = QJsonDocument(systemInfoObject()).toJson(QJsonDocument::Compact);
    VRLOG_INFO("SystemInfo: {}", json);
}

} // namespace MachineId
