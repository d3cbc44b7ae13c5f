// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/sentinelone/sentinelone_worker.h"

#include "agent-common/globals.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/process/command_runner.h"
#include "agent-common/settings/settings.h"
#include "agent-common/updates/component_definitions.h"
#include "agent-common/updates/component_updater.h"
#include "agent-common/ziputils.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "qt-shared/avsharedfunc.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/sentinelone/sentinelone_install_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

// Removes an attempt's work folder with everything in it when the attempt
// ends (links inside are removed, never followed).
struct WorkFolderRemoval {
    std::string path;
    ~WorkFolderRemoval()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec)
            VRLOG_ERROR("SentinelOne: cannot remove the work folder {}: {}", path, ec.message());
    }
};

const QString kFailed = QStringLiteral("SENTINEL_ONE_AGENT_INSTALLATION_FAILED");

// Red Hat family by /etc/os-release; an unreadable file counts as not Debian.
bool isDebianFamily()
{
    const auto text = Corvanta::Common::HostFiles::read("/etc/os-release");
    if (!text)
        return false;
    for (const QString& raw : QString::fromStdString(*text).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        QString value;
        if (line.startsWith(QLatin1String("ID_LIKE="))) {
            value = line.mid(8);
            if (value.contains(QLatin1String("rhel")) || value.contains(QLatin1String("fedora")))
                return false;
        } else if (line.startsWith(QLatin1String("ID="))) {
            value = line.mid(3);
            if (value.contains(QLatin1String("rhel")) || value.contains(QLatin1String("fedora"))
                || value.contains(QLatin1String("centos")))
                return false;
        }
    }
    return true;
}

} // namespace

const SecurityProductRow& SentinelOneWorker::productRow()
{
    static const SecurityProductRow row{
        "SentinelOneWorker",
        "SentinelOne: ",
        "SENTINEL_ONE",
        "SentinelOne",
        "SentinelOne",
        ".fetch:SENTINELONE_CONFIG",
        "S1_ACTION = ",
        "SENTINELONE_FORCE_ENABLED",
        "ws.agent.config.sentinelone.generic.json",
        "ws.agent.config.sentinelone.manifest.json",
        "/SentinelOne/",
        "sentinelone_manifest",
        "SentinelOne",
        "13441800-d235-4477-ac43-ba9e3de7ea9b",
        "SENTINEL_ONE_RETRY_INSTALL_COMPLETED",
        "agent_act_sentinelone_retry_install_completed",
        "Agent will retry installation of SentinelOne shortly",
        "SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED",
        "SENTINEL_ONE_AGENT_INSTALLATION_FAILED",
        "SENTINEL_ONE_INSTALLATION_ANOTHER_AV_DETECTED",
        "SENTINEL_ONE_EXISTING_INSTALLATION_DETECTED",
        "SENTINEL_ONE_UNSUPPORTED_ARCHITECTURE",
        "agent_act_sentinelone_inst_success_postinfo",
        "agent_act_sentinelone_inst_failed_postinfo",
        "agent_act_sentinelone_inst_failed_other_av",
        "agent_act_sentinelone_inst_aborted_unsupported_arch",
        "agent_act_sentinelone_inst_existing_detected_postinfo",
        "Failed to install SentinelOne because an existing security software is already installed",
        "siteToken",
        true,
        false,
    };
    return row;
}

SentinelOneWorker::SentinelOneWorker(ManagerPtr manager, int heartBeatInterval,
                                     std::unique_ptr<SentinelOneWorkerPrivate> platform)
    : SecurityProductWorker(productRow(), QStringLiteral("SL1WRK"), std::move(manager), heartBeatInterval),
      d(platform ? std::move(platform) : std::make_unique<SentinelOneWorkerPrivate>(this))
{
}

SentinelOneWorker::~SentinelOneWorker() = default;

void SentinelOneWorker::setInternet(std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> internet)
{
    internet_ = std::move(internet);
}
void SentinelOneWorker::setInfoTimer(DelayFunction timer) { infoTimer_ = std::move(timer); }

bool SentinelOneWorker::isInstalled() { return d->isInstalled(); }
QString SentinelOneWorker::installationVersion() { return d->getInstallationVersion(); }
QString SentinelOneWorker::installationId() { return d->getInstallationID(true).first; }
QString SentinelOneWorker::manifestName() const { return antivirusManifestFileName(QStringLiteral("sentinelone_manifest")); }
bool SentinelOneWorker::rebootPending() const { return Corvanta::Common::SentinelOneInstallState.rebootPending; }

void SentinelOneWorker::afterStartProduct()
{
    removeLeftovers();
    getSentinelOneInfo();
}

QString SentinelOneWorker::siteToken() const
{
    const QString token =
        genericConfig().value(QLatin1String("sentinelone")).toObject().value(QLatin1String("siteToken")).toString();
    if (token.isEmpty())
        VRLOG_ERROR("SentinelOne: SiteToken not found.");
    return token;
}

QString SentinelOneWorker::componentNameForMachine()
{
    Corvanta::Common::CommandOptions options;
    const auto r = Corvanta::Common::commandRunner().run(QStringLiteral("uname"), {QStringLiteral("-m")}, 60000, options);
    const QString machine = (r.failedToStart || r.timedOut) ? QString() : QString::fromUtf8(r.standardOutput);
    QString cpu;
    if (machine.contains(QLatin1String("x86_64")))
        cpu = QStringLiteral("x86-64");
    else if (machine.contains(QLatin1String("aarch64")))
        cpu = QStringLiteral("aarch-64");
    if (cpu.isEmpty())
        return QString();
    return QStringLiteral("SentinelOne_linux-%1_%2").arg(cpu, isDebianFamily() ? QStringLiteral("deb") : QStringLiteral("rpm"));
}

QJsonObject SentinelOneWorker::componentDescription(QString& message, QString& code)
{
    const QString name = componentNameForMachine();
    VRLOG_DEBUG("targetDesc: {}", name);
    if (name.isEmpty()) {
        message = QStringLiteral("SentinelOne: installation aborted. Unsupported architecture");
        code = QStringLiteral("SENTINEL_ONE_UNSUPPORTED_ARCHITECTURE");
        VRLOG_ERROR("SentinelOne: Unsupported Architecture");
        return QJsonObject();
    }
    if (!manifest().contains(name)) {
        VRLOG_ERROR("Component description not found");
        return QJsonObject();
    }
    return manifest().value(name).toObject();
}

bool SentinelOneWorker::installProduct(QString& message, QString& code)
{
    // The other-product check has allowed: the code starts as a success.
    if (code.isEmpty())
        code = QStringLiteral("SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED");
    return downloadAndInstall(message, code);
}

QString SentinelOneWorker::componentFolder() const
{
    QString folder = dataDirectory() + QStringLiteral("/components/") +
                     QString::fromStdString(Corvanta::Common::Updates::SentinelOneComponent().folderName());
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return folder;
}

void SentinelOneWorker::removeLeftovers()
{
    // The folder holds the verified package and nothing else: work folders
    // of attempts that ended with the process, and the unpacked copies of
    // earlier versions, go. Links are removed, never followed.
    const Corvanta::Common::Updates::SentinelOneComponent definition;
    const std::string package = definition.fileName("none");
    std::error_code ec;
    fs::directory_iterator it(componentFolder().toStdString(), ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        std::error_code statError;
        const fs::file_status status = fs::symlink_status(entry, statError);
        if (entry.filename() == package && fs::is_regular_file(status))
            continue;
        std::error_code removeError;
        fs::remove_all(entry, removeError);
        if (removeError)
            VRLOG_ERROR("SentinelOne: cannot remove leftover {}: {}", entry.string(), removeError.message());
        else
            VRLOG_INFO("SentinelOne: removed leftover {}", entry.string());
    }
}

bool SentinelOneWorker::downloadAndInstall(QString& message, QString& code)
{
    auto& state = Corvanta::Common::SentinelOneInstallState;
    if (!state.installAllowed)
        return false;
    // Judged by this attempt's own output only.
    state.controlOutput.clear();
    const QJsonObject description = componentDescription(message, code);
    if (description.isEmpty())
        return false;
    removeLeftovers();
    QString components = dataDirectory() + QStringLiteral("/components/");
    components.replace(QLatin1Char('\\'), QLatin1Char('/'));

    Corvanta::Common::Updates::SentinelOneComponent definition;
    // The updater only downloads and verifies: the package stays packed, and
    // the attempt below unpacks it once into its own work folder.
    definition.installFunction = [](const Corvanta::Common::Updates::Component&, const std::string&) { return true; };
    Corvanta::Common::Updates::Component record;
    record.name_ = definition.componentKey();
    record.url_ = description.value(QLatin1String("URL")).toString().toStdString();
    record.version_ = "none";
    record.sha256_ = description.value(QLatin1String("sha256")).toString().toStdString();
    record.size_in_mb_ = 0;
    record.seconds_to_retry_download_ = 86400;
    bool result = false;
    if (!internet_) {
        message = QStringLiteral("Failed to download or update SentinelOne component");
        code = kFailed;
    } else {
        Corvanta::Common::Updates::ComponentUpdater updater(components.toStdString(), internet_, true);
        if (!updater.updateComponent(definition, record)) {
            message = QStringLiteral("Failed to download or update SentinelOne component");
            code = kFailed;
        } else {
            const QString package = components + QString::fromStdString(definition.folderName()) + QLatin1Char('/')
                + QString::fromStdString(definition.fileName(record.version_));
            result = unpackAndInstall(package, message, code);
        }
    }
    const QString& output = state.controlOutput;
    if (output.contains(QLatin1String("Installation failed. Terminating."))
        || output.contains(QLatin1String("Service still exists: SentinelDeviceControl"))
        || output.contains(QLatin1String("Failed retrieving previous agent's UID. Terminating"))) {
        state.succeeded = false;
        result = false;
        if (output.contains(QLatin1String("Service still exists: SentinelDeviceControl"))) {
            setSetting("PendingReboot", QStringLiteral("SENTINEL_ONE_REBOOT_INSTALL_FAIL"));
            state.rebootPending = true;
            message = QStringLiteral("A reboot may be needed to successfully install SentinelOne");
            code = kFailed;
        }
    }
    return result;
}

bool SentinelOneWorker::unpackAndInstall(const QString& packagePath, QString& message, QString& code)
{
    QString package = packagePath;
    package.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A fresh folder of the owner's only (mkdtemp: 0700, never an existing
    // one), next to the package: nothing left there by anyone else can stand
    // in for the installer. It goes when the attempt ends, however it ends.
    const QString parent = package.left(package.lastIndexOf(QLatin1Char('/')) + 1);
    std::string pattern = QFile::encodeName(parent).toStdString() + ".attempt-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        VRLOG_ERROR("Failed to extract {} ", package);
        return false;
    }
    const QString destination = QFile::decodeName(pattern.c_str()) + QLatin1Char('/');
    const WorkFolderRemoval removal{pattern};
    VRLOG_INFO("Unzipping file: {}", package);
    if (!Corvanta::Common::unzipFile(package.toStdString(), destination.toStdString(), true)) {
        VRLOG_ERROR("Failed to extract {} ", package);
        return false;
    }
    Corvanta::Common::ZipEntries entries;
    if (!Corvanta::Common::getZipEntries(package.toStdString(), entries)) {
        VRLOG_ERROR("Cannot access to Zip File Contents");
        return false;
    }
    VRLOG_INFO("Extracted items are: ");
    const QString wanted = isDebianFamily() ? QStringLiteral(".deb") : QStringLiteral(".rpm");
    QString installer;
    for (const auto& entry : entries) {
        const QString name = QString::fromStdString(entry.first);
        VRLOG_INFO("  {}", name);
        if (installer.isEmpty() && name.endsWith(wanted))
            installer = destination + name;
    }
    if (installer.isEmpty()) {
        VRLOG_ERROR("SentinelOne: No correct installer found");
        return false;
    }
    VRLOG_INFO("Destination dir: {}", destination);
    VRLOG_INFO("Installer path: {}", installer);
    VRLOG_INFO("Qs_installer path: {}", installer);
    if (!QFileInfo(installer).isFile()) {
        VRLOG_ERROR("SentinelOne: Installer does not exists!");
        return false;
    }
    SentinelOneInstallArgs args;
    args.destinationDir = destination;
    args.installerPath = installer;
    args.managementToken = siteToken();
    args.waitCount = 0;
    args.waitLimit = 20;
    return d->cuInstallCallback(args, message, code);
}

void SentinelOneWorker::getSentinelOneInfo()
{
    VRLOG_DEBUG("getSentinelOneInfo start");
    if (isEnabled() && isInstalled()) {
        const QString stored = setting("NotifiedInstalledId", QString()).toString();
        const QString id = d->getInstallationID(true).first;
        const bool unchanged = id.isEmpty() || id == stored;
        if (!(unchanged && setting("Notified", false).toBool())) {
            setSetting("Notified", false);
            setSetting("NotifiedInstalledId", QString());
            sendNodeProductInfo(AVNodeInfoState::kInstallSuccess);
        }
    } else {
        VRLOG_INFO("S1 not enabled or is not installed");
    }
    VRLOG_DEBUG("getSentinelOneInfo done");
    if (infoTimer_)
        infoTimer_(InfoIntervalMs, this, [this] { getSentinelOneInfo(); });
    else
        QTimer::singleShot(InfoIntervalMs, this, [this] { getSentinelOneInfo(); });
}

SentinelOneProductInfo SentinelOneWorker::productInfo()
{
    SentinelOneProductInfo info;
    info.installed = d->isInstalled();
    if (!info.installed)
        return info;
    info.name = QStringLiteral("SentinelOne");
    info.version = d->getInstallationID(false).second;
    info.productState = QStringLiteral("ON");
    info.definitionStatus = QStringLiteral("Up-to-Date");
    return info;
}

bool SentinelOneWorker::installedProduct(QString& name, QString& definitionStatus, QString& version,
                                         QString& productState)
{
    const SentinelOneProductInfo info = productInfo();
    if (!info.installed)
        return false;
    name = info.name;
    definitionStatus = info.definitionStatus;
    version = info.version;
    productState = info.productState;
    return true;
}
