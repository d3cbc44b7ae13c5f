// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/sentinelone/sentinelone_operations.h"

#include "agent-common/process/command_runner.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "qt-svclib/workers/sentinelone/sentinelone_install_state.h"

#include <QFileInfo>
#include <QStringList>

#include <chrono>
#include <mutex>

namespace {

constexpr int kCommandTimeoutMs = 60000;
constexpr int kPackageTimeoutMs = 10 * 60 * 1000;
const QString kFailed = QStringLiteral("SENTINEL_ONE_AGENT_INSTALLATION_FAILED");

std::mutex identityMutex;
QString cachedId;
QString cachedVersion;

bool toolExists() { return QFileInfo::exists(SentinelOneWorkerPrivate::sentinelctlPath()); }

// One run; a failure line names the arguments with the secret (if any)
// replaced by asterisks. Returns whether it ended normally with code 0.
bool run(const QString& program, const QStringList& args, int timeoutMs, QByteArray& output,
         const QString& secret = QString())
{
    Corvanta::Common::CommandOptions options;
    options.mergeChannels = true;
    const Corvanta::Common::CommandResult r =
        Corvanta::Common::commandRunner().run(program, args, timeoutMs, options);
    output = r.standardOutput;
    const bool ok = !r.failedToStart && !r.timedOut && !r.crashed && r.exitCode == 0;
    if (!ok) {
        QStringList shown = args;
        if (!secret.isEmpty())
            for (QString& a : shown)
                if (a == secret)
                    a = QStringLiteral("********");
        VRLOG_ERROR("Running: {} Args: {} failed: exit code {}{}{} {}", program, shown.join(QLatin1Char(',')),
                    r.exitCode, r.crashed ? " (crashed)" : "", r.timedOut ? " (timed out)" : "", r.errorText);
    }
    return ok;
}

// The value after the first "<prefix>" of the last line that starts with it
// (any case); the line comes back in lower case.
bool lastPrefixedValue(const QByteArray& output, const QString& prefix, QString& value)
{
    bool found = false;
    for (const QByteArray& raw : output.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed().toLower();
        if (line.startsWith(prefix)) {
            value = QString(line).remove(prefix).trimmed();
            found = true;
        }
    }
    return found;
}

} // namespace

SentinelOneWorkerPrivate::~SentinelOneWorkerPrivate() = default;

QString SentinelOneWorkerPrivate::sentinelctlPath()
{
    return QString::fromStdString(Corvanta::Common::rootedPath("/opt/sentinelone/bin/sentinelctl"));
}

void SentinelOneWorkerPrivate::resetIdentityCache()
{
    std::lock_guard<std::mutex> lock(identityMutex);
    cachedId.clear();
    cachedVersion.clear();
}

bool SentinelOneWorkerPrivate::cuInstallCallback(const SentinelOneInstallArgs& args, QString& message, QString& code)
{
    auto& state = Corvanta::Common::SentinelOneInstallState;
    VRLOG_DEBUG("cuInstallCallback linux");
    VRLOG_INFO("Installing SentinelOne...");
    // A stale output of an earlier attempt must not judge this one.
    state.controlOutput.clear();

    QString manager;
    QStringList managerArgs;
    if (args.installerPath.endsWith(QLatin1String(".deb"))) {
        manager = QStringLiteral("dpkg");
        managerArgs = QStringList{QStringLiteral("-i"), args.installerPath};
    } else if (args.installerPath.endsWith(QLatin1String(".rpm"))) {
        // rpm's own digest check is skipped: the package came out of the
        // component archive whose SHA-256 matched the manifest before it was
        // unpacked, and the vendor's digests need not be ones this rpm knows.
        manager = QStringLiteral("rpm");
        managerArgs = QStringList{QStringLiteral("-i"), QStringLiteral("--nodigest"), args.installerPath};
    }
    if (!manager.isEmpty()) {
        VRLOG_DEBUG("start_args: {} {}", manager, managerArgs.join(QLatin1Char(' ')));
        QByteArray out;
        if (!run(manager, managerArgs, kPackageTimeoutMs, out)) {
            // The tool cannot come: fail at once with what the manager said.
            state.succeeded = false;
            code = kFailed;
            message = QStringLiteral("Package installation failed: %1").arg(QString::fromUtf8(out).trimmed());
            return false;
        }
    }

    const QString tool = sentinelctlPath();
    int count = 0;
    bool present = toolExists();
    while (!present) {
        if (count >= args.waitLimit) {
            VRLOG_ERROR("ERROR: {} not exist", tool);
            state.succeeded = false;
            code = kFailed;
            message = QStringLiteral("File does not exist.");
            return false;
        }
        present = toolExists();
        Corvanta::Common::Clock::instance().sleepFor(std::chrono::seconds(15));
        VRLOG_DEBUG("Wait S1 file: {}, file_exist: {}, wait_count: {}, wait_limit: {}", tool, present, count,
                    args.waitLimit);
        ++count;
    }

    QByteArray out;
    const bool tokenSet = run(tool, {QStringLiteral("management"), QStringLiteral("token"), QStringLiteral("set"),
                                     args.managementToken},
                              kCommandTimeoutMs, out, args.managementToken);
    state.controlOutput = QString::fromUtf8(out);
    if (!tokenSet) {
        state.succeeded = false;
        code = kFailed;
        message = QStringLiteral("Setting the management token failed: %1").arg(state.controlOutput.trimmed());
        return false;
    }
    const bool started = run(tool, {QStringLiteral("control"), QStringLiteral("start")}, kCommandTimeoutMs, out);
    state.controlOutput = QString::fromUtf8(out);
    if (!started) {
        state.succeeded = false;
        code = kFailed;
        message = QStringLiteral("Starting the agent failed: %1").arg(state.controlOutput.trimmed());
        return false;
    }
    state.succeeded = true;
    code = QStringLiteral("SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED");
    message = QStringLiteral("Installation successful.");
    return true;
}

QString SentinelOneWorkerPrivate::getInstallationVersion()
{
    VRLOG_DEBUG("getInstallationVersion linux");
    if (!toolExists())
        return QString();
    QByteArray out;
    run(sentinelctlPath(), {QStringLiteral("version")}, kCommandTimeoutMs, out);
    QString version;
    lastPrefixedValue(out, QStringLiteral("agent version:"), version);
    VRLOG_DEBUG("InstallationVersion catched: {}", version);
    return version;
}

std::pair<QString, QString> SentinelOneWorkerPrivate::getInstallationID(bool force)
{
    VRLOG_DEBUG("getInstallationID linux");
    {
        std::lock_guard<std::mutex> lock(identityMutex);
        if (!force && !cachedId.isEmpty() && !cachedVersion.isEmpty()) {
            VRLOG_INFO("Using cached id {} and version {}", cachedId, cachedVersion);
            return {cachedId, cachedVersion};
        }
    }
    if (toolExists()) {
        QByteArray out;
        run(sentinelctlPath(), {QStringLiteral("management"), QStringLiteral("status")}, kCommandTimeoutMs, out);
        QString id;
        const bool found = lastPrefixedValue(out, QStringLiteral("uuid"), id);
        const QString version = getInstallationVersion();
        std::lock_guard<std::mutex> lock(identityMutex);
        if (found)
            cachedId = id;
        cachedVersion = version;
    }
    std::lock_guard<std::mutex> lock(identityMutex);
    VRLOG_INFO("Updated id {} and version {}", cachedId, cachedVersion);
    return {cachedId, cachedVersion};
}

bool SentinelOneWorkerPrivate::isInstalled()
{
    VRLOG_DEBUG("isInstalled lin");
    if (!toolExists())
        return false;
    return !getInstallationID(false).first.isEmpty();
}
