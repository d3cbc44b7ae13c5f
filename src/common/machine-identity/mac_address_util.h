#pragma once
// Network adapters that count for the machine identifier: interfaces with an
// IPv4 address whose kernel device carries a label (others are treated as
// virtual) and whose hardware address can be read. Files come from
// /sys/class/net through the host-file reader; the interface list comes from
// getifaddrs unless a test installed its own list.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Corvanta::Common {

struct NetworkAdapterInfo {
    std::string label;
    std::int32_t index = -1;
    std::wstring interfaceName;
    std::int64_t linkSpeed = 0;
    std::int32_t mtu = 0;
    std::string hardwareAddress;
};

// One entry of the kernel's interface list: an interface appears once per
// address it carries (link level, each IPv4, each IPv6 address).
struct InterfaceAddressEntry {
    enum class Family { None, Link, IPv4, IPv6, Other };
    std::string name;
    Family family = Family::None; // None: the entry carries no address
};

// The interface list; nullopt when it cannot be obtained.
using InterfaceListProvider = std::function<std::optional<std::vector<InterfaceAddressEntry>>()>;

// Replaces the source of the interface list; nullptr restores getifaddrs.
void setInterfaceListProvider(InterfaceListProvider provider);
std::optional<std::vector<InterfaceAddressEntry>> currentInterfaceList();

class ScopedInterfaceList {
public:
    explicit ScopedInterfaceList(std::vector<InterfaceAddressEntry> entries);
    explicit ScopedInterfaceList(InterfaceListProvider provider);
    ~ScopedInterfaceList();
    ScopedInterfaceList(const ScopedInterfaceList&) = delete;
    ScopedInterfaceList& operator=(const ScopedInterfaceList&) = delete;
};

namespace MacAddressUtil {

// Returned by readSysFile for a file that cannot be opened.
extern const std::string kReadErrorMarker; // "VEMRA_READ_ERROR"

// The file's lines run together without their line feeds; the marker when
// the file cannot be opened.
std::string readSysFile(const std::string& path);

// Qualifying adapters in the order of the interface list; an interface with
// two IPv4 addresses is listed twice.
std::vector<NetworkAdapterInfo> listAdapters();

// Fills mtu, index and linkSpeed from /sys/class/net/<name>/ where readable.
void interfaceInfo(const std::string& interfaceName, NetworkAdapterInfo& info);

} // namespace MacAddressUtil

// Hardware addresses of the qualifying adapters, in descending byte order,
// joined by ";"; empty when none qualifies.
std::string adapterIdentityPart();

} // namespace Corvanta::Common
