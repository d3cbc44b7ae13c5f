#include "qt-svclib/plist/plistparser.h"

#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QIODevice>
#include <QtDebug>

QVariant PListParser::parsePList(QIODevice* device)
{
    QDomDocument doc;
    if (!device || !doc.setContent(device, false))
        return QVariant(QVariantMap());
    const QDomElement root = doc.documentElement();
    (void)root.attribute(QStringLiteral("version"));
    return parseElement(root.firstChild().toElement());
}

QVariant PListParser::parseElement(const QDomElement& element)
{
    const QString tag = element.tagName();
    if (tag == QLatin1String("dict"))
        return parseDict(element);
    if (tag == QLatin1String("array"))
        return parseArray(element);
    if (tag == QLatin1String("string"))
        return element.text();
    if (tag == QLatin1String("data"))
        return QByteArray::fromBase64(element.text().toUtf8());
    if (tag == QLatin1String("integer")) {
        bool ok = false;
        const int value = element.text().toInt(&ok, 10);
        return ok ? value : 0;
    }
    if (tag == QLatin1String("real")) {
        bool ok = false;
        const float value = element.text().toFloat(&ok);
        return ok ? value : 0.0f;
    }
    if (tag == QLatin1String("true"))
        return true;
    if (tag == QLatin1String("false"))
        return false;
    if (tag == QLatin1String("date"))
        return QDateTime::fromString(element.text(), Qt::ISODate);
    qWarning() << "PListParser Warning: Invalid tag found: " << tag << element.text();
    return QVariant();
}

QVariantMap PListParser::parseDict(const QDomElement& element)
{
    QVariantMap map;
    QString key;
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (!node.isElement())
            continue;
        const QDomElement child = node.toElement();
        if (child.tagName() == QLatin1String("key"))
            key = child.text();
        else if (!key.isEmpty())
            map.insert(key, parseElement(child));
    }
    return map;
}

QVariantList PListParser::parseArray(const QDomElement& element)
{
    QVariantList list;
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement())
            list.append(parseElement(node.toElement()));
    }
    return list;
}
