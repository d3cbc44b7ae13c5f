#pragma once
// The GravityZone endpoint tool ("eps.rmm") as the worker sees it: where the
// tool and the installation kit lie, the tool's commands with their
// time-outs, the parsed detection result, the two slow queries cached for ten
// minutes, and unpacking and running the kit.
//
// One process-wide instance (instance()); only the GravityZone worker's thread
// uses it, so it has no lock. While a command runs, the calling thread keeps
// processing its pending events every 50 ms, so the worker stays responsive
// during an installer run of up to one hour.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Corvanta::Common {
struct GravityZoneState;
}

namespace Corvanta::Common::GravityZone {

struct DetectResult {
    qint32 State = -1; // 1 running, 2 partly running, -1 never detected
    QString CId;       // company id
    QString GId;       // kept and compared only
    QString HId;       // hardware id
    qint32 exitCode = 0;

    QString toString() const;
    bool sameEndpoint(const DetectResult& other) const
    {
        return State == other.State && CId == other.CId && GId == other.GId && HId == other.HId;
    }
};

struct EpsRun {
    int exitCode = 0;
    QByteArray output;
    // The tool could not be started or was killed at its time-out. A tool
    // that never ran must never look like a clean exit, so exitCode is then
    // -1 as well.
    bool failed = false;
};

class Eps {
public:
    static constexpr int kDetectTimeoutMs = 45000;
    static constexpr int kInstallTimeoutMs = 3600000;
    static constexpr int kQueryTimeoutMs = 30000;
    static constexpr long long kCacheMs = 600000;

    explicit Eps(GravityZoneState& state);
    static Eps& instance();

    GravityZoneState& state() { return state_; }
    const GravityZoneState& state() const { return state_; }

    // Runs `toolPath -<command> arguments...` with LC_ALL=C, channels merged.
    EpsRun runCommand(const QString& command, const QStringList& arguments, int timeoutMs);

    DetectResult detect();
    DetectResult lastDetect() const;
    int runInstaller();
    int runSetupDownloader();
    QString hasCriticalIssues();
    bool isUpToDate();
    QString getProductVersion();
    qint32 getLastUpdate();
    void refreshProductInfo();

    bool isToolDataExists() const;
    bool isKitReady() const;
    bool isSecurityEndpointRunning() const;
    bool isSecurityEndpointAppearsToBeRunning() const;

    // <data directory>/components/gravityzone/kits/unpacked
    static QString unpackFolder();

    // Forgets the cached queries (a fresh worker start).
    void resetCaches();

private:
    struct Cache {
        EpsRun run;
        long long lastRunMs = 0;
    };
    const EpsRun& cached(Cache& cache, const QString& command);

    GravityZoneState& state_;
    Cache upToDateCache_;
    Cache versionCache_;
};

// Unpacks the kit into a fresh private unpack folder. The kit is listed first
// and refused when any member is absolute, climbs with "..", or is anything
// but a plain file or folder (links, devices, fifos). True when the unpacked
// kit holds the file "installer".
bool UnpackOut(Eps& eps);

} // namespace Corvanta::Common::GravityZone
