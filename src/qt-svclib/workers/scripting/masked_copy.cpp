#include "qt-svclib/workers/scripting/masked_copy.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_document.h"
#include "agent-common/json_object_text.h"
#include "agent-common/private_files.h"
#include "qt-shared/utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QtDebug>

#include <functional>

namespace {

// What the whole-payload masking hides a document for: both words anywhere.
struct Mentions {
    bool scriptVariables = false;
    bool secure = false;
    void note(const QByteArray& text)
    {
        scriptVariables = scriptVariables || text.contains("scriptVariables");
        secure = secure || text.contains("SECURE");
    }
};

// `piece` (an object of one member or an array of one element) with its
// secret values masked. A piece that does not come back as one (nested too
// deep to be read) is the masked value whole.
QJsonDocument masked(const QJsonDocument& piece, Mentions& seen)
{
    // An element that is no object or array has no member to mask (a long
    // list of small values is masked in no time).
    if (piece.isArray() && piece.array().size() == 1 && !piece.array().at(0).isObject() &&
        !piece.array().at(0).isArray()) {
        if (piece.array().at(0).isString())
            seen.note(piece.array().at(0).toString().toUtf8());
        return piece;
    }
    const QByteArray compact = piece.toJson(QJsonDocument::Compact);
    seen.note(compact);
    const QJsonDocument out = Corvanta::Common::parseJsonDocument(
        QByteArray::fromStdString(CommonUtils::sanitizeLogPayload(compact.toStdString())));
    if (piece.isObject() ? out.isObject() : out.isArray())
        return out;
    const QJsonValue hidden = QString::fromLatin1(CommonUtils::kMaskedValue);
    return piece.isObject() ? QJsonDocument(QJsonObject{{piece.object().begin().key(), hidden}})
                            : QJsonDocument(QJsonArray{hidden});
}

// The indented text of a document without its first and last lines: its
// members (or elements) one level in, without a final line break. A piece
// nested so deep that indenting would make it more than four times its
// compact size is written compact, on one line (indentation grows with the
// square of the depth).
QByteArray innerLines(const QJsonDocument& document, bool indent)
{
    const QByteArray compact = document.toJson(QJsonDocument::Compact);
    if (!indent || !Utils::indentationFits(compact))
        return "    " + compact.mid(1, compact.size() - 2);
    const QByteArray text = document.toJson(QJsonDocument::Indented);
    const int first = text.indexOf('\n');
    const int last = text.lastIndexOf('\n', text.size() - 2);
    return last > first ? text.mid(first + 1, last - first - 1) : QByteArray();
}

// The copy's file: the one atomic writer, fed with Qt's byte arrays. Once
// the copy holds IndentedCopyBytes the rest is written compact (a long list
// of small values would otherwise grow several times over); a write the cut
// ends (the agent stops) fails and leaves nothing.
struct Writer {
    Corvanta::Common::AtomicFileWriter file;
    const std::function<bool()>& cut;
    qint64 written = 0;
    bool write(const QByteArray& bytes)
    {
        if (cut && cut()) {
            file.discard();
            return false;
        }
        written += bytes.size();
        return file.write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    bool indent() const { return written < Utils::IndentedCopyBytes; }
};

// The indented text of an array member, its elements (from `next`) masked
// one by one. Past the indented part its elements follow each other
// compact, on one line: a line of its own, indented, would make a list of
// small values several times its size.
using ElementSource = std::function<bool(Corvanta::Common::JsonObjectText::Element&)>;
bool writeArrayMember(Writer& out, const QString& key, const ElementSource& next, Mentions& seen)
{
    const QByteArray name = QJsonDocument(QJsonArray{key}).toJson(QJsonDocument::Compact);
    bool ok = out.write("    " + name.mid(1, name.size() - 2) + ": [");
    bool indented = true;
    Corvanta::Common::JsonObjectText::Element element;
    for (int i = 0; ok && next(element); ++i) {
        // A scalar as written needs no masking (it has no member).
        QJsonDocument piece;
        if (element.scalarText.isEmpty())
            piece = masked(QJsonDocument(QJsonArray{element.value}), seen);
        else
            seen.note(element.scalarText);
        if (indented && out.indent()) {
            QByteArray lines = element.scalarText.isEmpty() ? innerLines(piece, true) : "    " + element.scalarText;
            lines.replace('\n', "\n    ");
            ok = out.write((i == 0 ? "\n    " : ",\n    ") + lines);
            continue;
        }
        // The first compact element starts a line of its own.
        const char* separator = indented ? (i == 0 ? "\n        " : ",\n        ") : ",";
        indented = false;
        if (!element.scalarText.isEmpty()) {
            ok = out.write(separator + element.scalarText);
            continue;
        }
        const QByteArray compact = piece.toJson(QJsonDocument::Compact);
        ok = out.write(separator + compact.mid(1, compact.size() - 2));
    }
    return ok && out.write("\n    ]");
}

// A member that is no list element by element: masked whole.
bool writeMember(Writer& out, const QString& key, const QJsonValue& value, Mentions& seen)
{
    const QJsonObject member = masked(QJsonDocument(QJsonObject{{key, value}}), seen).object();
    return out.write(innerLines(QJsonDocument(member), out.indent()));
}

// The copy of members in key order, `list` (when given) among them.
bool writeCopy(const QJsonObject& members, const QString& path, const std::function<bool()>& cut, const QString& listKey,
               const std::function<bool(Writer&, Mentions&)>& writeList)
{
    Writer out{Corvanta::Common::AtomicFileWriter(QFile::encodeName(path).toStdString(), 0600), cut};
    Mentions seen;
    bool ok = out.file.open() && out.write("{\n");
    bool first = true;
    bool listDone = !writeList;
    const auto list = [&] {
        listDone = true;
        if (!first)
            ok = ok && out.write(",\n");
        first = false;
        // Its own name may be a secret one: then it is masked whole.
        const QJsonObject member = masked(QJsonDocument(QJsonObject{{listKey, QJsonArray()}}), seen).object();
        if (member.value(listKey).isArray())
            ok = ok && writeList(out, seen);
        else
            ok = ok && out.write(innerLines(QJsonDocument(member), out.indent()));
    };
    for (auto it = members.begin(); ok && it != members.end(); ++it) {
        if (!listDone && listKey < it.key())
            list();
        if (!ok)
            break;
        if (!first)
            ok = out.write(",\n");
        first = false;
        // An array (a job list) element by element, unless its own name is a
        // secret one: then it is masked whole.
        if (ok && it.value().isArray()) {
            const QJsonObject member =
                masked(QJsonDocument(QJsonObject{{it.key(), QJsonArray()}}), seen).object();
            if (member.value(it.key()).isArray()) {
                const QJsonArray elements = it.value().toArray();
                int i = 0;
                ok = writeArrayMember(out, it.key(),
                                      [&](Corvanta::Common::JsonObjectText::Element& element) {
                                          if (i >= elements.size())
                                              return false;
                                          element.value = elements.at(i++);
                                          element.scalarText = QByteArray();
                                          return true;
                                      },
                                      seen);
                continue;
            }
            ok = out.write(innerLines(QJsonDocument(member), out.indent()));
            continue;
        }
        ok = ok && writeMember(out, it.key(), it.value(), seen);
    }
    if (ok && !listDone)
        list();
    ok = ok && out.write(first ? "}\n" : "\n}\n");
    if (ok && seen.scriptVariables && seen.secure) {
        out.file.discard();
        return Utils::writeFile(path, QByteArray(CommonUtils::kSecurePayloadText));
    }
    // A failed step left nothing of the new copy; the previous one (if any)
    // stays where it was.
    if (!ok && cut && cut()) {
        qWarning().noquote() << "The copy" << path << "is not written: the agent stops";
        return false;
    }
    if (!ok || !out.file.commit()) {
        qWarning().noquote() << "Failed to write the data to the file:" << QString::fromStdString(out.file.error());
        return false;
    }
    return true;
}

} // namespace

bool writeMaskedCopy(const QJsonObject& document, const QString& path, const std::function<bool()>& cut)
{
    return writeCopy(document, path, cut, QString(), {});
}

bool writeMaskedCopy(const Corvanta::Common::JsonObjectText& document, const QString& path,
                     const std::function<bool()>& cut)
{
    if (!document.hasList())
        return writeMaskedCopy(document.members(), path, cut);
    return writeCopy(document.members(), path, cut, document.listKey(), [&](Writer& out, Mentions& seen) {
        Corvanta::Common::JsonObjectText::Cursor cursor = document.elements();
        return writeArrayMember(
            out, document.listKey(),
            [&](Corvanta::Common::JsonObjectText::Element& element) { return cursor.next(element); }, seen);
    });
}
