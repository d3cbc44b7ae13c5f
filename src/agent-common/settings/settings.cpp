#include "agent-common/settings/settings.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/private_files.h"
#include "agent-common/runDelayed.h"
#include "base/root_paths.h"
#include "common/security/vemra_security.h"
#include "logging/vr_log.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QSettings>
#include <QTemporaryFile>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

struct Settings::FileStore {
    QString path;                      // empty for the per-user store
    QSettings::Format format = QSettings::IniFormat;
    bool perUser = false;
    std::unique_ptr<QSettings> handle; // null when no path was configured

    void open()
    {
        if (perUser) {
            // The framework's default store of the process. Qt files it under
            // "Unknown Organization" when the program names none, and then
            // flags every later write as failed although it lands; naming that
            // same organisation keeps the location and honest write results.
            QString org = QCoreApplication::organizationName();
            if (org.isEmpty())
                org = QStringLiteral("Unknown Organization");
            handle = std::make_unique<QSettings>(QSettings::defaultFormat(), QSettings::UserScope, org,
                                                 QCoreApplication::applicationName());
        } else if (!path.isEmpty()) {
            // The framework reads the file without a check of its kind: a
            // FIFO or a device in its place would hold the store for good.
            Corvanta::Common::moveAsideSpecialFile(QFile::encodeName(path).toStdString());
            handle = std::make_unique<QSettings>(path, format);
        }
    }

    QString fileName() const { return handle ? handle->fileName() : path; }

    // A QSettings keeps the first error it met for good. A fresh handle on the
    // same file shares Qt's cached content (pending changes included) but
    // reports the outcome of its own writes.
    void renewIfFailed()
    {
        if (handle && handle->status() != QSettings::NoError)
            open();
    }
};

namespace {

std::atomic<Settings*> g_instance{nullptr};
std::mutex g_instanceMutex;

std::mutex g_versionMutex;
#ifdef CORVANTA_AGENT_VERSION
QString g_builtInVersion = QStringLiteral(CORVANTA_AGENT_VERSION);
#else
QString g_builtInVersion = QStringLiteral("UNDEFINED");
#endif

const QString kMasked = QStringLiteral("******");
// What a settings file read back for a check may hold at most.
constexpr std::size_t kSettingsFileBytes = 64 * 1024 * 1024;

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

// IGNORE_VERSION_MISMATCH=1 makes the store report the server's version even
// for a registered agent. (The shared utilities have the same switch; the
// store sits below them and reads the variable itself.)
bool ignoreVersionMismatch()
{
    bool ok = false;
    const int value = qgetenv("IGNORE_VERSION_MISMATCH").trimmed().toInt(&ok, 10);
    if (ok && value == 1) {
        qWarning("Enviornment variable to ignore version mismatch is set!");
        return true;
    }
    return false;
}

QStringList permissionNames(QFile::Permissions permissions)
{
    static const std::pair<QFile::Permission, const char*> kNames[] = {
        {QFile::ReadOwner, "ReadOwner"}, {QFile::WriteOwner, "WriteOwner"}, {QFile::ExeOwner, "ExeOwner"},
        {QFile::ReadUser, "ReadUser"},   {QFile::WriteUser, "WriteUser"},   {QFile::ExeUser, "ExeUser"},
        {QFile::ReadGroup, "ReadGroup"}, {QFile::WriteGroup, "WriteGroup"}, {QFile::ExeGroup, "ExeGroup"},
        {QFile::ReadOther, "ReadOther"}, {QFile::WriteOther, "WriteOther"}, {QFile::ExeOther, "ExeOther"},
    };
    QStringList names;
    for (const auto& entry : kNames)
        if (permissions.testFlag(entry.first))
            names << QString::fromLatin1(entry.second);
    return names;
}

QString obscureGuids(const QString& text)
{
    return QString::fromStdString(CommonUtils::obscureGuids(text.toStdString()));
}

// A new configuration file is created empty at 0600 before Qt writes it: Qt
// keeps the mode of an existing file and would otherwise create it 0644.
void createPrivateFile(const QString& path)
{
    if (path.isEmpty() || QFileInfo::exists(path))
        return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

void restrictToOwner(const QString& path)
{
    if (path.isEmpty())
        return;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 &&
        st.st_uid == ::geteuid())
        ::chmod(native.constData(), 0600);
}

// Values that dumpAll may show. Everything else is masked: sealed "V2"
// entries, secret values (the agent key, proxy passwords), the key parts of
// the sealed values (DivisionUID, NodeUid) and any key this list does not
// know, such as a plain copy of a secret that has not been sealed yet.
const std::set<QString>& dumpableServerKeys()
{
    static const std::set<QString> keys = {
        "Host", "AgentHostOverride", "Port", "ProxyHost", "ProxyPort", "ProxyType", "ProxyAuthName",
        "PendingProxyRemoval", "ProxyTunnel", "ProxyAutoDiscovery", "UserProxyAutoDiscovery", "AlwaysRestoreNodeId",
        "LocationId", "QA", "ServerDnsEntries", "TokenID", "ClientUID",
    };
    return keys;
}

const std::set<QString>& dumpableAgentKeys()
{
    static const std::set<QString> keys = {
        "Version", "NodeId", "3PPDebugTrelmPath", "3PPDebugTrelmWaitDebugger", "3PPIgnoreInstall", "AgentInRSMMode",
        "AgentType", "av_force_use_prod_manifest", "BasePath", "CrowdstrikeActivationStatus",
        "CrowdstrikeForceFailure", "CrowdstrikeInstallationStatus", "CrowdstrikeInstalledByVemra",
        "CrowdstrikeLinkedSuccessfully", "CrowdstrikeNotified", "CrowdstrikeNotifiedInstalledId",
        "CustomMonitoringInterval", "DumpWampPayloads", "FileCheckOverride", "ForceGZInstallFail",
        "GravityZoneActivationStatus", "GravityZoneInstallationStatus", "GravityZoneInstalledByVemra",
        "GravityZoneNotified", "GravityZoneNotifiedCompanyId", "GravityZoneNotifiedInstalledId",
        "GravityZonePendingReboot", "IsClone", "LastSignalTimestamp", "LastSystemStartupCheck", "LaunchLoginScript",
        "LaunchStartupScript", "MachineId", "VemraConfigFinalRebootInMinutes", "VrBarDisableRememberData",
        "OldAgentJustAutoUpgraded", "OldPatcherUpgradeHandled", "TRELM_FORCE_FAIL", "TRELM_FORCE_REBOOT",
        "TrelmProcessTimeoutSecs", "PATCH_OS_REBOOT_FORCE", "pmPostScanAfterReboot", "RegisterFlag", "ResubmitData",
        "ScreenConnectInstallStatus", "SentinelOneActivationStatus", "SentinelOneForceFailure",
        "SentinelOneInstallationStatus", "SentinelOneInstalledByVemra", "SentinelOneNotified",
        "SentinelOneNotifiedInstalledId", "SentinelOnePendingReboot", "SkipLocalCertUpdate",
        "SplashtopInstalledByWorker", "SplashtopNotified", "SplashtopSecurityRestrictionsNotified", "SplashtopSUUID",
        "SplashtopVersion", "SystemdTimersFlagOn", "SystemdTimersForceOff", "SystemdTimersForceOn",
        "TestConditionConfig", "TestDistressSignal", "ThirdPartyAVSoftwareDataspecReset", "VerboseLogging",
        "WebrootInstalledByWorker", "WebrootNotified",
    };
    return keys;
}

bool isDumpable(SettingsType type, const QString& key)
{
    if (key.startsWith(QLatin1String("V2")) || key.contains(QLatin1String("password"), Qt::CaseInsensitive))
        return false;
    if (type == SettingsType::Server)
        return dumpableServerKeys().count(key) > 0;
    if (type == SettingsType::Agent)
        return dumpableAgentKeys().count(key) > 0;
    return false;
}

// The value as it may appear in a log line.
QVariant loggableValue(SettingsType type, const QString& key, const QVariant& value)
{
    return isDumpable(type, key) ? value : QVariant(kMasked);
}

} // namespace

// ---------------------------------------------------------------------------
// SettingsStorageParams

bool SettingsStorageParams::isEmpty() const
{
    return agentSettingsPath.isEmpty() || serverSettingsPath.isEmpty() || actionsSettingsPath.isEmpty();
}

void SettingsStorageParams::fillDefaults()
{
    const QString base = QString::fromStdString(Corvanta::Common::programFilesDir());
    agentSettingsPath = (base + "/config/agent.conf").trimmed();
    serverSettingsPath = (base + "/config/server.conf").trimmed();
    actionsSettingsPath = (base + "/config/actions.conf").trimmed();
    installationSettingsPath = (base + "/config/installation.conf").trimmed();
    settingsFormat = QSettings::IniFormat;
}

SettingsStorageParams& SettingsStorageParams::global()
{
    static SettingsStorageParams params;
    return params;
}

// ---------------------------------------------------------------------------
// Instance

Settings* Settings::instance()
{
    Settings* s = g_instance.load(std::memory_order_acquire);
    return s ? s : createInstance();
}

Settings* Settings::createInstance()
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    Settings* s = g_instance.load(std::memory_order_acquire);
    if (!s) {
        s = new Settings();
        g_instance.store(s, std::memory_order_release);
    }
    return s;
}

void Settings::resetInstance()
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instance.exchange(nullptr);
}

QString Settings::builtInVersion()
{
    std::lock_guard<std::mutex> lock(g_versionMutex);
    return g_builtInVersion;
}

void Settings::setBuiltInVersion(const QString& version)
{
    std::lock_guard<std::mutex> lock(g_versionMutex);
    g_builtInVersion = version;
}

Settings::Settings()
{
    Corvanta::Common::PlatformFeatures::exchange(Corvanta::Common::PlatformFeatures::create());

    SettingsStorageParams& params = SettingsStorageParams::global();
    if (params.isEmpty())
        params.fillDefaults();
    const auto format = static_cast<QSettings::Format>(params.settingsFormat);

    auto makeStore = [format](const QString& path) {
        auto store = std::make_unique<FileStore>();
        store->path = path;
        store->format = format;
        store->open();
        restrictToOwner(path);
        return store;
    };
    agent_ = makeStore(params.agentSettingsPath);
    server_ = makeStore(params.serverSettingsPath);
    actions_ = makeStore(params.actionsSettingsPath);
    installation_ = makeStore(params.installationSettingsPath);
    perUser_ = std::make_unique<FileStore>();
    perUser_->perUser = true;
    perUser_->open();

    obscureInstallationSecrets();
}

Settings::~Settings() = default;

Settings::FileStore* Settings::fileStore(SettingsType type) const
{
    switch (type) {
    case SettingsType::Agent:
        return agent_.get();
    case SettingsType::Server:
        return server_.get();
    case SettingsType::Actions:
        return actions_.get();
    case SettingsType::VemraWPM:
        return perUser_.get();
    case SettingsType::Installation:
        return installation_.get();
    case SettingsType::Memory:
        break;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Reads

QVariant Settings::readFile(FileStore& store, const QString& key, const QVariant& defaultValue) const
{
    return store.handle ? store.handle->value(key, defaultValue) : defaultValue;
}

QString Settings::readServerText(const QString& key) const
{
    return get(SettingsType::Server, key).toString();
}

QVariant Settings::get(SettingsType type, const QString& key, const QVariant& defaultValue) const
{
    QReadLocker locker(&lock_);
    if (type == SettingsType::Memory) {
        if (key == QLatin1String("Host"))
            return getHost(key, defaultValue);
        const auto it = memory_.constFind(key);
        return it == memory_.constEnd() ? QVariant(QString()) : it.value();
    }
    if (type == SettingsType::Agent && key == QLatin1String("Version"))
        return agentVersion(defaultValue);
    FileStore* store = fileStore(type);
    return store ? readFile(*store, key, defaultValue) : QVariant(QString());
}

QVariant Settings::agentVersion(const QVariant& defaultValue) const
{
    QString version = readFile(*agent_, QStringLiteral("Version"), defaultValue).toString();
    const QString builtIn = builtInVersion();
    const bool builtInValid = !isBlank(builtIn) && builtIn != QLatin1String("0.0.0") &&
                              builtIn != QLatin1String("UNDEFINED");
    if (builtInValid)
        version = builtIn;

    bool registered = false;
    if (!ignoreVersionMismatch()) {
        const QString nodeId = get(SettingsType::Agent, QStringLiteral("NodeId")).toString();
        if (!isBlank(nodeId)) {
            bool ok = false;
            const qlonglong id = nodeId.trimmed().toLongLong(&ok, 10);
            registered = ok && id != 0;
        }
    }
    if (!registered) {
        const auto it = memory_.constFind(QStringLiteral("AgentVersionFromServer"));
        QString fromServer = (it != memory_.constEnd() ? it.value() : defaultValue).toString();
        if (isBlank(fromServer))
            fromServer = builtInValid ? builtIn : readFile(*agent_, QStringLiteral("Version"), QVariant()).toString();
        if (!isBlank(fromServer))
            version = fromServer;
    }
    if (isBlank(version))
        version = QStringLiteral("0.0.0.1");
    return version;
}

QString Settings::getHost(const QString& key, const QVariant& defaultValue) const
{
    QReadLocker locker(&lock_);
    QString host = memory_.value(key).toString().trimmed();
    if (host.isEmpty())
        host = readFile(*server_, QStringLiteral("AgentHostOverride"), defaultValue).toString().trimmed();
    if (host.isEmpty())
        host = readFile(*server_, key, defaultValue).toString().trimmed();
    if (host.isEmpty())
        return QString();
    if (!host.startsWith(QLatin1String("http://")) && !host.startsWith(QLatin1String("https://"))) {
        QString scheme = memory_.value(QStringLiteral("DefaultHTTPProto")).toString().trimmed();
        if (scheme.isEmpty())
            scheme = QStringLiteral("https://");
        host = QStringLiteral("%1%2").arg(scheme, host);
    }
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    return host;
}

bool Settings::lockAvailable() const
{
    if (!lock_.tryLockForRead())
        return false;
    lock_.unlock();
    return true;
}

bool Settings::contains(SettingsType type, const QString& key) const
{
    const int number = static_cast<int>(type);
    if (number < 0 || number > 5) {
        VRLOG_ERROR("Setting type [{}] not handled!!! FIXME", number);
        return false;
    }
    QReadLocker locker(&lock_);
    if (type == SettingsType::Memory)
        return key == QLatin1String("Host") || memory_.contains(key);
    FileStore* store = fileStore(type);
    return store && store->handle && store->handle->contains(key);
}

// ---------------------------------------------------------------------------
// Writes

bool Settings::flush(FileStore& store) const
{
    store.handle->sync();
    if (store.handle->status() != QSettings::NoError)
        return false;
    restrictToOwner(store.handle->fileName());
    return true;
}

bool Settings::writeFile(FileStore& store, SettingsType type, const QString& key, const QVariant& value)
{
    if (!store.handle)
        return false;
    store.renewIfFailed();
    createPrivateFile(store.handle->fileName());
    const bool removal = type == SettingsType::Server && value.userType() == QMetaType::QString &&
                         isBlank(value.toString());
    if (removal)
        store.handle->remove(key);
    else
        store.handle->setValue(key, value);
    if (flush(store))
        return true;

    const QString file = store.handle->fileName();
    const QSettings::Status status = store.handle->status();
    if (status == QSettings::AccessError) {
        qWarning().noquote()
            << QStringLiteral("Access error on save settings to: %1. Please set right permissions for current user. "
                              "On Windows: Regedit -> <target path> -> Permissions -> <target user> -> Full access. "
                              "On Unix: chmod 774 <target path>")
                   .arg(file);
    } else if (status == QSettings::FormatError) {
        const QFileInfo info(file);
        qWarning().noquote()
            << QStringLiteral("Error on set settings for: %1, error type: %2, key: %3, val: %4, isWritable: %5, "
                              "permissions: %6")
                   .arg(file)
                   .arg(static_cast<int>(status))
                   .arg(key)
                   .arg(loggableValue(type, key, value).toString())
                   .arg(info.isWritable() ? 1 : 0)
                   .arg(permissionNames(QFile::permissions(file)).join(QStringLiteral(", ")));
    }
    return false;
}

bool Settings::set(SettingsType type, const QString& key, const QVariant& value)
{
    QWriteLocker locker(&lock_);
    if (type == SettingsType::Memory) {
        memory_.insert(key, value);
        return true;
    }
    FileStore* store = fileStore(type);
    return store ? writeFile(*store, type, key, value) : false;
}

bool Settings::remove(SettingsType type, const QString& key)
{
    QWriteLocker locker(&lock_);
    if (type == SettingsType::Memory) {
        memory_.remove(key);
        return true;
    }
    FileStore* store = fileStore(type);
    if (!store || !store->handle)
        return false;
    store->renewIfFailed();
    store->handle->remove(key);
    if (flush(*store))
        return true;
    qWarning().noquote() << QStringLiteral("Failed to remove %1 from %2, status %3")
                                .arg(key, store->handle->fileName())
                                .arg(static_cast<int>(store->handle->status()));
    return false;
}

bool Settings::sync()
{
    QWriteLocker locker(&lock_);
    bool ok = true;
    for (FileStore* store : {agent_.get(), server_.get(), actions_.get(), installation_.get()}) {
        if (!store->handle) {
            ok = false;
            continue;
        }
        store->renewIfFailed();
        if (!flush(*store))
            ok = false;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Installation secrets and the dump

void Settings::obscure(const QString& key)
{
    const QString text = get(SettingsType::Installation, key).toString();
    if (text.isEmpty()) {
        qWarning().noquote().nospace() << "Failed to obscure setting: " << key << " because it is empty.";
        return;
    }
    const QString masked = obscureGuids(text);
    if (masked != text)
        set(SettingsType::Installation, key, masked);
}

void Settings::obscureInstallationSecrets()
{
    for (const char* key : {"TokenID", "AuditTokenID", "OriginalMsi"})
        obscure(QString::fromLatin1(key));
}

void Settings::dumpStore(const char* prefix, const FileStore& store, SettingsType type) const
{
    if (!store.handle)
        return;
    const QSettings& s = *store.handle;
    const char* status = QMetaEnum::fromType<QSettings::Status>().valueToKey(s.status());
    qInfo() << prefix << "" << s.fileName() << (status ? status : "?") << (s.isWritable() ? "true" : "false");
    const bool haveNodeUid = type == SettingsType::Server && s.contains(QStringLiteral("NodeUid"));
    for (const QString& key : s.allKeys()) {
        QVariant value = s.value(key);
        if (type == SettingsType::Server &&
            (key == QLatin1String("TokenID") || (key == QLatin1String("ClientUID") && !haveNodeUid)))
            value = QVariant(obscureGuids(value.toString()));
        qInfo() << prefix << "" << key << loggableValue(type, key, value);
    }
}

void Settings::dumpAll(const char* prefix) const
{
    if (!prefix)
        prefix = "";
    QReadLocker locker(&lock_);
    qInfo() << prefix << " === Start of all settings ===";
    qInfo() << prefix << " === Server settings ===";
    dumpStore(prefix, *server_, SettingsType::Server);
    qInfo() << prefix << " === Agent settings ===";
    dumpStore(prefix, *agent_, SettingsType::Agent);
    qInfo() << prefix << " === VemraWPM settings ===";
    dumpStore(prefix, *perUser_, SettingsType::VemraWPM);
    qInfo() << prefix << " === End of all settings ===";
}

// ---------------------------------------------------------------------------
// Secure values

bool Settings::writeAndVerify(SettingsType type, const std::string& key, const std::string& value)
{
    const QString k = QString::fromStdString(key);
    const QString v = QString::fromStdString(value);
    if (!set(type, k, v))
        return false;
    if (type == SettingsType::Memory)
        return get(type, k).toString() == v;

    // Qt serves reads from a per-file cache shared by every QSettings on the
    // same path, so a fresh handle would see the value even if it never
    // reached the disk. Read a private copy of the file instead.
    QString path;
    QSettings::Format format = QSettings::IniFormat;
    {
        QReadLocker locker(&lock_);
        FileStore* store = fileStore(type);
        if (!store || !store->handle)
            return false;
        path = store->handle->fileName();
        format = store->handle->format();
    }
    std::string text;
    if (Corvanta::Common::readOwnFile(QFile::encodeName(path).toStdString(), kSettingsFileBytes, text) !=
        Corvanta::Common::FileRead::Read)
        return false;
    const QByteArray bytes = QByteArray::fromStdString(text);

    QTemporaryFile copy(QFileInfo(path).absolutePath() + QStringLiteral("/.verify-XXXXXX"));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return false;
    QString readBack;
    {
        QSettings check(copy.fileName(), format);
        if (check.status() != QSettings::NoError)
            return false;
        readBack = check.value(k).toString();
    }
    return readBack == v;
}

bool Settings::setAndVerify(SettingsType type, const std::string& key, const std::string& value)
{
    return instance()->writeAndVerify(type, key, value);
}

namespace {

struct SecureCallbacks {
    VemraSecurity::Reader reader;
    VemraSecurity::Writer writer;
    VemraSecurity::Remover remover;
};

SecureCallbacks callbacksFor(Settings* settings, SettingsType type)
{
    SecureCallbacks c;
    c.reader = [settings, type](const std::string& key, std::string& value) {
        value = settings->get(type, QString::fromStdString(key)).toString().toStdString();
        return !value.empty();
    };
    c.writer = [settings, type](const std::string& key, const std::string& value) {
        return settings->writeAndVerify(type, key, value);
    };
    c.remover = [settings, type](const std::string& key) { settings->remove(type, QString::fromStdString(key)); };
    return c;
}

} // namespace

bool Settings::getSecure(const QString& divisionUid, SettingsType type, const QString& key, bool required,
                         QString& out)
{
    const SecureCallbacks c = callbacksFor(this, type);
    const std::string division = divisionUid.toStdString();
    std::string value;
    bool ok = false;
    if (required) {
        const std::string nodeUid = readServerText(QStringLiteral("NodeUid")).toStdString();
        ok = VemraSecurity::Read(division, nodeUid, key.toStdString(), value, c.reader, c.writer, c.remover);
        // The key parts stay out of the report: the node id is a pass phrase.
        if (!ok && !nodeUid.empty() && !division.empty())
            VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SECURE_READ_SETTINGS_FAILURE",
                                fmt::format("Failed to read for key {} : {}/{}", key, "***", "***"));
    } else {
        ok = VemraSecurity::readForApp(division, key.toStdString(), value, c.reader, c.writer, c.remover);
    }
    out = QString::fromStdString(value);
    return ok;
}

bool Settings::readSecure(SettingsType type, const QString& key, bool required, QString& out)
{
    return getSecure(readServerText(QStringLiteral("DivisionUID")), type, key, required, out);
}

QString Settings::getSecureString(SettingsType type, const QString& key, bool required)
{
    QString out;
    readSecure(type, key, required, out);
    return out;
}

bool Settings::hasSecure(SettingsType type, const QString& key, bool required)
{
    QString out;
    return readSecure(type, key, required, out) && !out.isEmpty();
}

bool Settings::setSecure(SettingsType type, const QString& key, const QString& value, bool required)
{
    const SecureCallbacks c = callbacksFor(this, type);
    const std::string division = readServerText(QStringLiteral("DivisionUID")).toStdString();
    bool ok = false;
    if (required) {
        const std::string nodeUid = readServerText(QStringLiteral("NodeUid")).toStdString();
        const auto features = Corvanta::Common::PlatformFeatures::current();
        const bool unavailable = features && features->secureStorageUnavailable;
        VRLOG_INFO("settings secure storage is available : {}", !unavailable);
        ok = VemraSecurity::Write(division, nodeUid, key.toStdString(), value.toStdString(), c.writer, unavailable);
        if (!ok)
            VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SECURE_WRITE_SETTINGS_FAILURE",
                                fmt::format("Failed to write for key {}", key));
    } else {
        VRLOG_INFO("settings secure storage is not required");
        ok = VemraSecurity::writeForApp(division, key.toStdString(), value.toStdString(), false, c.writer);
    }
    // A plain copy left from before would keep the secret in the clear.
    if (ok && contains(type, key))
        remove(type, key);
    return ok;
}

void Settings::removeSecure(SettingsType type, const QString& key, bool required)
{
    const SecureCallbacks c = callbacksFor(this, type);
    const std::string division = readServerText(QStringLiteral("DivisionUID")).toStdString();
    if (required)
        VemraSecurity::Remove(division, readServerText(QStringLiteral("NodeUid")).toStdString(), key.toStdString(),
                              c.remover);
    else
        VemraSecurity::removeForApp(division, key.toStdString(), c.remover);
}
