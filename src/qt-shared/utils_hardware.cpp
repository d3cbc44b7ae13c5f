// Hardware and platform facts: chassis kind, Raspberry Pi, architecture name,
// build switches, locale and user, and the installation's small settings files.

#include "qt-shared/utils.h"

#include "agent-common/settings/settings.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils_instance.h"

#include <QDebug>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QTextCodec>

namespace {

constexpr qint64 kDefaultLargeFileUploadThresh = 314572800; // 300 MiB

struct ChassisType {
    int number;
    const char* name; // as dmidecode prints it
    const char* kind;
};

// SMBIOS system-enclosure types.
const ChassisType kChassisTypes[] = {
    {1, "Other", "UNKNOWN"},
    {2, "Unknown", "UNKNOWN"},
    {3, "Desktop", "DESKTOP"},
    {4, "Low Profile Desktop", "DESKTOP"},
    {5, "Pizza Box", "DESKTOP"},
    {6, "Mini Tower", "DESKTOP"},
    {7, "Tower", "DESKTOP"},
    {8, "Portable", "LAPTOP"},
    {9, "Laptop", "LAPTOP"},
    {10, "Notebook", "LAPTOP"},
    {11, "Hand Held", "LAPTOP"},
    {12, "Docking Station", "LAPTOP"},
    {13, "All In One", "DESKTOP"},
    {14, "Sub Notebook", "LAPTOP"},
    {15, "Space-saving", "DESKTOP"},
    {16, "Lunch Box", "UNKNOWN"},
    {17, "Main Server Chassis", "DESKTOP"},
    {18, "Expansion Chassis", "DESKTOP"},
    {19, "Sub Chassis", "DESKTOP"},
    {20, "Bus Expansion Chassis", "DESKTOP"},
    {21, "Peripheral Chassis", "DESKTOP"},
    {22, "RAID Chassis", "DESKTOP"},
    {23, "Rack Mount Chassis", "DESKTOP"},
    {24, "Sealed-case PC", "DESKTOP"},
    {25, "Multi-system", "UNKNOWN"},
    {26, "CompactPCI", "UNKNOWN"},
    {27, "AdvancedTCA", "UNKNOWN"},
    {28, "Blade", "UNKNOWN"},
    {29, "Blade Enclosing", "UNKNOWN"},
    {30, "Tablet", "LAPTOP"},
    {31, "Convertible", "LAPTOP"},
    {32, "Detachable", "LAPTOP"},
    {33, "IoT Gateway", "UNKNOWN"},
    {34, "Embedded PC", "UNKNOWN"},
    {35, "Mini PC", "DESKTOP"},
    {36, "Stick PC", "DESKTOP"},
};

QString configFile(const char* name)
{
    return QString::fromStdString(
        Corvanta::Common::rootedPath(std::string("/opt/CorvantaAgent/programfiles/config/") + name));
}

QString installedConf() { return configFile("installed.conf"); }
QString userAdjustableConf() { return configFile("user_adjustbale.conf"); }

} // namespace

QString Utils::chassisTypeName(int smbiosType)
{
    for (const auto& type : kChassisTypes) {
        if (type.number == smbiosType)
            return QString::fromLatin1(type.kind);
    }
    return QStringLiteral("UNKNOWN");
}

QString Utils::getChassisType()
{
    const QString which =
        QString::fromUtf8(UtilsInstance::instance().runCommand(QStringLiteral("which"), {QStringLiteral("dmidecode")}))
            .toLower();
    if (!which.isEmpty() && !which.contains(QLatin1String("no dmidecode")))
        return chassisTypeFromDmidecode();
    return chassisTypeFromSysfs();
}

QString Utils::chassisTypeFromDmidecode()
{
    const QString name = QString::fromUtf8(UtilsInstance::instance().runCommand(
                                               QStringLiteral("dmidecode"),
                                               {QStringLiteral("--string"), QStringLiteral("chassis-type")}))
                             .trimmed();
    for (const auto& type : kChassisTypes) {
        if (name == QLatin1String(type.name))
            return chassisTypeName(type.number);
    }
    VRLOG_ERROR("Unknown chassis_type {} received from dmidecode", name);
    return QStringLiteral("UNKNOWN");
}

QString Utils::chassisTypeFromSysfs()
{
    const std::string text = Corvanta::Common::HostFiles::read("/sys/class/dmi/id/chassis_type", 4096).value_or("");
    bool ok = false;
    const int number = QString::fromUtf8(text.c_str()).trimmed().toInt(&ok);
    if (!ok || number == 0) {
        VRLOG_ERROR("Failed to get chassis_type from /sys/class/dmi/id/chassis_type");
        return QStringLiteral("UNKNOWN");
    }
    return chassisTypeName(number);
}

bool Utils::isRaspberryPi()
{
    const std::string model = Corvanta::Common::HostFiles::read("/proc/device-tree/model", 4096).value_or("");
    return QString::fromUtf8(model.c_str()).toLower().contains(QLatin1String("raspberry"));
}

QString Utils::architectureNameFor(const QString& cpuArchitecture)
{
    if (cpuArchitecture == QLatin1String("arm64") || cpuArchitecture.startsWith(QLatin1String("aarch64")) ||
        isNativeArm64())
        return QStringLiteral("arm64");
    // 32-bit ARM needs its own packages; an arm64 download would not run there.
    if (cpuArchitecture.contains(QLatin1String("arm")))
        return QStringLiteral("armhf");
    if (cpuArchitecture == QLatin1String("x86_64"))
        return QStringLiteral("amd64");
    return QStringLiteral("undefined");
}

QString Utils::getArchitectureName()
{
    return architectureNameFor(QSysInfo::currentCpuArchitecture());
}

bool Utils::isNativeArm64() { return false; }
bool Utils::isWindowsHost() { return false; }
bool Utils::isDebugBuild() { return false; }

bool Utils::ignoreVersionMismatch()
{
    if (qEnvironmentVariableIntValue("IGNORE_VERSION_MISMATCH") == 1) {
        qWarning() << "Enviornment variable to ignore version mismatch is set!";
        return true;
    }
    return isDebugBuild();
}

QByteArray Utils::getSystemLanguage()
{
    const QString name = QLocale::system().name();
    return name.section(QLatin1Char('_'), 0, 0).toLower().trimmed().toUtf8();
}

QString Utils::getCurrentUserName()
{
    QString user = QString::fromLocal8Bit(qgetenv("USER"));
    if (user.isEmpty())
        user = QString::fromLocal8Bit(qgetenv("USERNAME"));
    return user;
}

QString Utils::getNodeId()
{
    return Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId"), QString()).toString();
}

Utils::RegistryOperationResult Utils::readRegistryValue(const QString& filePath, const QString& key)
{
    RegistryOperationResult result;
    QSettings settings(filePath, QSettings::NativeFormat);
    if (settings.contains(key)) {
        result.resultCode = 0;
        result.resultValue = settings.value(key);
    } else {
        result.resultCode = 2;
        result.resultText = QStringLiteral("Variable %1 doesn't exist by path: %2").arg(key, filePath);
    }
    return result;
}

void Utils::writeRegistryValue(const QString& filePath, const QString& key, const QVariant& value)
{
    QSettings settings(filePath, QSettings::NativeFormat);
    settings.setValue(key, value);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        VRLOG_ERROR("Cannot write {} to {}", key, filePath);
}

qint64 Utils::getLargeFileUploadThresh()
{
    const QString key = QStringLiteral("largeFileUploadThresh");
    RegistryOperationResult r = readRegistryValue(userAdjustableConf(), key);
    if (r.resultCode == 0)
        return r.resultValue.toLongLong();
    writeRegistryValue(userAdjustableConf(), key, kDefaultLargeFileUploadThresh);
    r = readRegistryValue(userAdjustableConf(), key);
    if (r.resultCode == 0)
        return r.resultValue.toLongLong();
    qWarning() << "ERROR: getLargeFileUploadThresh could not set / read value, using the default of : "
               << kDefaultLargeFileUploadThresh;
    return kDefaultLargeFileUploadThresh;
}

bool Utils::isInstalledByAgent(const QString& productName)
{
    const RegistryOperationResult r = readRegistryValue(installedConf(), productName);
    if (r.resultCode != 0) {
        qWarning().noquote() << "Install Flag is not set so " + productName + " is not installed by Vemra";
        return false;
    }
    bool ok = false;
    if (r.resultValue.toString().trimmed().toInt(&ok) == 1 && ok) {
        qWarning().noquote() << productName + " is installed by Vemra";
        return true;
    }
    qWarning().noquote() << "Install Flag is not set to 1 so " + productName + " is not installed by Vemra";
    return false;
}

void Utils::setInstalledByAgent(const QString& productName, bool installed)
{
    writeRegistryValue(installedConf(), productName, installed ? 1 : 0);
}

QTextCodec* Utils::getOemCodePageCodec()
{
    QSettings registry(QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage"),
                       QSettings::NativeFormat);
    const QString codePage = registry.value(QStringLiteral("OEMCP")).toString();
    if (!codePage.isEmpty()) {
        const QRegularExpression pattern(QStringLiteral("^.*%1.*$").arg(QRegularExpression::escape(codePage)));
        for (const QByteArray& name : QTextCodec::availableCodecs()) {
            if (pattern.match(QString::fromLatin1(name)).hasMatch())
                return QTextCodec::codecForName(name);
        }
    }
    return QTextCodec::codecForLocale();
}

QString Utils::getRealProcessorArchitecture()
{
    const RegistryOperationResult r = readRegistryValue(
        QStringLiteral("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\\Environment"),
        QStringLiteral("PROCESSOR_ARCHITECTURE"));
    if (r.resultCode != 0) {
        VRLOG_ERROR("Error getting RealProcessorArchitecture from registry");
        return {};
    }
    const QString value = r.resultValue.toString();
    VRLOG_DEBUG("RealProcessorArchitecture:  {}", value);
    return value;
}
