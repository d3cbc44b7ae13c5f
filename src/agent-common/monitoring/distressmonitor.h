#pragma once
// The process-wide entry through which every module reports a distress. A
// capture is rate-limited per code, logged, written as a distress signal and
// handed to the notifier; while crash reporting is on it also becomes a
// message event of the crash reporter, with a breadcrumb.
//
// Crash reporting is off at start. Once switched on, the first capture,
// breadcrumb or setIdentity sets the crash reporter up, exactly once: the
// crash handler program is extracted into the data directory and the
// reporter is initialised with the identity known at that moment.
//
// Modules capture through VR_CAPTURE_DISTRESS (distress_capture.h), which
// reaches this monitor and never throws.

#include "agent-common/monitoring/distress_capture.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvanta::Common {

class IAgentSetting;
class ICrashReporter;

class DistressMonitor : public IDistressSink {
public:
    // The process-wide monitor, created at the first call and never destroyed.
    static DistressMonitor& instance();

    // A monitor of its own (tests); the reporter defaults to a new local crash reporter.
    explicit DistressMonitor(std::shared_ptr<ICrashReporter> reporter = nullptr);
    ~DistressMonitor() override;
    DistressMonitor(const DistressMonitor&) = delete;
    DistressMonitor& operator=(const DistressMonitor&) = delete;

    // Levels: -1 debug, 0 info, 1 warning, 2 error, 3 fatal. May throw; call
    // it through VR_CAPTURE_DISTRESS.
    void captureDistress(int level, const std::string& file, unsigned line, const std::string& code,
                         const std::string& message, bool stackTrace, bool quietRepeats) override;

    // The rate-limited send without the crash-report step. done is always
    // called exactly once: with true once the notifier's post has completed,
    // with false when the signal was held back, could not be written or was
    // not taken by the notifier. A null code counts as the empty code.
    void SendDistressSignal(bool quietRepeats, const std::string* code, const std::string& message, bool& heldBack,
                            const std::string& category, std::function<void(bool sent)> done = {});

    void addBreadcrumb(int level, const std::string& file, unsigned line, const std::string& message, bool alsoLog);

    // Copies each non-empty value (the agent version only while none is
    // known), then sets crash reporting up when it is on and not yet set up.
    void setIdentity(const std::string& host, const std::string& agentVersion, const std::string& nodeUid,
                     const std::string& divisionUid, const std::string& clientUid);
    void setVersionInfo(const std::string& agentVersion, const std::string& patcherVersion, int nodeId);
    void fillOrganization(const std::string& divisionUid, const std::string& clientUid, const std::string& host);

    // Logs "Enabled Sentry." and switches crash reporting on for good.
    void enableCrashReporting();
    int state() const { return m_state.load(); }
    static const char* distressStateName(int state);

    // The store of the rate limit (non-owning; null: no rate limit).
    static void setSignalStore(IAgentSetting* store);
    static IAgentSetting* signalStore();
    long long lastSentTime(const std::string& key) const;

    // Where the crash handler and the crash reports live (the agent's data
    // directory). Until it is set, the installation's programdata folder.
    void setDataDirectory(const std::string& directory);
    std::string dataDirectory() const;
    // Where the crash handler program is taken from; ":/crashpad_handler" (the
    // agent's resources) unless replaced.
    void setCrashHandlerSource(const std::string& source);

    // Puts the crash handler program at the target path (mode 0550). An
    // existing file is kept only when its SHA-256 equals the embedded
    // program's; otherwise it is replaced. True when the target now holds the
    // embedded program.
    bool extractCrashHandler(const std::string& target);

private:
    bool trySentry();
    bool setUpCrashReporting(); // with m_mutex held

    std::atomic<int> m_state{0};
    std::atomic<bool> m_setUpDone{false};
    std::vector<std::function<void()>> m_closers;
    std::string m_host;
    std::string m_nodeUid;
    std::string m_divisionUid;
    std::string m_clientUid;
    std::string m_agentVersion;
    std::string m_patcherVersion;
    int m_nodeId = 0;

    // Guards the identity fields, the set-up and the paths below.
    mutable std::mutex m_mutex;
    std::shared_ptr<ICrashReporter> m_reporter;
    std::string m_dataDirectory;
    std::string m_handlerSource;
};

} // namespace Corvanta::Common
