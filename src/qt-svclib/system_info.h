#pragma once
// The record of what machine the agent started on: host, operating system,
// serial number, processor features and network interfaces, written once to
// the log as one JSON line ("SystemInfo: {...}").

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace MachineId {

struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};

struct CpuFacts {
    QString vendor;
    QString brand;
    std::int32_t threadsPerCore = 0;
    std::int32_t cores = 0;
    std::int32_t logicalProcessors = 0;
    bool hyperThreading = false;
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool sse41 = false;
    bool sse42 = false;
    bool avx = false;
    bool avx2 = false;
};

// One network interface as the record lists it.
struct NetworkInterfaceFacts {
    QString hardwareAddress;
    QString humanReadableName;
    QString name;
    bool isValid = false;
    int index = 0;
};

// One processor identification query. On x86 it runs the instruction; on
// other processors every register is 0. Tests install register fixtures.
CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subLeaf);
using CpuidFunction = std::function<CpuidRegisters(std::uint32_t leaf, std::uint32_t subLeaf)>;
// nullptr restores the instruction.
void setCpuidFunction(CpuidFunction function);

CpuFacts cpuVendorInfo();

// The firmware serial number: dmidecode, else the kernel's DMI copy; "0"
// when neither is there.
QString readSystemSerialNumber();
QString readVolumeId();

QJsonObject cpuInfoJson(const CpuFacts& facts);
// Interfaces without a hardware address are left out.
QJsonArray networkInterfacesJson(const std::vector<NetworkInterfaceFacts>& interfaces);
std::vector<NetworkInterfaceFacts> networkInterfaces();

QJsonObject systemInfoObject();
// Logs "SystemInfo: " and the record as compact JSON.
void systemInfo();

} // namespace MachineId
