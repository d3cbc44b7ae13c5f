#pragma once
// Custom-field records shared by the agent and corvanta-cli: a device field
// with its definition and value, documentation templates and documents, a
// field inside a document, and a device tag. Plain copyable values with the
// JSON forms of the custom-field socket, the server's data and the change
// submissions.

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace CFAdaptor {

class CFAttribute {
public:
    // Derived from attributeType (exact, case-sensitive word); any other word is UNKNOWN.
    enum class Type : int {
        CHECKBOX = 0,
        NUMERIC = 1,
        DECIMAL = 2,
        TEXT = 3,
        TEXT_ENCRYPTED = 4,
        EMAIL = 5,
        URL = 6,
        IP_ADDRESS = 7,
        PHONE = 8,
        TEXT_MULTILINE = 9,
        MULTI_SELECT = 10,
        NODE_MULTI_SELECT = 11,
        CLIENT_MULTI_SELECT = 12,
        CLIENT_LOCATION_MULTI_SELECT = 13,
        DROPDOWN = 14,
        NODE_DROPDOWN = 15,
        CLIENT_DROPDOWN = 16,
        CLIENT_LOCATION_DROPDOWN = 17,
        DATE = 18,
        DATE_TIME = 19,
        TIME = 20,
        ATTACHMENT = 21,
        WYSIWYG = 22,
        IDENTIFIER = 23,
        UNKNOWN = 24,
    };

    // Option uid -> option name of drop-down and multi-select fields.
    QMap<QString, QString> valueOptions;
    QString entityType;
    QString attributeName; // lower case when read by fromJson
    qint64 updateTime;     // seconds since the epoch for a new record
    QString scriptPermission;
    QJsonValue valueId;
    QString attributeScope;
    QJsonObject advancedSettings;
    QStringList attributeDefinitionScope;
    QJsonValue rawValue; // JSON key "value"
    QJsonValue attributeId;
    QString attributeType; // upper case when read by fromJson

    CFAttribute();

    static CFAttribute fromJson(const QJsonObject& obj);
    QJsonObject toJson() const;
    // "value", "valueId", "entityType" and "attributeId" only.
    QJsonObject toJsonShortFormat() const;

    Type type() const;
    QString typeString() const;
    bool isSecureType() const;
    qint64 getAttrId() const;

    QVariant value() const;
    QString valueToString() const;
    static QString convertJsonValueToString(const QJsonValue& value, Type type);
    QString valueToRawString() const;
    void setValueRaw(const QJsonValue& value) { rawValue = value; }
    void clearValue() { rawValue = QJsonValue(QJsonValue::Null); }
    bool hasNodeDefinitionScope() const;

    // Checks the text against the field's type and advanced settings and
    // stores the converted value. On failure the stored value is unchanged
    // and `error` holds the reason (empty for an unknown type word).
    bool setValue(QString value, QString& error);
    // The advanced-settings test of a converted value (integer, double or
    // text); ipv4/ipv6 tell which address pattern an IP_ADDRESS value matched.
    bool checkValueForMatchAdvancedFilters(const QVariant& value, QString& error, bool ipv4Match,
                                           bool ipv6Match) const;
};

class CDTemplate {
public:
    QString id;
    QString name;

    static CDTemplate fromJson(const QJsonObject& obj);
    QJsonObject toJson() const;
};

class CDInstance {
public:
    QString id;
    QString name;
    bool created = false; // a document not made yet has no id
    CDTemplate cdTemplate;

    static CDInstance fromJson(const QJsonObject& obj);
    QJsonObject toJson() const;
};

class CDCFAttribute {
public:
    CFAttribute attribute;
    CDInstance instance;

    // The attribute's short format plus the document reference the server expects.
    QJsonObject toJsonShortFormat() const;
};

class CFDeviceTag {
public:
    qint32 id = 0;
    QString name;
    qint64 creatTime = 0;
    qint64 updateTime = 0;
    qint32 createdByUserId = 0;
    qint32 updatedByUserId = 0;

    static CFDeviceTag fromJson(const QJsonObject& obj);
    QJsonObject toJson() const;
};

// Equality used by list searches: the left operand is the list element, the
// right one the value searched for (the document rule is not symmetric).
bool operator==(const CFAttribute& listed, const CFAttribute& searched);
bool operator==(const CDTemplate& listed, const CDTemplate& searched);
bool operator==(const CDInstance& listed, const CDInstance& searched);
bool operator==(const CDCFAttribute& listed, const CDCFAttribute& searched);
bool operator==(const CFDeviceTag& listed, const CFDeviceTag& searched);

// Whole-number reading of a JSON number: rounded to the nearest integer, 0
// for anything that is not a number or does not fit 64 bits.
qint64 jsonWholeNumber(const QJsonValue& value);

// Ascending by attribute name, code unit by code unit.
bool cfAttrLessByName(const CFAttribute& a, const CFAttribute& b);
bool cdcfAttrLessByName(const CDCFAttribute& a, const CDCFAttribute& b);

} // namespace CFAdaptor
