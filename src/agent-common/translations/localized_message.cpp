#include "agent-common/translations/localized_message.h"

#include <QJsonObject>
#include <QString>

void writeLocalizedMessage(const LocalizedMessage& message, QJsonObject& target)
{
    QJsonObject params;
    for (const auto& [name, value] : message.params)
        params.insert(QString::fromStdString(name), QString::fromStdString(value));
    QJsonObject body;
    body.insert(QStringLiteral("code"), QString::fromStdString(message.key));
    body.insert(QStringLiteral("params"), params);
    target.insert(QStringLiteral("message"), body);
}
