// Operating-system detection: the distribution family from /etc/os-release,
// the package tools on the search path, the systemd unit folder.

#include "qt-shared/utils.h"

#include "base/host_files.h"
#include "base/root_paths.h"

#include <QDebug>

namespace {

bool containsNoCase(const std::string& text, const char* needle)
{
    return QString::fromStdString(text).contains(QLatin1String(needle), Qt::CaseInsensitive);
}

std::string familyOf(const std::string& id, const std::string& idLike)
{
    struct Rule {
        const std::string* text;
        const char* needle;
        const char* family;
    };
    // The first hit decides: Debian words win over Red Hat words, ID over ID_LIKE.
    const Rule rules[] = {
        {&id, "debian", "deb"},    {&id, "ubuntu", "deb"},     {&idLike, "debian", "deb"},
        {&idLike, "ubuntu", "deb"}, {&id, "rhel", "rh"},       {&id, "centos", "rh"},
        {&id, "fedora", "rh"},     {&id, "oracle", "rh"},      {&id, "suse", "rh"},
        {&idLike, "suse", "rh"},   {&idLike, "rhel", "rh"},    {&idLike, "centos", "rh"},
        {&idLike, "fedora", "rh"},
    };
    for (const auto& rule : rules) {
        if (containsNoCase(*rule.text, rule.needle))
            return rule.family;
    }
    return {};
}

// Present when `which` printed something that is not its "no <tool>" complaint.
bool toolOnPath(const char* tool)
{
    const QByteArray out = Utils::runCommand(QStringLiteral("which"), {QString::fromLatin1(tool)}, 60000);
    return !out.isEmpty() && !out.contains(QByteArray("no ") + tool);
}

} // namespace

OsInfo Utils::getOsInfo()
{
    OsInfo info;
    std::string idLike;
    const QByteArray text =
        QByteArray::fromStdString(Corvanta::Common::HostFiles::read("/etc/os-release").value_or(std::string()));
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw.constData()).trimmed(); // up to a NUL byte
        if (line.isEmpty())
            continue;
        const QStringList parts = line.split(QLatin1Char('='));
        if (parts.size() < 2)
            continue;
        // Values keep their quotes; a second "=" cuts the value.
        if (parts[0] == QLatin1String("ID"))
            info.id = parts[1].toStdString();
        else if (parts[0] == QLatin1String("ID_LIKE"))
            idLike = parts[1].toStdString();
    }
    info.family = familyOf(info.id, idLike);
    return info;
}

bool Utils::isDebBasedSystem()
{
    return getOsInfo().family == "deb";
}

int Utils::detectPackageManager()
{
    const bool dpkg = toolOnPath("dpkg-query");
    const bool rpm = toolOnPath("rpm");
    if (rpm && dpkg) {
        qInfo() << "Uninstaller found both pms";
        return 3;
    }
    if (rpm) {
        qInfo() << "Uninstaller found rpm pm";
        return 1;
    }
    if (dpkg) {
        qInfo() << "Uninstaller found deb pm";
        return 2;
    }
    return 0;
}

QString Utils::getSystemdUnitDir()
{
    const std::string id = getOsInfo().id;
    if (id.find("suse") != std::string::npos || id.find("sles") != std::string::npos) {
        qInfo() << "SUSE detected, using /usr/lib/systemd/system";
        return QString::fromStdString(Corvanta::Common::rootedPath("/usr/lib/systemd/system"));
    }
    return QString::fromStdString(Corvanta::Common::rootedPath("/lib/systemd/system"));
}
