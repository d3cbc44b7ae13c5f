#include "log_masking.h"

#include <QRegularExpression>
#include <QtDebug>

extern char** environ;

namespace AgentLogMasking {
namespace {

const QString kPasswordSwitch = QStringLiteral("/PASSWORD:");
const QString kPasswordOption = QStringLiteral("-password");

bool isPasswordSwitch(const QString& argument)
{
    return argument.startsWith(kPasswordSwitch, Qt::CaseInsensitive);
}

} // namespace

QString maskedArgument(const QStringList& arguments, int index)
{
    if (index < 0 || index >= arguments.size())
        return QString();
    const QString& argument = arguments.at(index);
    if (isPasswordSwitch(argument))
        return argument.left(kPasswordSwitch.size()) + QLatin1String(kMask);
    if (index > 0 && arguments.at(index - 1).compare(kPasswordOption, Qt::CaseInsensitive) == 0)
        return QLatin1String(kMask);
    return argument;
}

QStringList maskArguments(const QStringList& arguments)
{
    QStringList out;
    out.reserve(arguments.size());
    for (int i = 0; i < arguments.size(); ++i)
        out << maskedArgument(arguments, i);
    return out;
}

QString maskEnvironmentEntry(const QString& entry)
{
    const int eq = entry.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return entry;
    const QString name = entry.left(eq);
    const QString value = entry.mid(eq + 1);

    static const QRegularExpression secretName(QStringLiteral("PASS|SECRET|TOKEN|KEY|CREDENTIAL|AUTH"),
                                               QRegularExpression::CaseInsensitiveOption);
    if (secretName.match(name).hasMatch())
        return name + QLatin1Char('=') + QLatin1String(kMask);

    // Proxy variables and the like: scheme://user:password@host
    static const QRegularExpression userInfo(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://[^:/@]*:)[^@/]*@"));
    QString masked = value;
    masked.replace(userInfo, QStringLiteral("\\1") + QLatin1String(kMask) + QStringLiteral("@"));
    return name + QLatin1Char('=') + masked;
}

void logEnvironment()
{
    qDebug() << "=== Start of System environment ===";
    for (char** entry = environ; entry && *entry; ++entry)
        qDebug() << (QStringLiteral("   ") + maskEnvironmentEntry(QString::fromLocal8Bit(*entry)));
    qDebug() << "=== End of System environment ===";
}

} // namespace AgentLogMasking
