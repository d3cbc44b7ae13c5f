#include "customfieldsadaptor/cf_operation.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <array>
#include <utility>

namespace CFAdaptor {

namespace {

const QString kUnableToFillOperationType = QStringLiteral("Unable to fill operation type");

const std::array<std::pair<CFOperation::OperationType, const char*>, 29> kCommandWords = {{
    {CFOperation::Undefined, "undefined"},
    {CFOperation::Get, "get"},
    {CFOperation::GetInternal, "getinternal"},
    {CFOperation::Set, "set"},
    {CFOperation::Clear, "clear"},
    {CFOperation::Options, "options"},
    {CFOperation::GetAll, "getall"},
    {CFOperation::Info, "info"},
    {CFOperation::Templates, "templates"},
    {CFOperation::Instances, "instances"},
    {CFOperation::DocsGetByName, "docs-getbyname"},
    {CFOperation::DocsGetByNameInternal, "docs-getbyname-internal"},
    {CFOperation::DocsGetById, "docs-getbyid"},
    {CFOperation::DocsGetAllById, "docs-getallbyid"},
    {CFOperation::DocsGetAllByName, "docs-getallbyname"},
    {CFOperation::DocsGetByTemplateName, "docs-getbytemplatename"},
    {CFOperation::DocsGetByTemplateNameInternal, "docs-getbytemplatename-internal"},
    {CFOperation::DocsSetByName, "docs-setbyname"},
    {CFOperation::DocsClearByName, "docs-clearbyname"},
    {CFOperation::DocsOptionsByName, "docs-optionsbyname"},
    {CFOperation::DocsSetByTemplateName, "docs-setbytemplatename"},
    {CFOperation::DocsClearByTemplateName, "docs-clearbytemplatename"},
    {CFOperation::DocsOptionsByTemplateName, "docs-optionsbytemplatename"},
    {CFOperation::TagGetListAssigned, "tag-getlist-assigned"},
    {CFOperation::TagGetListAssignedInternal, "tag-getlist-assigned-internal"},
    {CFOperation::TagGetListAvailable, "tag-getlist-available"},
    {CFOperation::TagGetListAvailableInternal, "tag-getlist-available-internal"},
    {CFOperation::TagSet, "tag-set"},
    {CFOperation::TagClear, "tag-clear"},
}};

QString optionLine(const QString& uid, const QString& name)
{
    return QStringLiteral("%1=%2").arg(uid, name);
}

QStringList infoLines(const CFAttribute& a)
{
    QStringList options;
    for (auto it = a.valueOptions.cbegin(); it != a.valueOptions.cend(); ++it)
        options << optionLine(it.key(), it.value());
    return {
        QStringLiteral("Attribute Id: %1").arg(a.getAttrId()),
        QStringLiteral("Attribute Name: %1").arg(a.attributeName),
        QStringLiteral("Attribute Scope: %1").arg(a.attributeScope),
        QStringLiteral("Attribute Type: %1").arg(a.typeString()),
        QStringLiteral("Entity Type: %1").arg(a.entityType),
        QStringLiteral("Script Permission: %1").arg(a.scriptPermission),
        QStringLiteral("ValueByType: %1").arg(a.valueToString()),
        QStringLiteral("ValueRaw: %1").arg(a.valueToRawString()),
        QStringLiteral("Value Id: %1").arg(QString::number(a.valueId.toDouble(), 'g', 6)),
        QStringLiteral("Advanced Settings: %1")
            .arg(QString::fromUtf8(QJsonDocument(a.advancedSettings).toJson(QJsonDocument::Compact))),
        QStringLiteral("Value Options: %1").arg(options.join(QStringLiteral("; "))),
        QStringLiteral("Value Update Time: %1").arg(a.updateTime),
    };
}

} // namespace

CFOperation::CFOperation()
    : secureChainToken(QString::fromLocal8Bit(qgetenv("VEMRA_SECURE_CHAIN_TOKEN")))
{
}

QString CFOperation::cmdToStr(OperationType cmd)
{
    for (const auto& entry : kCommandWords) {
        if (entry.first == cmd)
            return QLatin1String(entry.second);
    }
    return QStringLiteral("undefined");
}

CFOperation::OperationType CFOperation::strToCmd(const QString& word)
{
    for (const auto& entry : kCommandWords) {
        if (word == QLatin1String(entry.second))
            return entry.first;
    }
    return Undefined;
}

QJsonObject CFOperation::toJson() const
{
    QJsonObject obj;
    const QString word = cmdToStr(cmd);
    obj.insert(QLatin1String("cmd"), word);
    obj.insert(QLatin1String("cmdParams"), QJsonArray::fromStringList(cmdParams));
    obj.insert(QLatin1String("res"), res);
    if (!errorText.isEmpty())
        obj.insert(QLatin1String("errorText"), errorText);
    obj.insert(QLatin1String("secureChainToken"), secureChainToken);
    if (word == QLatin1String("undefined")) {
        obj.insert(QLatin1String("res"), 1);
        obj.insert(QLatin1String("errorText"), kUnableToFillOperationType);
    }
    if (!fields.isEmpty()) {
        QJsonArray arr;
        for (const CFAttribute& a : fields)
            arr.append(a.toJson());
        obj.insert(QLatin1String("fields"), arr);
    }
    if (!templates.isEmpty()) {
        QJsonArray arr;
        for (const CDTemplate& t : templates)
            arr.append(t.toJson());
        obj.insert(QLatin1String("templates"), arr);
    }
    if (!instances.isEmpty()) {
        QJsonArray arr;
        for (const CDInstance& i : instances)
            arr.append(i.toJson());
        obj.insert(QLatin1String("instances"), arr);
    }
    if (!cdFields.isEmpty()) {
        QJsonArray arr;
        for (const CDCFAttribute& f : cdFields)
            arr.append(QJsonObject{{QLatin1String("attribute"), f.attribute.toJson()},
                                   {QLatin1String("instance"), f.instance.toJson()}});
        obj.insert(QLatin1String("cdFields"), arr);
    }
    if (!cfTags.isEmpty()) {
        // A tag's times and user ids stay off the socket.
        QJsonArray arr;
        for (const CFDeviceTag& t : cfTags)
            arr.append(QJsonObject{{QLatin1String("id"), t.id}, {QLatin1String("name"), t.name}});
        obj.insert(QLatin1String("cfTags"), arr);
    }
    return obj;
}

CFOperation CFOperation::fromJson(const QJsonObject& obj)
{
    CFOperation op;
    op.cmd = strToCmd(obj.value(QLatin1String("cmd")).toString());
    for (const QJsonValue& p : obj.value(QLatin1String("cmdParams")).toArray())
        op.cmdParams.append(p.toString());
    op.res = obj.value(QLatin1String("res")).toInt();
    op.errorText = obj.value(QLatin1String("errorText")).toString();
    op.secureChainToken = obj.value(QLatin1String("secureChainToken")).toString();
    if (op.cmd == Undefined) {
        op.res = 1;
        op.errorText = kUnableToFillOperationType;
    }
    for (const QJsonValue& v : obj.value(QLatin1String("fields")).toArray())
        op.fields.append(CFAttribute::fromJson(v.toObject()));
    for (const QJsonValue& v : obj.value(QLatin1String("templates")).toArray())
        op.templates.append(CDTemplate::fromJson(v.toObject()));
    for (const QJsonValue& v : obj.value(QLatin1String("instances")).toArray())
        op.instances.append(CDInstance::fromJson(v.toObject()));
    for (const QJsonValue& v : obj.value(QLatin1String("cdFields")).toArray()) {
        const QJsonObject o = v.toObject();
        CDCFAttribute f;
        f.attribute = CFAttribute::fromJson(o.value(QLatin1String("attribute")).toObject());
        f.instance = CDInstance::fromJson(o.value(QLatin1String("instance")).toObject());
        op.cdFields.append(f);
    }
    for (const QJsonValue& v : obj.value(QLatin1String("cfTags")).toArray())
        op.cfTags.append(CFDeviceTag::fromJson(v.toObject()));
    return op;
}

QString CFOperation::toString(const QString& filter) const
{
    if (res == 1)
        return errorText;

    QStringList lines;
    for (const CFAttribute& a : fields) {
        switch (cmd) {
        case GetAll:
            lines << QStringLiteral("%1=%2").arg(a.attributeName, a.valueToString());
            break;
        case Info:
            lines << infoLines(a);
            break;
        case Options:
            for (auto it = a.valueOptions.cbegin(); it != a.valueOptions.cend(); ++it)
                lines << optionLine(it.key(), it.value());
            break;
        default:
            lines << a.valueToString();
            break;
        }
    }

    switch (cmd) {
    case Templates:
        for (const CDTemplate& t : templates)
            lines << QStringLiteral("%1=%2").arg(t.id, t.name);
        break;
    case Instances:
        for (const CDInstance& i : instances) {
            if (i.created)
                lines << QStringLiteral("%1=%2").arg(i.id, i.name);
        }
        break;
    case DocsOptionsByName:
    case DocsOptionsByTemplateName:
        for (const CDCFAttribute& f : cdFields) {
            for (auto it = f.attribute.valueOptions.cbegin(); it != f.attribute.valueOptions.cend(); ++it)
                lines << optionLine(it.key(), it.value());
        }
        break;
    case DocsGetByName:
    case DocsGetById:
    case DocsGetByTemplateName:
    case DocsSetByName:
    case DocsClearByName:
    case DocsSetByTemplateName:
    case DocsClearByTemplateName:
        for (const CDCFAttribute& f : cdFields)
            lines << f.attribute.valueToString();
        break;
    case DocsGetAllById:
    case DocsGetAllByName:
        for (const CDCFAttribute& f : cdFields)
            lines << QStringLiteral("%1=%2").arg(f.attribute.attributeName, f.attribute.valueToString());
        break;
    case TagGetListAssigned:
    case TagGetListAvailable:
    case TagSet:
    case TagClear:
        for (const CFDeviceTag& t : cfTags)
            lines << t.name;
        break;
    default:
        break;
    }

    if (!filter.isEmpty()) {
        QStringList kept;
        for (const QString& line : qAsConst(lines)) {
            const QStringList parts = line.split(QLatin1Char('='));
            if (filter == QLatin1String("keys"))
                kept << parts.first();
            else if (filter == QLatin1String("values"))
                kept << parts.last();
        }
        lines = kept;
    }
    return lines.join(QLatin1Char('\n')).trimmed();
}

} // namespace CFAdaptor
