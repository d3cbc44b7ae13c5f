#include "agent-common/json_object_text.h"

#include "agent-common/json_document.h"

#include <nlohmann/json.hpp>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>
#include <string_view>

namespace Corvanta::Common {
namespace {

bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int skipSpace(const QByteArray& text, int at, int end)
{
    while (at < end && space(text.at(at)))
        ++at;
    return at;
}

// Just past the string that opens at `at` (its '"').
int stringEnd(const QByteArray& text, int at, int end)
{
    for (++at; at < end; ++at) {
        if (text.at(at) == '\\')
            ++at;
        else if (text.at(at) == '"')
            return at + 1;
    }
    return end;
}

// Just past the value that begins at `at`. The text is known to be
// well-formed: only strings and brackets need to be followed.
int valueEnd(const QByteArray& text, int at, int end)
{
    const char first = text.at(at);
    if (first == '"')
        return stringEnd(text, at, end);
    if (first != '{' && first != '[') {
        while (at < end && !space(text.at(at)) && text.at(at) != ',' && text.at(at) != '}' && text.at(at) != ']')
            ++at;
        return at;
    }
    int depth = 0;
    while (at < end) {
        const char c = text.at(at);
        if (c == '"') {
            at = stringEnd(text, at, end);
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return at + 1;
        ++at;
    }
    return end;
}

// One value's text parsed on its own (within an array, so that a scalar
// reads as well).
QJsonValue parsedValue(const QByteArray& text, int begin, int end)
{
    QByteArray wrapped;
    wrapped.reserve(end - begin + 2);
    wrapped.append('[').append(text.constData() + begin, end - begin).append(']');
    return parseJsonDocument(wrapped).array().at(0);
}

bool hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the text is well-formed JSON as Qt reads it. nlohmann-json checks
// it without building anything, but refuses an escape of half a surrogate
// pair, which Qt reads (a job whose uid holds one is refused on its own, not
// the whole list): such escapes are checked as an ordinary escape, in a copy
// made only when the text has one.
bool wellFormed(const QByteArray& text)
{
    const auto surrogate = [&](int at) {
        return at + 5 < text.size() && text.at(at + 1) == 'u' && (text.at(at + 2) == 'd' || text.at(at + 2) == 'D') &&
               std::strchr("89abcdefABCDEF", text.at(at + 3)) && hex(text.at(at + 4)) && hex(text.at(at + 5));
    };
    int at = text.indexOf('\\');
    while (at >= 0 && !surrogate(at))
        at = text.indexOf('\\', at + 1);
    if (at < 0)
        return nlohmann::json::accept(text.constData(), text.constData() + text.size());
    QByteArray checked = text;
    char* data = checked.data();
    for (; at >= 0; at = checked.indexOf('\\', at + 1))
        if (surrogate(at))
            std::memcpy(data + at + 2, "0030", 4);
    return nlohmann::json::accept(checked.constData(), checked.constData() + checked.size());
}

// A scalar as QJsonDocument writes it: a small whole number, a text without
// escapes, true, false and null as the text has them (most of a long list),
// anything else read and written again.
void appendScalar(QByteArray& out, const QByteArray& scalar)
{
    const char* p = scalar.constData();
    const int n = scalar.size();
    bool asWritten = scalar == "true" || scalar == "false" || scalar == "null" || scalar == "0";
    if (!asWritten && p[0] == '"')
        asWritten = !std::memchr(p, '\\', static_cast<std::size_t>(n));
    if (!asWritten) {
        const int digits = p[0] == '-' ? 1 : 0;
        asWritten = n > digits && n - digits <= 15 && p[digits] >= '1' && p[digits] <= '9';
        for (int i = digits; asWritten && i < n; ++i)
            asWritten = p[i] >= '0' && p[i] <= '9';
    }
    if (asWritten) {
        out.append(scalar);
        return;
    }
    const QByteArray list = QJsonDocument(QJsonArray{parsedValue(scalar, 0, n)}).toJson(QJsonDocument::Compact);
    out.append(list.constData() + 1, list.size() - 2);
}

} // namespace

bool JsonObjectText::open(const QByteArray& text, const QString& listKey)
{
    text_ = QByteArray();
    members_ = QJsonObject();
    listKey_ = listKey;
    listBegin_ = listEnd_ = -1;
    const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
    if (view.size() > kMaximumJsonBytes || jsonNestsTooDeep(view) || !wellFormed(text))
        return false;
    const int end = text.size();
    int at = skipSpace(text, 0, end);
    if (at >= end || text.at(at) != '{')
        return false;
    at = skipSpace(text, at + 1, end);
    while (at < end && text.at(at) == '"') {
        const int keyEnd = stringEnd(text, at, end);
        const bool escaped = std::memchr(text.constData() + at, '\\', static_cast<std::size_t>(keyEnd - at));
        const QString key = escaped ? parsedValue(text, at, keyEnd).toString()
                                    : QString::fromUtf8(text.constData() + at + 1, keyEnd - at - 2);
        at = skipSpace(text, keyEnd, end);
        at = skipSpace(text, at + 1, end); // past ':'
        const int valueAt = at;
        at = valueEnd(text, at, end);
        // The last of a repeated key is the one that holds.
        if (key == listKey && text.at(valueAt) == '[') {
            members_.remove(key);
            listBegin_ = valueAt + 1;
            listEnd_ = at - 1;
        } else {
            if (key == listKey)
                listBegin_ = listEnd_ = -1;
            members_.insert(key, parsedValue(text, valueAt, at));
        }
        at = skipSpace(text, at, end);
        if (at < end && text.at(at) == ',')
            at = skipSpace(text, at + 1, end);
    }
    text_ = text;
    return true;
}

QByteArray JsonObjectText::compactText() const
{
    if (text_.isNull())
        return QByteArray();
    if (!hasList())
        return QJsonDocument(members_).toJson(QJsonDocument::Compact);
    // The list's place among the members is where a stand-in text is
    // written; one the members' own texts also hold is made longer.
    QString mark = QStringLiteral("\x01list");
    QByteArray around;
    QByteArray stand;
    for (;;) {
        QJsonObject withMark = members_;
        withMark.insert(listKey_, mark);
        around = QJsonDocument(withMark).toJson(QJsonDocument::Compact);
        stand = QJsonDocument(QJsonArray{mark}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
        const int at = around.indexOf(stand);
        if (at >= 0 && around.indexOf(stand, at + 1) < 0)
            break;
        mark += QLatin1Char('\x01');
    }
    const int at = around.indexOf(stand);
    QByteArray out;
    out.reserve(around.size() + (listEnd_ - listBegin_) + 2);
    out.append(around.constData(), at).append('[');
    Cursor cursor = elements();
    Element element;
    while (cursor.next(element)) {
        if (cursor.taken() > 1)
            out.append(',');
        if (!element.scalarText.isEmpty())
            appendScalar(out, element.scalarText);
        else if (element.value.isObject())
            out.append(QJsonDocument(element.value.toObject()).toJson(QJsonDocument::Compact));
        else
            out.append(QJsonDocument(element.value.toArray()).toJson(QJsonDocument::Compact));
    }
    out.append(']').append(around.constData() + at + stand.size(), around.size() - at - stand.size());
    return out;
}

JsonObjectText::Cursor JsonObjectText::elements() const
{
    return Cursor(text_, listBegin_ < 0 ? 0 : listBegin_, listBegin_ < 0 ? 0 : listEnd_);
}

bool JsonObjectText::Cursor::next(Element& element)
{
    at_ = skipSpace(text_, at_, end_);
    if (at_ < end_ && text_.at(at_) == ',')
        at_ = skipSpace(text_, at_ + 1, end_);
    if (at_ >= end_)
        return false;
    const int begin = at_;
    at_ = valueEnd(text_, at_, end_);
    const char first = text_.at(begin);
    if (first == '{' || first == '[') {
        element.value = parsedValue(text_, begin, at_);
        element.scalarText = QByteArray();
    } else {
        element.value = QJsonValue();
        element.scalarText = text_.mid(begin, at_ - begin);
    }
    ++taken_;
    return true;
}

} // namespace Corvanta::Common
