#include "qt-svclib/workers/gravityzone/gravityzone_eps.h"

#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "agent-common/process/command_runner.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/gravityzone/gravityzone_state.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <future>

namespace Corvanta::Common::GravityZone {

QString DetectResult::toString() const
{
    return QStringLiteral("State: %1, CId: %2, GId: %3, HId: %4").arg(State).arg(CId, GId, HId);
}

Eps::Eps(GravityZoneState& state) : state_(state) {}

Eps& Eps::instance()
{
    static Eps eps(GravityZoneRuntimeState);
    return eps;
}

EpsRun Eps::runCommand(const QString& command, const QStringList& arguments, int timeoutMs)
{
    VRLOG_DEBUG("CMD: {} {}", command, arguments.join(","));
    const QString program = state_.sdkToolPath;
    QStringList args{QStringLiteral("-") + command};
    args += arguments;

    QElapsedTimer elapsed;
    elapsed.start();
    // The runner blocks until the tool ends or its time-out kills it; it runs
    // on a helper thread so this thread keeps serving its queued calls and
    // timers meanwhile.
    std::shared_ptr<ICommandRunner> runner = sharedCommandRunner();
    auto pending = std::async(std::launch::async, [runner, program, args, timeoutMs] {
        CommandOptions options;
        options.mergeChannels = true;
        options.cLocale = true;
        return runner->run(program, args, timeoutMs, options);
    });
    const bool canServeEvents = QThread::currentThread()->eventDispatcher() != nullptr;
    while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (canServeEvents)
            QCoreApplication::processEvents();
    }
    const CommandResult result = pending.get();

    EpsRun run;
    run.output = result.standardOutput;
    run.exitCode = result.exitCode;
    if (result.failedToStart || result.timedOut || result.crashed || result.cancelled) {
        run.failed = true;
        run.exitCode = -1;
        if (result.failedToStart)
            VRLOG_WARN("GravityZone tool {} could not be started: {}", program, result.errorText);
        else if (result.timedOut)
            VRLOG_WARN("GravityZone tool command {} killed after {} ms", command, timeoutMs);
    }
    VRLOG_DEBUG("GravityZone::Eps::runCommand {} {} {} {} {}", program, args.join(","), run.exitCode,
                static_cast<long long>(elapsed.elapsed()), QString::fromUtf8(run.output));
    return run;
}

DetectResult Eps::lastDetect() const
{
    DetectResult r;
    r.State = state_.endpointState;
    r.CId = state_.companyId;
    r.GId = state_.groupId;
    r.HId = state_.hardwareId;
    r.exitCode = state_.endpointInfoExtra;
    return r;
}

DetectResult Eps::detect()
{
    if (!isToolDataExists()) {
        VRLOG_DEBUG("DetectResult.State: {}", state_.endpointState);
        return lastDetect();
    }
    const DetectResult previous = lastDetect();
    const EpsRun run = runCommand(QStringLiteral("detect"), {}, kDetectTimeoutMs);
    const QStringList parts = QString::fromUtf8(run.output).split(QLatin1Char('|'));
    if (parts.size() >= 4) {
        bool ok = false;
        const int value = parts[0].trimmed().toInt(&ok);
        state_.endpointState = ok ? value : 0;
        state_.companyId = parts[1];
        state_.groupId = parts[2];
        state_.hardwareId = parts[3].trimmed();
        state_.endpointInfoExtra = run.exitCode;
        VRLOG_DEBUG("DetectResult.State: {}", state_.endpointState);
    }
    const DetectResult current = lastDetect();
    if (previous.State != -1 && !previous.sameEndpoint(current))
        VRLOG_INFO("GravityZone: InstallationState changed. Previous: {}. Current: {}", previous.toString(),
                   current.toString());
    return current;
}

int Eps::runInstaller()
{
    VRLOG_INFO("Run Installer, arch: {}", Utils::getArchitectureName());
    const QString folder = unpackFolder();
    const EpsRun run = runCommand(QStringLiteral("runInstaller"), {folder + QStringLiteral("/installer")},
                                  kInstallTimeoutMs);
    QDir(folder).removeRecursively();
    // The path stays recorded, so isKitReady() turns false and the next
    // attempt downloads a fresh kit.
    QFile::remove(state_.installerPath);
    return run.exitCode;
}

int Eps::runSetupDownloader()
{
    return runCommand(QStringLiteral("runSetupDownloader"), {state_.installerPath}, kInstallTimeoutMs).exitCode;
}

QString Eps::hasCriticalIssues()
{
    return QString::fromUtf8(runCommand(QStringLiteral("hasCriticalIssues"), {}, kQueryTimeoutMs).output)
        .replace(QLatin1Char('|'), QStringLiteral(", "));
}

const EpsRun& Eps::cached(Cache& cache, const QString& command)
{
    const long long now = Clock::instance().nowMs();
    if (cache.lastRunMs + kCacheMs < now) {
        cache.run = runCommand(command, {}, kQueryTimeoutMs);
        cache.lastRunMs = now;
    }
    return cache.run;
}

bool Eps::isUpToDate()
{
    state_.lastUpToDate =
        QString::fromUtf8(cached(upToDateCache_, QStringLiteral("isUpToDate")).output).trimmed() == QLatin1String("1");
    return state_.lastUpToDate;
}

QString Eps::getProductVersion()
{
    state_.statusText = QString::fromUtf8(cached(versionCache_, QStringLiteral("getProductVersion")).output);
    return state_.statusText;
}

qint32 Eps::getLastUpdate()
{
    const EpsRun run = runCommand(QStringLiteral("getLastUpdate"), {}, kQueryTimeoutMs);
    bool ok = false;
    const qint32 value = QString::fromUtf8(run.output).trimmed().toInt(&ok);
    VRLOG_DEBUG("GravityZone::Eps::getLastUpdate {}", QString::fromUtf8(run.output));
    state_.lastUpdateCheckTime = ok ? value : 0;
    return state_.lastUpdateCheckTime;
}

void Eps::refreshProductInfo()
{
    VRLOG_INFO("GravityZone ProductVersion: {}", getProductVersion());
    VRLOG_INFO("GravityZone isUpToDate: {}", isUpToDate());
    VRLOG_INFO("GravityZone getLastUpdate: {}", getLastUpdate());
}

void Eps::resetCaches()
{
    upToDateCache_ = {};
    versionCache_ = {};
}

bool Eps::isToolDataExists() const
{
    return !state_.sdkToolPath.isEmpty() && !state_.sdkToolHash.isEmpty();
}

bool Eps::isKitReady() const
{
    return !state_.installerPath.isEmpty() && !state_.installerHash.isEmpty() && QFileInfo::exists(state_.installerPath);
}

bool Eps::isSecurityEndpointRunning() const
{
    return state_.endpointState == 1;
}

bool Eps::isSecurityEndpointAppearsToBeRunning() const
{
    return state_.endpointState == 2;
}

QString Eps::unpackFolder()
{
    QString data = QString::fromStdString(programDataDir());
    data.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return data + QStringLiteral("/components/gravityzone/kits/unpacked");
}

namespace {

bool memberNameIsSafe(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return false;
    for (const QString& segment : name.split(QLatin1Char('/')))
        if (segment == QLatin1String(".."))
            return false;
    return true;
}

// Lists the kit twice: names as stored (-P keeps a leading "/" visible) and
// the long form, whose first character is the member's type.
bool kitIsSafe(const QString& kit)
{
    bool failed = false;
    const QByteArray names = Utils::runCommand(QStringLiteral("tar"), {QStringLiteral("-tPf"), kit}, 60000, nullptr,
                                               false, &failed);
    if (failed)
        return false;
    const QByteArray longForm = Utils::runCommand(QStringLiteral("tar"), {QStringLiteral("-tvPf"), kit}, 60000,
                                                  nullptr, false, &failed);
    if (failed)
        return false;
    const QList<QByteArray> nameLines = names.split('\n');
    const QList<QByteArray> longLines = longForm.split('\n');
    if (nameLines.size() != longLines.size())
        return false;
    for (int i = 0; i < nameLines.size(); ++i) {
        if (nameLines[i].isEmpty() && longLines[i].isEmpty())
            continue;
        if (longLines[i].isEmpty() || (longLines[i][0] != '-' && longLines[i][0] != 'd'))
            return false;
        if (!memberNameIsSafe(QString::fromUtf8(nameLines[i])))
            return false;
    }
    return true;
}

} // namespace

bool UnpackOut(Eps& eps)
{
    const QString folder = Eps::unpackFolder();
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString kit = eps.state().installerPath;
    if (!kitIsSafe(kit)) {
        VRLOG_ERROR("GravityZone::UnpackOut: kit {} refused (unsafe or unreadable members)", kit);
        return false;
    }
    const QByteArray output =
        Utils::runCommand(QStringLiteral("tar"), {QStringLiteral("xf"), kit, QStringLiteral("-C"), folder}, 60000);
    VRLOG_DEBUG("GravityZone::UnpackOut: {}", QString::fromUtf8(output));
    return QFileInfo(folder + QStringLiteral("/installer")).isFile();
}

} // namespace Corvanta::Common::GravityZone
