#pragma once
// Reads an XML property list into Qt variants (maps, lists and scalars).

#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QIODevice;
class QDomElement;

class PListParser {
public:
    static QVariant parsePList(QIODevice* device);
    static QVariant parseElement(const QDomElement& element);
    static QVariantMap parseDict(const QDomElement& element);
    static QVariantList parseArray(const QDomElement& element);
};
