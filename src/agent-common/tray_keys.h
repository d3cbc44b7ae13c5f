#pragma once
// Message types and contact-data fields the agent and the tray application
// exchange over the tray socket (the "type" of a JSON message).

#include <QString>
#include <QStringList>

namespace Corvanta::Common {

inline const QString TrayKeySetCache = QStringLiteral("set_cache"); // agent -> tray: stored contact data
inline const QString TrayKeyFirstName = QStringLiteral("first_name");
inline const QString TrayKeyLastName = QStringLiteral("last_name");
inline const QString TrayKeyEmail = QStringLiteral("email");
inline const QString TrayKeyPhone = QStringLiteral("phone");
inline const QString TrayKeyRemember = QStringLiteral("remember");
inline const QString TrayKeyRememberDt = QStringLiteral("remember_dt");
inline const QString TrayKeyForgetDt = QStringLiteral("forget_dt");
// The misspelling is part of the protocol both sides speak.
inline const QString TrayKeyGetDisableRememberFlag = QStringLiteral("vrbar_get_disable_rememeber_flag"); // tray -> agent
inline const QString TrayKeyDisableRememberFlag = QStringLiteral("vrbar_disable_rememeber_flag");        // agent -> tray
inline const QString TrayKeyDeleteUserData = QStringLiteral("vrbar_delete_user_data");                 // tray -> agent
inline const QString TrayKeyRememberForgetDt = QStringLiteral("vrbar_remember_forget_dt");             // tray -> agent
inline const QString TrayKeyDeleteForgetDt = QStringLiteral("vrbar_delete_forget_dt");                 // tray -> agent

// The environment variables a help request carries from the tray's process
// (nothing else: the full environment holds tokens and credentials), and the
// facts of the host the tray adds under keys of their own.
inline const QStringList& trayHelpEnvironmentVariables()
{
    static const QStringList names{
        QStringLiteral("USER"),    QStringLiteral("USERNAME"),        QStringLiteral("LOGNAME"),
        QStringLiteral("HOME"),    QStringLiteral("LANG"),            QStringLiteral("SHELL"),
        QStringLiteral("DISPLAY"), QStringLiteral("DESKTOP_SESSION"), QStringLiteral("XDG_CURRENT_DESKTOP"),
        QStringLiteral("XDG_SESSION_TYPE")};
    return names;
}
inline const QStringList& trayHelpHostFactKeys()
{
    static const QStringList names{QStringLiteral("COMPUTERNAME"),         QStringLiteral("OS"),
                                   QStringLiteral("NUMBER_OF_PROCESSORS"), QStringLiteral("PROCESSOR_ARCHITECTURE"),
                                   QStringLiteral("USERDOMAIN"),           QStringLiteral("USERNAME")};
    return names;
}

} // namespace Corvanta::Common
