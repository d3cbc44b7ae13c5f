#pragma once
// The one message of the custom-field socket: corvanta-cli writes a request,
// the agent answers with the same message completed by the result. On the
// socket a message is the compact JSON text (UTF-8) of toJson(), with no
// delimiter; a reader collects bytes until they parse as one document.

#include "customfieldsadaptor/cf_records.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace CFAdaptor {

class CFOperation {
public:
    enum OperationType : qint32 {
        Undefined = 0,
        Get = 100,
        GetInternal = 150,
        Set = 200,
        Clear = 250,
        Options = 300,
        GetAll = 400,
        Info = 450,
        Templates = 500,
        Instances = 600,
        DocsGetByName = 700,
        DocsGetByNameInternal = 750,
        DocsGetById = 800,
        DocsGetAllById = 810,
        DocsGetAllByName = 820,
        DocsGetByTemplateName = 900,
        DocsGetByTemplateNameInternal = 950,
        DocsSetByName = 1000,
        DocsClearByName = 1050,
        DocsOptionsByName = 1075,
        DocsSetByTemplateName = 1100,
        DocsClearByTemplateName = 1150,
        DocsOptionsByTemplateName = 1175,
        TagGetListAssigned = 2000,
        TagGetListAssignedInternal = 2025,
        TagGetListAvailable = 2050,
        TagGetListAvailableInternal = 2075,
        TagSet = 2100,
        TagClear = 2200,
    };

    OperationType cmd = Undefined;
    qint32 res = 0; // 0 success, 1 failure
    QString errorText;
    // The requesting script's token, from VEMRA_SECURE_CHAIN_TOKEN.
    QString secureChainToken;
    QList<CFAttribute> fields;
    QStringList cmdParams;
    QList<CDTemplate> templates;
    QList<CDInstance> instances;
    QList<CDCFAttribute> cdFields;
    QList<CFDeviceTag> cfTags;

    CFOperation();
    CFOperation(const CFOperation&) = default;
    CFOperation& operator=(const CFOperation&) = default;
    CFOperation(CFOperation&&) = default;
    CFOperation& operator=(CFOperation&&) = default;

    static QString cmdToStr(OperationType cmd);
    static OperationType strToCmd(const QString& word);

    QJsonObject toJson() const;
    static CFOperation fromJson(const QJsonObject& obj);
    // The printable text of a reply; filter "keys" or "values" keeps the part
    // before the first or after the last "=" of each line, any other
    // non-empty filter prints nothing.
    QString toString(const QString& filter) const;
};

} // namespace CFAdaptor
