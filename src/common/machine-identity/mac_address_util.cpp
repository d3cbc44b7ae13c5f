#include "machine-identity/mac_address_util.h"

#include "base/host_files.h"
#include "logging/vr_log.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <ifaddrs.h>
#include <sys/socket.h>

namespace Corvanta::Common {
namespace {

// sysfs attributes are short; the bound only guards against odd files.
constexpr std::size_t kMaxSysFileBytes = 64 * 1024;

std::mutex g_providerMutex;
InterfaceListProvider g_provider;

std::optional<std::vector<InterfaceAddressEntry>> systemInterfaceList()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<InterfaceAddressEntry> entries;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        InterfaceAddressEntry entry;
        entry.name = it->ifa_name ? it->ifa_name : "";
        if (!it->ifa_addr) {
            entry.family = InterfaceAddressEntry::Family::None;
        } else {
            switch (it->ifa_addr->sa_family) {
            case AF_INET:
                entry.family = InterfaceAddressEntry::Family::IPv4;
                break;
            case AF_INET6:
                entry.family = InterfaceAddressEntry::Family::IPv6;
                break;
            case AF_PACKET:
                entry.family = InterfaceAddressEntry::Family::Link;
                break;
            default:
                entry.family = InterfaceAddressEntry::Family::Other;
                break;
            }
        }
        entries.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return entries;
}

bool unusable(const std::string& value)
{
    return value.empty() || value == MacAddressUtil::kReadErrorMarker;
}

// Leading decimal digits with an optional sign; 0 without digits.
long long leadingNumber(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::string netFile(const std::string& name, const char* leaf)
{
    return "/sys/class/net/" + name + "/" + leaf;
}

} // namespace

void setInterfaceListProvider(InterfaceListProvider provider)
{
    std::lock_guard<std::mutex> lock(g_providerMutex);
    g_provider = std::move(provider);
}

std::optional<std::vector<InterfaceAddressEntry>> currentInterfaceList()
{
    InterfaceListProvider provider;
    {
        std::lock_guard<std::mutex> lock(g_providerMutex);
        provider = g_provider;
    }
    return provider ? provider() : systemInterfaceList();
}

ScopedInterfaceList::ScopedInterfaceList(std::vector<InterfaceAddressEntry> entries)
{
    setInterfaceListProvider([entries]() { return std::optional<std::vector<InterfaceAddressEntry>>(entries); });
}

ScopedInterfaceList::ScopedInterfaceList(InterfaceListProvider provider)
{
    setInterfaceListProvider(std::move(provider));
}

ScopedInterfaceList::~ScopedInterfaceList() { setInterfaceListProvider(nullptr); }

namespace MacAddressUtil {

const std::string kReadErrorMarker = "VEMRA_READ_ERROR";

std::string readSysFile(const std::string& path)
{
    const auto content = HostFiles::read(path, kMaxSysFileBytes);
    if (!content) {
        VRLOG_ERROR("Unable to open file");
        return kReadErrorMarker;
    }
    std::string joined;
    joined.reserve(content->size());
    for (char c : *content) {
        if (c != '\n')
            joined.push_back(c);
    }
    return joined;
}

std::vector<NetworkAdapterInfo> listAdapters()
{
    std::vector<NetworkAdapterInfo> adapters;
    const auto entries = currentInterfaceList();
    if (!entries)
        return adapters;
    for (const auto& entry : *entries) {
        if (entry.family == InterfaceAddressEntry::Family::None)
            continue;
        if (entry.name.empty() || entry.family != InterfaceAddressEntry::Family::IPv4) {
            VRLOG_INFO("{}: network type is not supported!", entry.name);
            continue;
        }
        NetworkAdapterInfo info;
        info.interfaceName.assign(entry.name.begin(), entry.name.end());

        const std::string label = readSysFile(netFile(entry.name, "device/label"));
        if (unusable(label)) {
            VRLOG_INFO("Virtual adapter detected, skipping...");
            continue;
        }
        info.label = label;

        const std::string address = readSysFile(netFile(entry.name, "address"));
        if (unusable(address)) {
            VRLOG_ERROR("mac address is empty");
            continue;
        }
        info.hardwareAddress = address;
        adapters.push_back(std::move(info));
    }
    return adapters;
}

void interfaceInfo(const std::string& interfaceName, NetworkAdapterInfo& info)
{
    const std::string mtu = readSysFile(netFile(interfaceName, "mtu"));
    if (unusable(mtu)) {
        VRLOG_INFO("unable to get mtu");
    } else {
        std::cout << interfaceName << " mtu is : " << mtu << std::endl;
        info.mtu = static_cast<std::int32_t>(leadingNumber(mtu));
    }

    const std::string index = readSysFile(netFile(interfaceName, "ifindex"));
    if (unusable(index)) {
        VRLOG_INFO("unable to get interface index number");
    } else {
        std::cout << interfaceName << " index is " << index << std::endl;
        info.index = static_cast<std::int32_t>(leadingNumber(index));
    }

    const std::string speed = readSysFile(netFile(interfaceName, "speed"));
    if (unusable(speed)) {
        VRLOG_INFO("unable to get interface speed");
    } else {
        std::cout << interfaceName << " speed is " << speed << std::endl;
        info.linkSpeed = leadingNumber(speed);
    }
}

} // namespace MacAddressUtil

std::string adapterIdentityPart()
{
    std::vector<NetworkAdapterInfo> adapters = MacAddressUtil::listAdapters();
    if (adapters.empty())
        return {};
    // std::string compares bytes as unsigned char; a prefix sorts before the longer text.
    std::sort(adapters.begin(), adapters.end(), [](const NetworkAdapterInfo& a, const NetworkAdapterInfo& b) {
        return a.hardwareAddress > b.hardwareAddress;
    });
    std::string part;
    for (const auto& adapter : adapters)
        part += adapter.hardwareAddress + ";";
    if (!part.empty() && part.back() == ';')
        part.pop_back();
    return part;
}

} // namespace Corvanta::Common
