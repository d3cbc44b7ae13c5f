#include "customfieldsadaptor/cf_records.h"

#include "base/clock.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtDebug>

#include <array>
#include <cmath>
#include <limits>

namespace CFAdaptor {

namespace {

const std::array<const char*, 24> kTypeWords = {
    "CHECKBOX",   "NUMERIC",          "DECIMAL",     "TEXT",
    "TEXT_ENCRYPTED", "EMAIL",        "URL",         "IP_ADDRESS",
    "PHONE",      "TEXT_MULTILINE",   "MULTI_SELECT", "NODE_MULTI_SELECT",
    "CLIENT_MULTI_SELECT", "CLIENT_LOCATION_MULTI_SELECT", "DROPDOWN", "NODE_DROPDOWN",
    "CLIENT_DROPDOWN", "CLIENT_LOCATION_DROPDOWN", "DATE", "DATE_TIME",
    "TIME",       "ATTACHMENT",       "WYSIWYG",     "IDENTIFIER",
};

QString compact(const QJsonObject& obj)
{
    return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
}

QString compact(const QJsonArray& arr)
{
    return QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact));
}

// A stored empty string goes out as null.
QJsonValue outgoingValue(const QJsonValue& raw)
{
    if (raw.isString() && raw.toString().isEmpty())
        return QJsonValue(QJsonValue::Null);
    return raw;
}

bool isForeignSelection(CFAttribute::Type type)
{
    switch (type) {
    case CFAttribute::Type::NODE_MULTI_SELECT:
    case CFAttribute::Type::CLIENT_MULTI_SELECT:
    case CFAttribute::Type::CLIENT_LOCATION_MULTI_SELECT:
    case CFAttribute::Type::NODE_DROPDOWN:
    case CFAttribute::Type::CLIENT_DROPDOWN:
    case CFAttribute::Type::CLIENT_LOCATION_DROPDOWN:
        return true;
    default:
        return false;
    }
}

QString foreignSelectionText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject())
        return compact(value.toObject());
    if (value.isArray())
        return compact(value.toArray());
    return QStringLiteral("undefined");
}

qint64 idNumber(const QString& text)
{
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok ? n : 0;
}

bool sameTextIgnoringCase(const QString& a, const QString& b)
{
    return a.toLower() == b.toLower();
}

} // namespace

qint64 jsonWholeNumber(const QJsonValue& value)
{
    const double d = value.toDouble(0);
    bool ok = false;
    const qint64 n = QString::number(d, 'f', 0).toLongLong(&ok);
    return ok ? n : 0;
}

CFAttribute::CFAttribute()
    : updateTime(Corvanta::Common::Clock::instance().nowMs() / 1000)
    , valueId(QJsonValue::Null)
    , rawValue(QJsonValue::Null)
    , attributeId(QJsonValue::Null)
{
}

CFAttribute CFAttribute::fromJson(const QJsonObject& obj)
{
    CFAttribute a;
    a.rawValue = obj.value(QLatin1String("value"));
    a.valueId = obj.value(QLatin1String("valueId"));
    const QJsonArray options = obj.value(QLatin1String("valueOptions")).toArray();
    for (const QJsonValue& option : options) {
        const QJsonObject o = option.toObject();
        a.valueOptions.insert(o.value(QLatin1String("uid")).toString(), o.value(QLatin1String("name")).toString());
    }
    a.entityType = obj.value(QLatin1String("entityType")).toString();
    a.attributeId = obj.value(QLatin1String("attributeId"));
    a.attributeName = obj.value(QLatin1String("attributeName")).toString().toLower();
    a.attributeType = obj.value(QLatin1String("attributeType")).toString().toUpper();
    a.attributeScope = obj.value(QLatin1String("attributeScope")).toString();
    a.updateTime = jsonWholeNumber(obj.value(QLatin1String("updateTime")));
    a.scriptPermission = obj.value(QLatin1String("scriptPermission")).toString();
    a.advancedSettings = obj.value(QLatin1String("advancedSettings")).toObject();
    if (obj.contains(QLatin1String("attributeDefinitionScope"))) {
        const QJsonArray scopes = obj.value(QLatin1String("attributeDefinitionScope")).toArray();
        for (const QJsonValue& scope : scopes)
            a.attributeDefinitionScope.append(scope.toString());
    }
    return a;
}

QJsonObject CFAttribute::toJson() const
{
    QJsonObject obj;
    // Inserting an absent (Undefined) value leaves the key out.
    obj.insert(QLatin1String("value"), outgoingValue(rawValue));
    obj.insert(QLatin1String("valueId"), valueId);
    QJsonArray options;
    for (auto it = valueOptions.cbegin(); it != valueOptions.cend(); ++it)
        options.append(QJsonObject{{QLatin1String("uid"), it.key()}, {QLatin1String("name"), it.value()}});
    obj.insert(QLatin1String("valueOptions"), options);
    obj.insert(QLatin1String("entityType"), entityType);
    obj.insert(QLatin1String("attributeId"), attributeId);
    obj.insert(QLatin1String("attributeName"), attributeName);
    obj.insert(QLatin1String("attributeType"), attributeType);
    obj.insert(QLatin1String("attributeScope"), attributeScope);
    obj.insert(QLatin1String("updateTime"), static_cast<double>(updateTime));
    obj.insert(QLatin1String("scriptPermission"), scriptPermission);
    obj.insert(QLatin1String("advancedSettings"), advancedSettings);
    if (!attributeDefinitionScope.isEmpty())
        obj.insert(QLatin1String("attributeDefinitionScope"), QJsonArray::fromStringList(attributeDefinitionScope));
    return obj;
}

QJsonObject CFAttribute::toJsonShortFormat() const
{
    QJsonObject obj;
    obj.insert(QLatin1String("value"), outgoingValue(rawValue));
    obj.insert(QLatin1String("valueId"), valueId);
    obj.insert(QLatin1String("entityType"), entityType);
    obj.insert(QLatin1String("attributeId"), attributeId);
    return obj;
}

CFAttribute::Type CFAttribute::type() const
{
    for (std::size_t i = 0; i < kTypeWords.size(); ++i) {
        if (attributeType == QLatin1String(kTypeWords[i]))
            return static_cast<Type>(i);
    }
    return Type::UNKNOWN;
}

QString CFAttribute::typeString() const
{
    return attributeType.toLower();
}

bool CFAttribute::isSecureType() const
{
    return type() == Type::TEXT_ENCRYPTED;
}

qint64 CFAttribute::getAttrId() const
{
    return jsonWholeNumber(attributeId);
}

QString CFAttribute::valueToString() const
{
    return convertJsonValueToString(rawValue, type());
}

QString CFAttribute::convertJsonValueToString(const QJsonValue& value, Type type)
{
    if (value.isNull() || type == Type::UNKNOWN)
        return QString();
    if (isForeignSelection(type))
        return foreignSelectionText(value);
    switch (type) {
    case Type::CHECKBOX:
        return value == QJsonValue(true) ? QStringLiteral("1") : QStringLiteral("0");
    case Type::NUMERIC:
        return QString::number(jsonWholeNumber(value));
    case Type::DECIMAL: {
        QString text = QString::number(value.toDouble(0), 'f', 6);
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        return text;
    }
    case Type::DATE:
    case Type::DATE_TIME:
        return QString::number(jsonWholeNumber(value) / 1000);
    case Type::TIME:
        return QString::number(
            QDateTime::fromMSecsSinceEpoch(jsonWholeNumber(value), Qt::UTC).time().msecsSinceStartOfDay() / 1000);
    case Type::ATTACHMENT:
        return value.isObject() ? compact(value.toObject()) : compact(value.toArray());
    case Type::WYSIWYG:
        return compact(value.toObject());
    default:
        return value.toString();
    }
}

QVariant CFAttribute::value() const
{
    const Type t = type();
    if (rawValue.isNull() || t == Type::UNKNOWN)
        return QVariant(QVariant::Int);
    if (isForeignSelection(t))
        return foreignSelectionText(rawValue);
    switch (t) {
    case Type::CHECKBOX:
        return rawValue.toBool();
    case Type::NUMERIC:
        return jsonWholeNumber(rawValue);
    case Type::DECIMAL:
        return rawValue.toDouble();
    case Type::DATE:
    case Type::DATE_TIME:
        return QDateTime::fromMSecsSinceEpoch(jsonWholeNumber(rawValue), Qt::UTC);
    case Type::TIME:
        return QDateTime::fromMSecsSinceEpoch(jsonWholeNumber(rawValue), Qt::UTC).time();
    case Type::ATTACHMENT:
    case Type::WYSIWYG:
        if (rawValue.isObject())
            return rawValue.toObject();
        return rawValue.toArray();
    default:
        return rawValue.toString();
    }
}

QString CFAttribute::valueToRawString() const
{
    switch (rawValue.type()) {
    case QJsonValue::Null:
        return QStringLiteral("QJsonValue::Null");
    case QJsonValue::Bool:
        return rawValue.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Double: {
        const double d = rawValue.toDouble();
        // Truncated toward zero; out-of-range numbers saturate instead of
        // converting with undefined behaviour.
        qint64 asLong = 0;
        const double t = std::trunc(d);
        if (t >= 9223372036854775807.0)
            asLong = std::numeric_limits<qint64>::max();
        else if (t <= -9223372036854775808.0)
            asLong = std::numeric_limits<qint64>::min();
        else
            asLong = static_cast<qint64>(t);
        return QStringLiteral("as double: %1 / as long: %2").arg(QString::number(d, 'g', 6)).arg(asLong);
    }
    case QJsonValue::Array:
        return QStringLiteral("QJsonValue::Array: %1").arg(compact(rawValue.toArray()));
    case QJsonValue::Object:
        return QStringLiteral("QJsonValue::Object: %1").arg(compact(rawValue.toObject()));
    case QJsonValue::Undefined:
        return QStringLiteral("QJsonValue::Undefined");
    case QJsonValue::String:
        return rawValue.toString();
    }
    return QString();
}

bool CFAttribute::hasNodeDefinitionScope() const
{
    return attributeDefinitionScope.contains(QStringLiteral("NODE"));
}

CDTemplate CDTemplate::fromJson(const QJsonObject& obj)
{
    CDTemplate t;
    t.id = obj.value(QLatin1String("id")).toString();
    t.name = obj.value(QLatin1String("name")).toString();
    return t;
}

QJsonObject CDTemplate::toJson() const
{
    return QJsonObject{{QLatin1String("id"), id}, {QLatin1String("name"), name}};
}

CDInstance CDInstance::fromJson(const QJsonObject& obj)
{
    CDInstance i;
    i.id = obj.value(QLatin1String("id")).toString();
    i.name = obj.value(QLatin1String("name")).toString();
    i.cdTemplate = CDTemplate::fromJson(obj.value(QLatin1String("template")).toObject());
    i.created = obj.value(QLatin1String("created")).toBool(false);
    return i;
}

QJsonObject CDInstance::toJson() const
{
    return QJsonObject{{QLatin1String("id"), id},
                       {QLatin1String("name"), name},
                       {QLatin1String("template"), cdTemplate.toJson()},
                       {QLatin1String("created"), created}};
}

QJsonObject CDCFAttribute::toJsonShortFormat() const
{
    QJsonObject obj = attribute.toJsonShortFormat();
    if (instance.created) {
        obj.insert(QLatin1String("documentId"), static_cast<double>(idNumber(instance.id)));
        obj.insert(QLatin1String("templateId"), static_cast<double>(idNumber(instance.cdTemplate.id)));
    } else if (!instance.id.isEmpty()) {
        qWarning() << "CDCFAttribute: detected not null docId for not instantiated doc";
    } else if (!instance.cdTemplate.id.isEmpty()) {
        obj.insert(QLatin1String("templateId"), static_cast<double>(idNumber(instance.cdTemplate.id)));
        obj.insert(QLatin1String("documentName"), instance.name);
    } else {
        qWarning() << "CDCFAttribute: Unable to retrieve correct template/document ID";
    }
    return obj;
}

CFDeviceTag CFDeviceTag::fromJson(const QJsonObject& obj)
{
    CFDeviceTag t;
    t.id = obj.value(QLatin1String("id")).toInt();
    t.name = obj.value(QLatin1String("name")).toString();
    t.creatTime = jsonWholeNumber(obj.value(QLatin1String("creatTime")));
    t.updateTime = jsonWholeNumber(obj.value(QLatin1String("updateTime")));
    t.createdByUserId = obj.value(QLatin1String("createdByUserId")).toInt();
    t.updatedByUserId = obj.value(QLatin1String("updatedByUserId")).toInt();
    return t;
}

QJsonObject CFDeviceTag::toJson() const
{
    return QJsonObject{{QLatin1String("id"), id},
                       {QLatin1String("name"), name},
                       {QLatin1String("creatTime"), static_cast<double>(creatTime)},
                       {QLatin1String("updateTime"), static_cast<double>(updateTime)},
                       {QLatin1String("createdByUserId"), createdByUserId},
                       {QLatin1String("updatedByUserId"), updatedByUserId}};
}

bool operator==(const CFAttribute& listed, const CFAttribute& searched)
{
    return sameTextIgnoringCase(listed.attributeName, searched.attributeName);
}

bool operator==(const CDTemplate& listed, const CDTemplate& searched)
{
    if (!listed.id.isEmpty() && !searched.id.isEmpty() && listed.id == searched.id)
        return true;
    return !listed.name.isEmpty() && !searched.name.isEmpty() && sameTextIgnoringCase(listed.name, searched.name);
}

bool operator==(const CDInstance& listed, const CDInstance& searched)
{
    if (!listed.id.isEmpty() && !searched.id.isEmpty() && listed.id == searched.id &&
        listed.cdTemplate.id == searched.cdTemplate.id)
        return true;
    if (!listed.name.isEmpty() && !searched.name.isEmpty() && sameTextIgnoringCase(listed.name, searched.name) &&
        listed.cdTemplate == searched.cdTemplate)
        return true;
    // A value that names only a template finds any document of that template.
    return searched.id.isEmpty() && searched.name.isEmpty() && listed.cdTemplate == searched.cdTemplate;
}

bool operator==(const CDCFAttribute& listed, const CDCFAttribute& searched)
{
    return sameTextIgnoringCase(listed.attribute.attributeName, searched.attribute.attributeName) &&
           listed.instance == searched.instance;
}

bool operator==(const CFDeviceTag& listed, const CFDeviceTag& searched)
{
    if (listed.id != 0 && searched.id != 0 && listed.id == searched.id)
        return true;
    return !listed.name.isEmpty() && !searched.name.isEmpty() && sameTextIgnoringCase(listed.name, searched.name);
}

bool cfAttrLessByName(const CFAttribute& a, const CFAttribute& b)
{
    return a.attributeName < b.attributeName;
}

bool cdcfAttrLessByName(const CDCFAttribute& a, const CDCFAttribute& b)
{
    return a.attribute.attributeName < b.attribute.attributeName;
}

} // namespace CFAdaptor
