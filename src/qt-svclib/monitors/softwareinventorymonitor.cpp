// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "qt-svclib/monitors/softwareinventorymonitor.h"

#include "agent-common/stopwatch.h"
#include "agent-common/translations/localized_message.h"
#include "qt-shared/utils.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>

#include <algorithm>
#include <string>
#include <utility>
#include <cstdlib>

namespace {

enum Kind { Added = 0, Removed = 1, Updated = 2 };

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string s(const QJsonValue& value)
{
    return value.toString().toStdString();
}

QJsonObject row(const SoftwareInventoryMonitor::Record& r, const char* action)
{
    return QJsonObject{{"name", q(r.name)},
                       {"version", q(r.version)},
                       {"publisher", q(r.publisher)},
                       {"installDate", q(r.installDate)},
                       {"location", q(r.location)},
                       {"_action_", QLatin1String(action)}};
}

bool hasName(const SoftwareInventoryMonitor::Records& records, const std::string& name)
{
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.name == name; });
}

qint64 millisPlusOne(std::int64_t cycleNs)
{
    return cycleNs / 1000000 + 1;
}

} // namespace

SoftwareInventoryMonitor::SoftwareInventoryMonitor(const std::string& dataPath)
    : SoftwareInventoryMonitor(dataPath, Callbacks{&Corvanta::SoftwareInventory::readPackageList,
                                                   &Corvanta::SoftwareInventory::parsePackageList,
                                                   &Corvanta::SoftwareInventory::readOsVersion})
{
}

SoftwareInventoryMonitor::SoftwareInventoryMonitor(const std::string& dataPath, Callbacks callbacks)
    : m_dataPath(dataPath),
      m_current(std::make_shared<const Records>()),
      m_scannedAt(std::make_unique<Corvanta::Common::StopWatch>()),
      m_callbacks(std::move(callbacks))
{
}

SoftwareInventoryMonitor::~SoftwareInventoryMonitor() = default;

std::string SoftwareInventoryMonitor::filePath() const
{
    return m_dataPath + "/jsonoutput/softwareInventory.json";
}

bool SoftwareInventoryMonitor::loadState()
{
    m_previous.clear();
    m_told.reset();
    m_osVersion = m_callbacks.readOsVersion ? m_callbacks.readOsVersion() : std::string();
    // What an earlier run kept: read within the reader's bound, never whole
    // before it is looked at.
    std::string text;
    if (Corvanta::Common::readOwnFile(filePath(), Corvanta::Common::kMaximumJsonBytes, text) !=
        Corvanta::Common::FileRead::Read)
        return false;
    QJsonParseError error{};
    const QJsonObject saved =
        Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(std::exchange(text, {})), &error).object();
    if (error.error != QJsonParseError::NoError)
        return false;
    const std::string savedOs = s(saved.value("osVersion"));
    if (!savedOs.empty() && !m_osVersion.empty() && savedOs != m_osVersion) {
        VRLOG_INFO("OS changed. Need to refresh software inventory");
        m_osChanged = true;
        m_scannedAt->stop();
        return true;
    }
    const QJsonArray data = saved.value("data").toArray();
    m_previous.reserve(data.size());
    for (const QJsonValue& v : data) {
        const QJsonObject o = v.toObject();
        m_previous.push_back(
            Record{s(o.value("name")), s(o.value("version")), s(o.value("publisher")), s(o.value("installDate")),
                   s(o.value("location"))});
    }
    return true;
}

void SoftwareInventoryMonitor::scan()
{
    const bool due = m_scannedAt->hasElapsedSeconds(RescanSeconds) || m_scannedAt->isStopped() ||
                     (m_current->empty() && !m_osChanged);
    if (!due)
        return;
    std::shared_ptr<const Records> scanned = std::make_shared<const Records>();
    if (m_callbacks.readPackages && m_callbacks.parsePackages) {
        const QByteArray listing = m_callbacks.readPackages();
        // The listing is the same every minute while nothing is installed or
        // removed: the records parsed from it last time are reused.
        if (m_parsed && listing == m_parsedListing) {
            scanned = m_parsed;
        } else {
            scanned = std::make_shared<const Records>(m_callbacks.parsePackages(listing));
            m_parsedListing = listing;
            m_parsed = scanned;
        }
    }
    if (scanned->empty() && m_previous.size() > 5) {
        // A listing that found nothing does not wipe out a real inventory;
        // the next cycle scans again.
        m_current = std::make_shared<const Records>(m_previous);
        return;
    }
    m_current = std::move(scanned);
    m_scannedAt->restart();
    ++m_scanId;
}

QJsonObject SoftwareInventoryMonitor::collectChanges(std::int64_t cycleNs, QList<QJsonObject>& activities, bool suppress)
{
    m_collected = Scan{m_current, m_scanId, false};
    if (m_scanId == m_serverSyncedId) {
        VRLOG_DEBUG("SoftwareInventoryMonitor m_serverSyncedAt == m_scannedAt.GetTime()");
        return {};
    }
    const auto isDramatic = [this](const Records& base) {
        // An upgrade of many packages is not told package by package, but
        // the server's inventory must still follow it: the rows go out, the
        // activities do not.
        return !base.empty() && !m_current->empty() &&
               std::abs(static_cast<int>(base.size()) - static_cast<int>(m_current->size())) > DramaticChange;
    };
    const bool dramatic = isDramatic(m_previous);
    if (!m_previous.empty() && !m_current->empty()) {
        if (dramatic)
            VRLOG_INFO("Dramatic software inventory change (rows sent without activities) : had {} got {}",
                       m_previous.size(), m_current->size());
        else
            VRLOG_INFO("Software inventory changed: had {} got {}", m_previous.size(), m_current->size());
    }
    if (!dramatic)
        VRLOG_INFO("SoftwareInventoryMonitor no dramatic change");
    const int before = activities.size();
    // The rows are the change against what the server accepted; the
    // activities the change against what was told already, which differs
    // while a submission is refused or unanswered.
    const QJsonArray rows = buildRows(m_previous, cycleNs, (dramatic || m_told) ? nullptr : &activities, suppress);
    if (m_told && !isDramatic(*m_told))
        buildRows(*m_told, cycleNs, &activities, suppress);
    m_promotePending = !rows.isEmpty() || activities.size() > before;
    m_collected.pending = m_promotePending;
    // Suppressed changes are told once activities are no longer suppressed.
    if (m_promotePending && !suppress)
        m_told = m_current;
    if (rows.isEmpty())
        return {};
    QJsonObject point{{"monTime", static_cast<double>(millisPlusOne(cycleNs))},
                      {"action", m_previous.empty() ? "insert" : "update"},
                      {"data", rows}};
    return QJsonObject{{"dataspecName", "softwareInventory"}, {"datapoints", QJsonArray{point}}};
}

QJsonArray SoftwareInventoryMonitor::buildRows(const Records& base, std::int64_t cycleNs, QList<QJsonObject>* activities, bool suppress)
{
    const auto tell = [&](const Record& record, int kind) {
        if (activities)
            activities->append(makeActivity(record, kind, cycleNs));
    };
    QJsonArray rows;
    const Records& current = *m_current;
    if (base.empty()) {
        for (const Record& r : current)
            rows.append(row(r, "insert"));
        return rows;
    }
    if (suppress)
        return rows;

    const Records added = [&] {
        Records out;
        for (const Record& r : current)
            if (std::find(base.begin(), base.end(), r) == base.end())
                out.push_back(r);
        return out;
    }();
    Records uninstalled = uninstalledFrom(base, current);

    for (const Record& a : added) {
        if (hasName(base, a.name)) {
            rows.append(row(a, "update"));
            for (auto it = uninstalled.begin(); it != uninstalled.end();) {
                if (it->name == a.name) {
                    VRLOG_DEBUG("Removing {} from uninstalled list.", it->name);
                    it = uninstalled.erase(it);
                } else {
                    ++it;
                }
            }
            tell(a, Updated);
        } else {
            rows.append(row(a, "insert"));
            tell(a, Added);
        }
    }
    for (const Record& u : uninstalled) {
        if (!hasName(current, u.name))
            rows.append(row(u, "delete"));
        tell(u, Removed);
    }
    return rows;
}

SoftwareInventoryMonitor::Records SoftwareInventoryMonitor::findUninstalled(const Records& scanned) const
{
    return uninstalledFrom(m_previous, scanned);
}

SoftwareInventoryMonitor::Records SoftwareInventoryMonitor::uninstalledFrom(const Records& base,
                                                                           const Records& scanned)
{
    Records out;
    for (const Record& r : base)
        if (std::find(scanned.begin(), scanned.end(), r) == scanned.end())
            out.push_back(r);
    return out;
}

QJsonObject SoftwareInventoryMonitor::makeActivity(const Record& r, int kind, std::int64_t cycleNs) const
{
    LocalizedMessage localized;
    QString message;
    const char* status = "";
    switch (kind) {
    case Added:
        status = "SOFTWARE_ADDED";
        message = QStringLiteral("Software installed: '%1', Version: '%2', InstallDate: '%3', Location: '%4'")
                      .arg(q(r.name), q(r.version), q(r.installDate), q(r.location));
        localized.key = "agent_act_software_add2";
        localized.addParam("software_name", r.name);
        localized.addParam("version", r.version);
        localized.addParam("install_date", r.installDate);
        localized.addParam("location", r.location);
        break;
    case Removed:
        status = "SOFTWARE_REMOVED";
        message = QStringLiteral("Software uninstalled: '%1' from '%2'").arg(q(r.name), q(r.location));
        localized.key = "agent_act_software_rem2";
        localized.addParam("software_name", r.name);
        localized.addParam("location", r.location);
        break;
    default:
        status = "SOFTWARE_OS_UPDATED";
        message = QStringLiteral("Software updated: '%1' to version '%2'").arg(q(r.name), q(r.version));
        localized.key = "agent_act_software_up";
        localized.addParam("software_name", r.name);
        localized.addParam("version", r.version);
        break;
    }
    QJsonObject data;
    writeLocalizedMessage(localized, data);
    VRLOG_INFO("Generated software inventory activity: {}", message);
    return QJsonObject{{"activityTime", static_cast<double>(millisPlusOne(cycleNs))},
                       {"activityType", "MONITOR"},
                       {"severity", "INFORMATION"},
                       {"activityStatus", QLatin1String(status)},
                       {"message", message},
                       {"data", data}};
}

void SoftwareInventoryMonitor::promoteState()
{
    promoteState(Scan{m_current, m_scanId, m_promotePending});
}

void SoftwareInventoryMonitor::promoteState(const Scan& scan)
{
    if (!scan.pending || !scan.records)
        return;
    VRLOG_INFO("Promote software inventory state, previous count <{}>, current <{}>", m_previous.size(),
               scan.records->size());
    m_previous = *scan.records;
    // What was told is what the server now holds.
    if (m_told == scan.records)
        m_told.reset();
    saveState(m_previous);
    m_serverSyncedId = scan.id;
    if (scan.id == m_scanId)
        m_promotePending = false;
}

void SoftwareInventoryMonitor::reset()
{
    m_previous.clear();
    m_told.reset();
    m_current = std::make_shared<const Records>();
    QFile::remove(q(filePath()));
}

void SoftwareInventoryMonitor::saveState(const Records& records)
{
    QJsonArray data;
    for (const Record& r : records)
        data.append(row(r, "insert"));
    QJsonObject file{{"data", data}};
    if (!m_osVersion.empty())
        file.insert("osVersion", q(m_osVersion));
    Utils::writeToFile(QJsonDocument(file).toJson(QJsonDocument::Indented), QStringLiteral("softwareInventory.json"),
                       QStringLiteral("jsonoutput"), q(m_dataPath));
}
