#pragma once
// The installed-software inventory: the latest scan of the machine's packages
// is compared with the baseline the server was last given; the difference
// becomes the "softwareInventory" data set of a cycle plus one activity per
// installed, updated or removed package. A change of more than 20 packages
// (both lists non-empty) raises no activities, but its rows are sent like
// any other change, so that the server's inventory follows an upgrade. The
// rows are sent again until accepted; the activities are raised once.
//
// The platform work (listing, parsing, the OS version) is done by four
// callbacks; the default constructor installs the Linux ones.
//
// Runs in the monitoring worker's thread only.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonArray>
#include <QList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Corvanta::Common {
class StopWatch;
}

template <typename Text>
struct InstalledSoftwareTemplate {
    Text name;
    Text version;
    Text publisher;
    Text installDate; // "yyyyMMdd" or empty
    Text location;    // "dpkg" or "rpm"

    // Identity of a package: name and version.
    bool operator==(const InstalledSoftwareTemplate& other) const
    {
        return name == other.name && version == other.version;
    }
};

class SoftwareInventoryMonitor {
public:
    using Record = InstalledSoftwareTemplate<std::string>;
    using Records = std::vector<Record>;

    struct Callbacks {
        std::function<QByteArray()> readPackages;
        std::function<Records(const QByteArray&)> parsePackages;
        std::function<std::string()> readOsVersion;
    };

    // What a cycle's data set was built from; handed back with the accepted
    // reply so that exactly that scan is promoted.
    struct Scan {
        std::shared_ptr<const Records> records;
        std::uint64_t id = 0;
        bool pending = false;
    };

    static constexpr int DramaticChange = 20;
    static constexpr int RescanSeconds = 60;

    // The Linux callbacks.
    explicit SoftwareInventoryMonitor(const std::string& dataPath);
    SoftwareInventoryMonitor(const std::string& dataPath, Callbacks callbacks);
    ~SoftwareInventoryMonitor();
    SoftwareInventoryMonitor(const SoftwareInventoryMonitor&) = delete;
    SoftwareInventoryMonitor& operator=(const SoftwareInventoryMonitor&) = delete;

    // Reads the OS version and the saved baseline; true when the file parsed.
    bool loadState();
    // Re-reads the package list when a scan is due.
    void scan();
    // The data set to send this cycle (empty when nothing), with the
    // activities appended to the list. cycleNs: the cycle start in
    // nanoseconds since the epoch.
    QJsonObject collectChanges(std::int64_t cycleNs, QList<QJsonObject>& activities, bool suppress);
    // The scan the last collectChanges worked on.
    Scan lastCollected() const { return m_collected; }
    // Makes that scan the baseline and saves it, when it produced changes.
    void promoteState(const Scan& scan);
    // Promotes the current scan when changes are pending.
    void promoteState();
    // Forgets both lists and deletes the saved file.
    void reset();
    void saveState(const Records& records);

    const Records& previous() const { return m_previous; }
    const Records& current() const { return *m_current; }
    std::string osVersion() const { return m_osVersion; }
    bool promotePending() const { return m_promotePending; }
    std::string filePath() const;

    // Records of the baseline without an equal record in `scanned`, in order.
    Records findUninstalled(const Records& scanned) const;

private:
    // The rows of the change from `base` to the current scan; its activities
    // go to `activities` unless null.
    QJsonArray buildRows(const Records& base, std::int64_t cycleNs, QList<QJsonObject>* activities, bool suppress);
    static Records uninstalledFrom(const Records& base, const Records& scanned);
    QJsonObject makeActivity(const Record& record, int kind, std::int64_t cycleNs) const;

    std::string m_dataPath;
    std::shared_ptr<const Records> m_current;
    Records m_previous;
    // The scan whose changes were told as activities while the server has
    // not accepted it (null: the baseline is what was told).
    std::shared_ptr<const Records> m_told;
    bool m_promotePending = false;
    std::unique_ptr<Corvanta::Common::StopWatch> m_scannedAt;
    std::uint64_t m_scanId = 1;
    std::uint64_t m_serverSyncedId = 0;
    std::string m_osVersion;
    bool m_osChanged = false;
    Scan m_collected;
    Callbacks m_callbacks;
    // The last listing parsed and its records (shared with m_current while
    // they are the current scan).
    QByteArray m_parsedListing;
    std::shared_ptr<const Records> m_parsed;
};

// The Linux callbacks, usable alone.
namespace Corvanta::SoftwareInventory {
// dpkg-query's installed packages (then rpm's), one TAB-separated line of
// five fields each; empty when neither manager is found.
QByteArray readPackageList();
SoftwareInventoryMonitor::Records parsePackageList(const QByteArray& listing);
// The first line of /etc/issue, trimmed; "LINUX" without the file.
std::string readOsVersion();
// Package name (without architecture) -> "yyyyMMdd" of its latest install or
// upgrade line in /var/log/dpkg.log and its rotated copies.
std::map<std::string, std::string> readDpkgInstallDates();
} // namespace Corvanta::SoftwareInventory
