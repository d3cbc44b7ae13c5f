#include "qt-svclib/workers/splashtop/splashtop_worker.h"

#include "agent-common/globals.h"
#include "agent-common/json_document.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/server/result_message.h"
#include "agent-common/settings/settings.h"
#include "agent-common/ziputils.h"
#include "common/base/host_files.h"
#include "common/logging/vr_log.h"
#include "logging/tracer.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "qt-svclib/workers/product_state_setting_keys.h"
#include "qt-svclib/workers/splashtop/splashtop_component.h"
#include "qt-svclib/workers/splashtop/splashtop_installer_extensions.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QProcess>
#include <QTextStream>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Corvanta::Common;
using Strings = std::vector<std::string>;

const char* const kPolicyPath = "/ws/agent/config/splashtop";
const char* const kSetNodeProductPath = "/ws/agent/setnodeproduct";
const char* const kRequiredFields[] = {"rmmCode", "shellScriptUrl", "downloadUrl", "sha256"};
constexpr int kReportEvery = 5;
constexpr int kProcessStartMs = 30000;
constexpr int kUtilityEndMs = 30000;
constexpr int kScriptEndMs = 120000;
constexpr int kInstallHoldMs = 60000;

// Shared by every caller of the product report: once notified, the streamer's
// files are read again only every seventh call.
int s_reportCounter = kReportEvery;

Settings* settings()
{
    return Settings::instance();
}

QVariant agent(const QString& key, const QVariant& def)
{
    return settings() ? settings()->get(SettingsType::Agent, key, def) : def;
}

void setAgent(const QString& key, const QVariant& value)
{
    if (settings())
        settings()->set(SettingsType::Agent, key, value);
}

bool memoryFlag(const QString& key)
{
    return settings() && settings()->get(SettingsType::Memory, key, false).toBool();
}

void setMemory(const QString& key, const QVariant& value)
{
    if (settings())
        settings()->set(SettingsType::Memory, key, value);
}

std::function<void(QNetworkRequest&)> retries(int count)
{
    return [count](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, count); };
}

QString policyText(const QJsonObject& policy, const char* key)
{
    return policy.value(QLatin1String(key)).toString();
}

qint64 updateTime(const QJsonObject& policy)
{
    const QJsonValue value = policy.value(QStringLiteral("updateTime"));
    if (!value.isString())
        return 0;
    bool ok = false;
    const qint64 seconds = value.toString().toLongLong(&ok);
    return ok ? seconds : 0;
}

QString dottedName(const char* path)
{
    return QString::fromLatin1(path).replace(QLatin1Char('/'), QLatin1Char('.'));
}

} // namespace

SplashtopWorker::SplashtopWorker(ManagerPtr manager, int heartBeatMs, QObject* parent)
    : BaseWorker(QStringLiteral("SPLWRK"), std::move(manager), parent, heartBeatMs)
{
    setSeams(Seams());
}

SplashtopWorker::~SplashtopWorker() = default;

void SplashtopWorker::setSeams(Seams seams)
{
    std::weak_ptr<Manager> weakManager = manager;
    if (!seams.net)
        seams.net = [weakManager]() -> std::shared_ptr<INetWorker> {
            const auto owner = weakManager.lock();
            return owner ? owner->get<INetWorker>(QStringLiteral("WORKER_NETNG")) : nullptr;
        };
    if (!seams.authorize)
        seams.authorize = [weakManager](vemra_wamp_invocation invocation) {
            const auto owner = weakManager.lock();
            const auto wamp = owner ? owner->get<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG")) : nullptr;
            return wamp && wamp->checkInvocationAuthorization(std::move(invocation), nlohmann::json::object());
        };
    if (!seams.isRoot)
        seams.isRoot = [] {
            const Globals* globals = Globals::GetInstance();
            return globals && globals->isRunningAsRoot();
        };
    if (!seams.internet)
        seams.internet = [weakManager]() -> std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> {
            return std::make_shared<HttpDownloader>(weakManager);
        };
    if (!seams.installAttempt)
        seams.installAttempt = [this](const QJsonObject& policy) {
            // Never the working directory: the agent's own components folder.
            const QString base = dataDirectory();
            if (base.isEmpty())
                return false;
            return Corvanta::Common::Updates::runSplashtopInstallAttempt(
                policy, base + QStringLiteral("/components"), m_seams.internet());
        };
    if (seams.srUtilityPath.isEmpty())
        seams.srUtilityPath = QStringLiteral("/Applications/Splashtop Streamer.app/Contents/MacOS/srs_uri");
    m_seams = std::move(seams);
}

QString SplashtopWorker::dataDirectory() const
{
    if (!m_seams.dataDirectory.isEmpty())
        return m_seams.dataDirectory;
    const Globals* globals = Globals::GetInstance();
    return globals ? QString::fromStdString(globals->dataPath) : QString();
}

void SplashtopWorker::resetReportCounter()
{
    s_reportCounter = kReportEvery;
}

// ---- procedures ----------------------------------------------------------------

void SplashtopWorker::afterStart()
{
    BaseWorker::afterStart();
    m_busy = false;
    const auto wamp = manager ? manager->get<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG")) : nullptr;
    if (!wamp)
        return;
    for (const char* key : {".fetch:ALL_CONFIG", ".fetch:SPLASHTOP_CONFIG"})
        wamp->registerWorkerHandler(key, this, [this](vemra_wamp_invocation call) { fetchConfigCall(call); });
    for (const char* key : {".splashtop.get_suuid", ".splashtop.remediate"})
        wamp->registerWorkerHandler(key, this, [this](vemra_wamp_invocation call) { suuidCall(call); });
    wamp->registerWorkerHandler(".splashtop.set_password", this,
                                [this](vemra_wamp_invocation call) { setPasswordCall(call); });
}

void SplashtopWorker::fetchConfigCall(vemra_wamp_invocation invocation)
{
    getSplashtopConfig();
    invocation->result(Strings{"OK"});
}

void SplashtopWorker::suuidCall(vemra_wamp_invocation invocation)
{
    setAgent(SplashtopNotifiedKey, false);
    notifyProductInstall();
    invocation->result(Strings{"OK"});
}

void SplashtopWorker::setPasswordCall(vemra_wamp_invocation invocation)
{
    const msgpack::object args = invocation->arguments();
    if (args.type != msgpack::type::ARRAY || args.via.array.size == 0)
        throw std::runtime_error("no argument at index 0");
    const msgpack::object& first = args.via.array.ptr[0];
    QString password;
    if (first.type == msgpack::type::STR)
        password = QString::fromUtf8(first.via.str.ptr, static_cast<int>(first.via.str.size));
    else if (first.type == msgpack::type::BIN)
        password = QString::fromUtf8(first.via.bin.ptr, static_cast<int>(first.via.bin.size));
    else
        throw msgpack::type_error();
    VRLOG_DEBUG(" Set Password is called: {}", maskParameter(QStringLiteral("rmm_session_pwd=") + password)
                                                    .mid(16).toStdString());
    // Setting the session password hands out remote access: the caller must be allowed.
    if (!m_seams.authorize(invocation)) {
        VRLOG_ERROR("Splashtop: Check invocation authorization failed");
        invocation->result(Strings{"ERROR"});
        return;
    }
    runSrUtility(QStringLiteral("rmm_session_pwd=%1").arg(password), 20000);
    invocation->result(Strings{"OK"});
}

// ---- heartbeat -------------------------------------------------------------------

void SplashtopWorker::timerEvent(QTimerEvent* event)
{
    if (memoryFlag(QStringLiteral("Uninstall")))
        return;
    BaseWorker::timerEvent(event);
    heartbeat();
}

QStringList SplashtopWorker::missingFields() const
{
    QStringList missing;
    for (const char* field : kRequiredFields) {
        const QJsonValue value = m_config.value(QLatin1String(field));
        if (value.isUndefined() || (value.isString() && value.toString().isEmpty()))
            missing << QString::fromLatin1(field);
    }
    return missing;
}

void SplashtopWorker::heartbeat()
{
    if (memoryFlag(QStringLiteral("Uninstall")))
        return;
    VRLOG_DEBUG("timerEvent {} {} {} {} {}", m_config.isEmpty(), isSplashtopInstalled(), m_busy.load(), m_busyTicks,
                agent(SplashtopInstalledByWorkerKey, false).toBool());
    const auto net = m_seams.net();
    if (!net || !net->isLoggedOn())
        return;
    if (m_busy) {
        if (++m_busyTicks <= kMaxBusyTicks)
            return;
        m_busy = false;
    }
    m_busyTicks = 0;

    if ((m_config.isEmpty() && !m_configRefused) || m_configRequestFailed) {
        if (!m_nodeNotApproved)
            getSplashtopConfig();
        return;
    }
    if (m_config.isEmpty())
        return; // refused past its bound, none held: nothing to deploy or end
    const QJsonValue enabled = m_config.value(QStringLiteral("enabled"));
    if (!(enabled.isBool() && enabled.toBool())) {
        m_installedChecked = true; // a disabled policy ends what an earlier run installed
        m_installing = false;
        m_downloadAttempts = 1;
        m_installedVersion.clear();
        VRLOG_DEBUG("Splashtop download retries refreshed");
        return;
    }
    const QStringList missing = missingFields();
    if (!missing.isEmpty()) {
        if (!memoryFlag(QStringLiteral("SplashtopWrongPolicy"))) {
            VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "COMPONENT_MISSING_FIELDS_SPLASHTOP", "Missing required fields");
            VRLOG_WARN("Splashtop policy config is incorrect! Required fields is empty or not found: {}",
                       missing.join(QStringLiteral(", ")).toStdString());
            setMemory(QStringLiteral("SplashtopWrongPolicy"), true);
        }
        return;
    }
    if (m_installing) {
        VRLOG_INFO("Splashtop is still installing");
        return;
    }
    // A pass that succeeded for this version stands until the version changes,
    // also one of an earlier run of the agent: a restart does not remove and
    // deploy the streamer again.
    const QString version = policyText(m_config, "version");
    if (!m_installedChecked) {
        m_installedChecked = true;
        if (agent(SplashtopInstalledByWorkerKey, false).toBool() &&
            agent(SplashtopVersionKey, QString()).toString() == version)
            m_installedVersion = version;
    }
    if (!m_installedVersion.isNull() && m_installedVersion == version) {
        VRLOG_DEBUG("Splashtop {} is installed", version.toStdString());
        return;
    }
    VRLOG_INFO("Splashtop is not installed, will uninstall and reinstall");
    if (!m_seams.isRoot()) {
        VRLOG_DEBUG("Non-root execution detected, Splashtop install/uninstall can be run only under real root. Exit "
                    "from installation function...");
        return;
    }
    setMemory(SplashtopSRUtilityRmmCodeKey, false);
    uninstall();
    installSplashtop();
}

// ---- policy --------------------------------------------------------------------

void SplashtopWorker::getSplashtopConfig()
{
    setMemory(QStringLiteral("SplashtopWrongPolicy"), false);
    const qint64 time = m_config.isEmpty() ? 0 : updateTime(m_config);
    m_configRequestFailed = false;
    m_nodeNotApproved = false;
    const auto net = m_seams.net();
    if (!net) {
        m_configRequestFailed = true;
        return;
    }
    // The policy holds the deployment code: its answer is never logged.
    const auto setup = [](QNetworkRequest& request) {
        retries(3)(request);
        request.setAttribute(NetRequestAttribute::Secured, true);
    };
    net->Iservice(VR_TRACER("Iservice"), GET, this, QByteArray(), QString::fromLatin1(kPolicyPath),
                  [this](NetJobPtr job) { configFinished(job); }, setup, time, {});
}

void SplashtopWorker::configFinished(const NetJobPtr& job)
{
    if (!job)
        return;
    // Past its bound the same policy would come again at every tick.
    if (answerPastItsBound(job.get(), m_configRefusalSaid, QStringLiteral("Splashtop configuration"),
                           QStringLiteral("the policy in force stays until the next push"))) {
        m_configRefused = true;
        return;
    }
    if (!job->success) {
        if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the Splashtop configuration")))
            return;
        VRLOG_DEBUG(" ERROR LAMBDA jobID# {} {}", job->id, describeThreadContext(this).toStdString());
        m_configRequestFailed = true;
        if (job->httpCode > 0 && Corvanta::Common::isNodeNotApprovedResponse(job->httpCode, job->response.toStdString())) {
            m_nodeNotApproved = true;
            VRLOG_INFO("Node is not approved. Will not retry.");
        }
        return;
    }
    m_configRefused = false;
    m_configRefusalSaid = false;
    m_config = Corvanta::Common::parseJsonDocument(job->response).object();
    Utils::writeToFile(Utils::jsonCopyText(QJsonDocument(m_config)),
                       dottedName(kPolicyPath) + QStringLiteral(".json"), QStringLiteral("policy"), dataDirectory());
    setMemory(SplashtopSRUtilityRmmCodeKey, false);
    setMemory(SplashtopSRUtilityReqPermKey, false);
}

// ---- install -------------------------------------------------------------------

void SplashtopWorker::installSplashtop()
{
    m_installing = true;
    m_busy = true;
    setMemory(SplashtopDownloadFileUrlKey, policyText(m_config, "downloadUrl"));
    setMemory(SplashtopDownloadScriptUrlKey, policyText(m_config, "shellScriptUrl"));
    if (m_downloadAttempts > kMaxDownloadAttempts) {
        VRLOG_DEBUG("Reached maximum number of download attempts");
        return;
    }
    VRLOG_DEBUG("Download Splashtop, attempt number: {}, {} attempts remaining...", m_downloadAttempts,
                kMaxDownloadAttempts - m_downloadAttempts);
    ++m_downloadAttempts;
    const bool ok = m_seams.installAttempt(m_config);
    if (ok) {
        const QString version = policyText(m_config, "version");
        setAgent(SplashtopVersionKey, version);
        setAgent(SplashtopInstalledByWorkerKey, true);
        m_installedVersion = version.isNull() ? QStringLiteral("") : version;
        VRLOG_INFO("Running SRUtil #1");
        runSrUtility(QStringLiteral("sound=0"), 10000);
    }
    m_busy = true;
    hold(kInstallHoldMs);
    m_installing = false;
}

void SplashtopWorker::hold(qint64 ms)
{
    QTimer::singleShot(static_cast<int>(ms), ms >= 2000 ? Qt::CoarseTimer : Qt::PreciseTimer, this,
                       [this] { m_busy = false; });
}

bool SplashtopWorker::installSplashtopComponentHandler(const QString& packagePath)
{
    const int slash = packagePath.lastIndexOf(QLatin1Char('/'));
    const QString directory = slash >= 0 ? packagePath.left(slash + 1) : QString();
    VRLOG_INFO("Unzipping file: {}", packagePath.toStdString());
    if (!Corvanta::Common::unzipFile(packagePath.toStdString(), directory.toStdString(), true)) {
        VRLOG_ERROR("Failed to extract {} ", packagePath.toStdString());
        return false;
    }
    Corvanta::Common::ZipEntries entries;
    if (!Corvanta::Common::getZipEntries(packagePath.toStdString(), entries)) {
        VRLOG_ERROR("Cannot access to Zip File Contents");
        return false;
    }
    VRLOG_INFO("Extracted items are: ");
    for (const auto& entry : entries)
        VRLOG_INFO("{}", entry.first);

    QString script;
    QString installer;
    for (const auto& entry : entries) {
        const QString name = QString::fromStdString(entry.first);
        VRLOG_DEBUG("file_name {} ", entry.first);
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        if (name.contains(QLatin1String("__MACOSX")) || dot < 0)
            continue;
        const QString extension = name.mid(dot).toLower();
        VRLOG_DEBUG("file_ext {} ", extension.toStdString());
        if (script.isEmpty() && extension == QLatin1String(Corvanta::Common::SplashtopScriptExtension))
            script = directory + name;
        else if (installer.isEmpty() && (extension == QLatin1String(Corvanta::Common::SplashtopDmgExtension) ||
                                         extension == QLatin1String(Corvanta::Common::SplashtopPkgExtension)))
            installer = directory + name;
        if (!script.isEmpty() && !installer.isEmpty())
            break;
    }
    VRLOG_DEBUG("script_path {}, installer_path {}", script.toStdString(), installer.toStdString());
    if (script.isEmpty() || installer.isEmpty() || !QFileInfo::exists(script) || !QFileInfo::exists(installer)) {
        VRLOG_DEBUG("Splashtop DMG or Script .sh does not exists! Wait for next tick...");
        return false;
    }
    VRLOG_INFO("Installing Splashtop...");
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QStringList arguments = {QStringLiteral("-i"), installer,          QStringLiteral("-w"), QStringLiteral("0"),
                                   QStringLiteral("-s"), QStringLiteral("0"), QStringLiteral("-v"), QStringLiteral("0"),
                                   QStringLiteral("-h"), QStringLiteral("1")};
    VRLOG_DEBUG("Install by execute {} {}", script.toStdString(), arguments.join(QLatin1Char(' ')).toStdString());
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(script, arguments);
    const bool started = process.waitForStarted(kProcessStartMs);
    if (started)
        process.waitForFinished(kScriptEndMs);
    if (!started || process.state() != QProcess::NotRunning || process.exitStatus() == QProcess::CrashExit) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(1000);
        }
        VRLOG_DEBUG("error enum val = {}", static_cast<int>(process.error()));
        VRLOG_ERROR("Failed to execute installation script: {}", process.errorString().toStdString());
        return false;
    }
    for (const QByteArray& line : process.readAll().split('\n'))
        if (!line.isEmpty())
            VRLOG_DEBUG("SplashtopInstaller: {}", line.toStdString());
    setAgent(SplashtopNotifiedKey, false);
    QDir(directory).removeRecursively();
    // A failing deployment script is a failed attempt.
    if (process.exitCode() != 0) {
        VRLOG_ERROR("Splashtop deployment script exited with {}", process.exitCode());
        return false;
    }
    return true;
}

// ---- command utility -------------------------------------------------------------

QString SplashtopWorker::maskParameter(const QString& parameter)
{
    static const QString passwordKey = QStringLiteral("rmm_session_pwd=");
    static const QString codeKey = QStringLiteral("rmm_code=");
    for (const QString& key : {passwordKey, codeKey})
        if (parameter.startsWith(key))
            return key + QStringLiteral("******");
    return parameter;
}

void SplashtopWorker::runSrUtility(const QString& parameter, qint64 holdMs)
{
    m_busy = true;
    const QString& program = m_seams.srUtilityPath;
    // Only the streamer's own utility by absolute path; nothing found on PATH.
    if (!QFileInfo(program).isAbsolute() || !QFileInfo(program).isExecutable()) {
        VRLOG_DEBUG("srs_uri exists: false");
    } else {
        const QString url = QStringLiteral("st-streamer://com.splashtop.streamer/?%1").arg(parameter);
        VRLOG_DEBUG("Run SRUtility: {} {}", program.toStdString(),
                    QStringLiteral("st-streamer://com.splashtop.streamer/?%1")
                        .arg(maskParameter(parameter))
                        .toStdString());
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, {url});
        if (process.waitForStarted(kProcessStartMs) && !process.waitForFinished(kUtilityEndMs)) {
            process.kill();
            process.waitForFinished(1000);
        }
        VRLOG_DEBUG("SRUtility exit status {} code {}", static_cast<int>(process.exitStatus()), process.exitCode());
    }
    hold(holdMs);
}

// ---- product report ------------------------------------------------------------

QString SplashtopWorker::findSuuid()
{
    using Corvanta::Common::HostFiles;
    static const std::string plistPath = "/Users/Shared/SplashtopStreamer/Splashtop-Streamer.plist";
    static const std::string logPath = "/Users/Shared/SplashtopStreamer/SPLOG.txt";
    if (HostFiles::exists(plistPath)) {
        if (const auto plist = HostFiles::read(plistPath)) {
            const QStringList lines = QString::fromStdString(*plist).split(QLatin1Char('\n'));
            for (int i = 0; i < lines.size(); ++i) {
                if (!lines[i].contains(QLatin1String("<key>UUIDString</key>")))
                    continue;
                QString suuid = i + 1 < lines.size() ? lines[i + 1] : QString();
                suuid.remove(QLatin1String("<string>")).remove(QLatin1String("</string>"));
                suuid = suuid.trimmed();
                VRLOG_INFO("Retrieved SUUID from plist {}", suuid.toStdString());
                return suuid;
            }
            return QString();
        }
    }
    QString suuid;
    if (HostFiles::exists(logPath)) {
        if (const auto log = HostFiles::read(logPath)) {
            for (const QString& line : QString::fromStdString(*log).split(QLatin1Char('\n'))) {
                if (line.contains(QLatin1String("Update Backend Info, UUID ="))) {
                    suuid = line.split(QStringLiteral(" =")).last().trimmed();
                    VRLOG_INFO("Retrieved SUUID from log {}", suuid.toStdString());
                }
            }
        }
    }
    return suuid;
}

void SplashtopWorker::notifyProductInstall()
{
    const QString stored = agent(SplashtopSUUIDKey, QString()).toString();
    const bool notified = agent(SplashtopNotifiedKey, false).toBool();
    if (notified && s_reportCounter >= 0) {
        --s_reportCounter;
        return;
    }
    s_reportCounter = kReportEvery;
    const QString suuid = findSuuid();
    if (suuid.isEmpty()) {
        VRLOG_DEBUG("Empy SUUID, wait for next timer time...");
        return;
    }
    if (notified && suuid == stored)
        return;
    VRLOG_INFO("Report SUUID. Stored SUUID{} new SUUID{} SPNotified{}", stored.toStdString(), suuid.toStdString(),
               notified);
    QJsonObject report;
    report.insert(QStringLiteral("nodeId"), agent(QStringLiteral("NodeId"), QString()).toString());
    report.insert(QStringLiteral("productCode"), QStringLiteral("SPLASHTOP"));
    report.insert(QStringLiteral("installationStatus"), QStringLiteral("INSTALLED"));
    report.insert(QStringLiteral("activationStatus"), QStringLiteral("ACTIVATED"));
    report.insert(QStringLiteral("enabled"), true);
    report.insert(QStringLiteral("licenseKey"), suuid);
    setAgent(SplashtopSUUIDKey, suuid);
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss"));
    Utils::writeToFile(QJsonDocument(report).toJson(QJsonDocument::Indented),
                       dottedName(kSetNodeProductPath) + QStringLiteral("_%1.json").arg(stamp),
                       QStringLiteral("jsonoutput"), dataDirectory());
    submitSetNodeProduct(QJsonDocument(report).toJson(QJsonDocument::Compact));
}

void SplashtopWorker::submitSetNodeProduct(const QByteArray& report)
{
    const auto net = m_seams.net();
    if (!net)
        return;
    net->Iservice(VR_TRACER("Iservice"), POST, this, report, QString::fromLatin1(kSetNodeProductPath),
                  [this](NetJobPtr job) { setNodeProductFinished(job); }, retries(10), -1, {});
}

void SplashtopWorker::setNodeProductFinished(const NetJobPtr& job)
{
    if (!job)
        return;
    if (!job->success) {
        if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the Splashtop product status report")))
            VRLOG_DEBUG(" ERROR LAMBDA jobID# {} {}", job->id, describeThreadContext(this).toStdString());
        return;
    }
    const QJsonObject answer = Corvanta::Common::parseJsonDocument(job->response).object();
    if (answer.value(QStringLiteral("resultCode")).toString() != QLatin1String("SUCCESS"))
        return;
    runSrUtility(QStringLiteral("rmm_code=%1").arg(policyText(m_config, "rmmCode")), 40000);
    runSrUtility(QStringLiteral("sound=0"), 10000);
    setAgent(SplashtopNotifiedKey, true);
}

// ---- removal -------------------------------------------------------------------

void SplashtopWorker::uninstall()
{
    VRLOG_INFO("Will attempt to uninstall Splashtop");
    if (!agent(SplashtopInstalledByWorkerKey, false).toBool()) {
        VRLOG_INFO("Splashtop was not installed by us, or is disabled. Doing nothing.");
        return;
    }
    const QString script = Utils::unpackScript(QStringLiteral("splashtopWorkerUninstall"), {}, QStringLiteral("sh"));
    QList<QByteArray> output;
    if (!script.isEmpty() && Utils::executeScript(script, output, kScriptEndMs, QStringLiteral("sh"), true)) {
        setAgent(SplashtopInstalledByWorkerKey, false);
        setAgent(SplashtopNotifiedKey, false);
        setAgent(SplashtopVersionKey, QString());
        VRLOG_INFO("Splashtop uninstall successful: {}", script.toStdString());
    } else {
        VRLOG_ERROR("Splashtop uninstall script at: {} returned false", script.toStdString());
    }
}
