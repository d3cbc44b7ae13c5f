#pragma once
// A JSON object text whose one list member is read an element at a time.
//
// Qt's parser holds a document of many small values at 8 to 20 times its
// size (a 16 MiB job list of small values cost 130 to 330 MB parsed whole).
// Read with this class, the text is checked whole first (size, nesting and
// syntax, as parseJsonDocument would refuse it), its other members are
// parsed one by one, and the elements of the list member are handed over
// one at a time, each parsed on its own: the cost is the text itself and
// one element.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace Corvanta::Common {

class JsonObjectText {
public:
    // One element of the list: parsed, or (a number, text, true, false or
    // null) its JSON text as written, which costs nothing to read.
    struct Element {
        QJsonValue value;
        QByteArray scalarText; // not empty: the element is this scalar
        bool isObject() const { return scalarText.isEmpty() && value.isObject(); }
    };

    // Reads `text` (kept, not copied) with `listKey` as the list member.
    // False (and nothing held) when it is no JSON object or would be
    // refused by parseJsonDocument (too large, nested too deep, malformed).
    bool open(const QByteArray& text, const QString& listKey);
    // Every member but the list when that is an array (a list member that is
    // no array is here as well); a repeated key keeps its last value, as
    // Qt's parser does.
    const QJsonObject& members() const { return members_; }
    // The list member is present and an array.
    bool hasList() const { return listBegin_ >= 0; }
    const QString& listKey() const { return listKey_; }

    // The list's elements, in order, one at a time; a cursor can be made as
    // often as needed (each reads the text again).
    class Cursor {
    public:
        // False once every element was handed over.
        bool next(Element& element);
        int taken() const { return taken_; }

    private:
        friend class JsonObjectText;
        Cursor(const QByteArray& text, int begin, int end) : text_(text), at_(begin), end_(end) {}
        const QByteArray& text_;
        int at_;
        int end_;
        int taken_ = 0;
    };
    Cursor elements() const;

    // The document as QJsonDocument writes it compact, made from the pieces:
    // the members with the list in its place, its elements written one at a
    // time (a scalar as the text has it). Empty when nothing was opened.
    QByteArray compactText() const;

private:
    QByteArray text_;
    QString listKey_;
    QJsonObject members_;
    int listBegin_ = -1; // just after the list's "["
    int listEnd_ = -1;   // at its "]"
};

} // namespace Corvanta::Common
