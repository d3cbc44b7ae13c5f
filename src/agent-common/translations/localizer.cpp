#include "agent-common/translations/localizer.h"

#include <QJsonObject>
#include <QString>

namespace Corvanta::Common {

void writeLocalizedMessage(const std::string& code, const LocalizerParams& params, QJsonObject& target)
{
    QJsonObject paramsObject;
    for (const auto& [name, value] : params)
        paramsObject.insert(QString::fromStdString(name), QString::fromStdString(value));
    QJsonObject message;
    message.insert(QStringLiteral("code"), QString::fromStdString(code));
    message.insert(QStringLiteral("params"), paramsObject);
    target.insert(QStringLiteral("message"), message);
}

Localizer::Localizer()
{
    code.reserve(50);
    params.reserve(3);
}

Localizer::Localizer(std::string code_) : Localizer()
{
    code = std::move(code_);
}

void Localizer::addParam(std::string name, std::string value)
{
    params.emplace_back(std::move(name), std::move(value));
}

void Localizer::toJson(QJsonObject& target) const
{
    writeLocalizedMessage(code, params, target);
}

} // namespace Corvanta::Common
