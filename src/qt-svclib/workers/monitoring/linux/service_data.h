#pragma once
// Services ("linuxDaemon"): systemd's unit list completed by its disabled
// unit files, or the SysV `service --status-all` list. Collector in
// service_data.cpp.

#include <QJsonArray>
#include <QString>

namespace Corvanta::Collectors {

// Names of the disabled service units of `systemctl list-unit-files
// --type=service --state=disabled`; "@" templates are no units of their own.
QJsonArray parseDisabledServices(const QString& text);

// Rows of `systemctl list-units --type=service --all`, then one "Stopped",
// "Disabled" row per disabled unit the list does not show.
QJsonArray systemdServiceRows(const QString& listUnits, const QJsonArray& disabled);

// Rows of `service --status-all`: Debian's "[ + ] name" / "[ - ] name" and
// the "name is running" / "name is stopped" lines of other systems.
QJsonArray sysvServiceRows(const QString& statusAll);

// The times of the unit-file folders (and their .wants, .requires and
// drop-in folders): the list of disabled units can only have changed when
// this text did.
QString unitFoldersStamp();

} // namespace Corvanta::Collectors
