// Payload JSON with the key order the server expects.
//
// Qt's writer always sorts object keys by their UTF-16 code units. The keys
// the server wants in front are therefore given sort names (a number of
// underscores, the marker "sortKostyl__" and the key) purely to decide the
// order; the text is then written by our own writer, which emits each member
// under its real name. Data values are written exactly as they are, so a value
// or a key that happens to contain the marker text is never altered. Layout,
// numbers and string escapes are Qt's own: scalars and key texts are written
// by QJsonDocument, and the structure follows its compact and indented forms.

#include "qt-shared/utils.h"

#include <QHash>
#include <QJsonArray>

#include <vector>

namespace {

const QString kMarker = QStringLiteral("sortKostyl__");

const QStringList& dataPointKeys()
{
    static const QStringList keys{"monTime", "action", "independentData", "data"};
    return keys;
}

const QStringList& actionStatusKeys()
{
    static const QStringList keys{"currActionIndex", "jobUid",         "startTime",          "endTime",
                                  "isConditionAction", "processId",    "actionScheduleName", "actionName",
                                  "actionUid",       "actionFileName", "outputFileName",     "actionFileName1"};
    return keys;
}

const QStringList& jobKeys()
{
    static const QStringList keys{"jobUid",     "jobType",    "createTime", "sourceName",      "sourceConfigUid",
                                  "sourceUid",  "sourceIdentifier",         "updateTime",      "jobResult",
                                  "jobStatus",  "message",    "resultContent", "content"};
    return keys;
}

const QStringList& activityKeys()
{
    static const QStringList keys{"activityTime", "activityType", "message", "severity", "activityStatus", "internal"};
    return keys;
}

// A value to write: a plain scalar, an object / array whose member order
// is already fixed, or (Plain) an object / array below the reordered levels,
// kept as the shared Qt value and written by Qt's own writer: the rows of a
// large document are neither copied nor taken apart to be written.
struct Node;
struct Member;

struct Node {
    enum Kind { Scalar, Object, Array, Plain } kind = Scalar;
    QJsonValue scalar;
    std::vector<Member> members;
    std::vector<Node> elements;
};

struct Member {
    QString key;
    Node value;
};

Node plainNode(const QJsonValue& value)
{
    Node node;
    node.kind = value.isObject() || value.isArray() ? Node::Plain : Node::Scalar;
    node.scalar = value;
    return node;
}

// Working form of an object while it is reordered: members by real name,
// with the number of underscores of those that get a sort name.
class Draft {
public:
    explicit Draft(const QJsonObject& object)
    {
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            set(it.key(), plainNode(it.value()));
    }

    bool contains(const QString& key) const { return index_.contains(key); }

    void set(const QString& key, Node value)
    {
        const auto it = index_.constFind(key);
        if (it != index_.constEnd()) {
            members_[static_cast<std::size_t>(it.value())].value = std::move(value);
            return;
        }
        index_.insert(key, static_cast<int>(members_.size()));
        members_.push_back({key, std::move(value)});
    }

    void setPrefixed(const QString& key, Node value, int underscores)
    {
        set(key, std::move(value));
        underscores_.insert(key, underscores);
    }

    // Moves the listed keys in front: with n keys, the key at position j gets
    // n - 1 - j underscores. An empty text becomes null when asked.
    void prefixKeysInOrder(const QStringList& keys, bool emptyTextAsNull)
    {
        const int n = keys.size();
        for (int j = 0; j < n; ++j) {
            const QString& key = keys.at(j);
            const auto it = index_.constFind(key);
            if (it == index_.constEnd())
                continue;
            Member& member = members_[static_cast<std::size_t>(it.value())];
            if (emptyTextAsNull && member.value.kind == Node::Scalar && member.value.scalar.isString()
                && member.value.scalar.toString().isEmpty())
                member.value.scalar = QJsonValue(QJsonValue::Null);
            underscores_.insert(key, n - 1 - j);
        }
    }

    // The finished object. The order is the one the writer gives the sort
    // names: a QJsonObject keyed by them decides it, exactly as it would
    // order the keys themselves.
    Node finish()
    {
        QJsonObject order;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (!underscores_.contains(members_[i].key))
                order.insert(members_[i].key, static_cast<qint64>(i));
        }
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const auto it = underscores_.constFind(members_[i].key);
            if (it != underscores_.constEnd())
                order.insert(QString(it.value(), QLatin1Char('_')) + kMarker + members_[i].key, static_cast<qint64>(i));
        }
        Node node;
        node.kind = Node::Object;
        for (auto it = order.constBegin(); it != order.constEnd(); ++it)
            node.members.push_back(std::move(members_[static_cast<std::size_t>(it.value().toInt())]));
        return node;
    }

private:
    std::vector<Member> members_;
    QHash<QString, int> index_;
    QHash<QString, int> underscores_;
};

Node scalarNode(const QJsonValue& value)
{
    Node node;
    node.scalar = value;
    return node;
}

Node arrayNode(std::vector<Node> elements)
{
    Node node;
    node.kind = Node::Array;
    node.elements = std::move(elements);
    return node;
}

Node orderedList(const QJsonValue& array, const QStringList& keys, bool emptyTextAsNull)
{
    std::vector<Node> out;
    const QJsonArray source = array.toArray();
    for (const QJsonValue& element : source) {
        Draft draft(element.toObject());
        draft.prefixKeysInOrder(keys, emptyTextAsNull);
        out.push_back(draft.finish());
    }
    return arrayNode(std::move(out));
}

Node orderedDataSets(const QJsonValue& array, bool emptyTextAsNull)
{
    std::vector<Node> out;
    const QJsonArray source = array.toArray();
    for (const QJsonValue& element : source) {
        const QJsonObject object = element.toObject();
        Draft draft(object);
        draft.setPrefixed(QStringLiteral("dataspecName"), scalarNode(object.value("dataspecName").toString()), 3);
        draft.setPrefixed(QStringLiteral("datapoints"),
                          orderedList(object.value("datapoints"), dataPointKeys(), emptyTextAsNull), 2);
        out.push_back(draft.finish());
    }
    return arrayNode(std::move(out));
}

Node orderedJobs(const QJsonValue& array, bool emptyTextAsNull)
{
    std::vector<Node> out;
    const QJsonArray source = array.toArray();
    for (const QJsonValue& element : source) {
        const QJsonObject job = element.toObject();
        const QJsonObject content = job.value("content").toObject();

        Draft status(content.value("actionStatus").toObject());
        status.prefixKeysInOrder(actionStatusKeys(), emptyTextAsNull);
        Draft contentDraft(content);
        contentDraft.set(QStringLiteral("actionStatus"), status.finish());

        Draft jobDraft(job);
        jobDraft.set(QStringLiteral("content"), contentDraft.finish());
        jobDraft.prefixKeysInOrder(jobKeys(), emptyTextAsNull);
        out.push_back(jobDraft.finish());
    }
    return arrayNode(std::move(out));
}

Node orderedNode(const QJsonObject& node, bool emptyTextAsNull)
{
    Draft draft(node);
    if (node.contains("nodeId"))
        draft.setPrefixed(QStringLiteral("nodeId"), scalarNode(node.value("nodeId").toString()), 3);
    if (node.contains("submitTime"))
        draft.setPrefixed(QStringLiteral("submitTime"), scalarNode(node.value("submitTime").toDouble()), 2);
    if (node.contains("datasets"))
        draft.setPrefixed(QStringLiteral("datasets"), orderedDataSets(node.value("datasets"), emptyTextAsNull), 1);
    if (node.contains("jobs"))
        draft.setPrefixed(QStringLiteral("jobs"), orderedJobs(node.value("jobs"), emptyTextAsNull), 1);
    if (node.contains("activities"))
        draft.setPrefixed(QStringLiteral("activities"),
                          orderedList(node.value("activities"), activityKeys(), emptyTextAsNull), 1);
    return draft.finish();
}

// --- writer -------------------------------------------------------------------

void writeScalar(const QJsonValue& value, QByteArray& out)
{
    // Qt writes numbers and escapes strings; take its text without "[" "]".
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out.append(text.constData() + 1, text.size() - 2);
}

void writeValue(const Node& node, QByteArray& out, int indent, bool compact);

// Qt's text of an object, its lines indented to stand at `indent`.
void writeQtObject(const QJsonObject& object, QByteArray& out, int indent, bool compact)
{
    QByteArray text = QJsonDocument(object).toJson(compact ? QJsonDocument::Compact : QJsonDocument::Indented);
    if (compact) {
        out += text;
        return;
    }
    if (text.endsWith('\n'))
        text.chop(1);
    // A line break in the text is always layout: strings hold theirs escaped.
    const QByteArray pad(4 * indent, ' ');
    int from = 0;
    for (int at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', from)) {
        out.append(text.constData() + from, at + 1 - from);
        out += pad;
        from = at + 1;
    }
    out.append(text.constData() + from, text.size() - from);
}

// A plain array element by element (no text of the whole array at once),
// laid out as Qt lays it out.
void writePlainArray(const QJsonArray& array, QByteArray& out, int indent, bool compact)
{
    out += compact ? "[" : "[\n";
    const QByteArray pad(compact ? 0 : 4 * (indent + 1), ' ');
    for (int i = 0; i < array.size(); ++i) {
        out += pad;
        writeValue(plainNode(array.at(i)), out, indent + (compact ? 0 : 1), compact);
        if (i + 1 < array.size())
            out += compact ? "," : ",\n";
        else if (!compact)
            out += '\n';
    }
    out += QByteArray(4 * indent, ' ');
    out += ']';
}

void writeMembers(const Node& node, QByteArray& out, int indent, bool compact)
{
    const QByteArray pad(4 * indent, ' ');
    for (std::size_t i = 0; i < node.members.size(); ++i) {
        out += pad;
        writeScalar(QJsonValue(node.members[i].key), out);
        out += compact ? ":" : ": ";
        writeValue(node.members[i].value, out, indent, compact);
        if (i + 1 < node.members.size())
            out += compact ? "," : ",\n";
        else if (!compact)
            out += '\n';
    }
}

void writeElements(const Node& node, QByteArray& out, int indent, bool compact)
{
    const QByteArray pad(4 * indent, ' ');
    for (std::size_t i = 0; i < node.elements.size(); ++i) {
        out += pad;
        writeValue(node.elements[i], out, indent, compact);
        if (i + 1 < node.elements.size())
            out += compact ? "," : ",\n";
        else if (!compact)
            out += '\n';
    }
}

void writeValue(const Node& node, QByteArray& out, int indent, bool compact)
{
    switch (node.kind) {
    case Node::Scalar:
        writeScalar(node.scalar, out);
        return;
    case Node::Plain:
        if (node.scalar.isObject())
            writeQtObject(node.scalar.toObject(), out, indent, compact);
        else
            writePlainArray(node.scalar.toArray(), out, indent, compact);
        return;
    case Node::Object:
        out += compact ? "{" : "{\n";
        writeMembers(node, out, indent + (compact ? 0 : 1), compact);
        out += QByteArray(4 * indent, ' ');
        out += '}';
        return;
    case Node::Array:
        out += compact ? "[" : "[\n";
        writeElements(node, out, indent + (compact ? 0 : 1), compact);
        out += QByteArray(4 * indent, ' ');
        out += ']';
        return;
    }
}

QByteArray writeDocument(const Node& top, bool compact)
{
    QByteArray out;
    writeValue(top, out, 0, compact);
    if (!compact)
        out += '\n';
    return out;
}

} // namespace

QByteArray Utils::toOrderedJson(const QJsonDocument& document, bool emptyTextAsNull, QJsonDocument::JsonFormat format)
{
    QJsonObject top = document.object();
    const QJsonObject firstNode = top.value("nodes").toArray().at(0).toObject();

    // The top level keeps the writer's order; "nodes" holds the first node only.
    Draft topDraft(top);
    topDraft.set(QStringLiteral("nodes"), arrayNode({orderedNode(firstNode, emptyTextAsNull)}));
    return writeDocument(topDraft.finish(), format == QJsonDocument::Compact);
}

void Utils::setJsonValueByPath(QJsonDocument& document, const QString& path, const QJsonValue& value)
{
    QJsonValue content = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    setJsonSubValueByPath(content, path, value);
    if (content.isArray())
        document.setArray(content.toArray());
    else
        document.setObject(content.toObject());
}

void Utils::setJsonSubValueByPath(QJsonValue& target, const QString& path, const QJsonValue& value)
{
    const int dot = path.indexOf(QLatin1Char('.'));
    const int open = path.indexOf(QLatin1Char('['));
    const int close = path.indexOf(QLatin1Char(']'));

    bool isNumber = false;
    int index = (open >= 0 ? path.mid(open + 1, close > open ? close - open - 1 : -1) : path).toInt(&isNumber);
    if (!isNumber)
        index = 0;

    QString name;
    QString rest;
    if (open >= 0 && (dot < 0 || open < dot)) {
        name = path.left(open);
        rest = close <= 0 ? QString() : path.mid(close + 1);
        if (rest.startsWith(QLatin1Char('.')))
            rest.remove(0, 1);
    } else {
        name = dot < 0 ? path : path.left(dot);
        rest = dot <= 0 ? QString() : path.mid(dot + 1);
    }

    if (!target.isObject() && !target.isArray()) {
        target = value;
        return;
    }

    // An array target is addressed by the index; out of range leaves it as is.
    QJsonValue child;
    if (target.isObject()) {
        const QJsonValue member = target.toObject().value(name);
        child = (member.isUndefined() || member.isNull()) ? QJsonValue(QJsonObject()) : member;
    } else {
        const QJsonArray array = target.toArray();
        if (index < 0 || index >= array.size())
            return;
        child = array.at(index);
    }

    if (rest.isEmpty()) {
        child = value;
    } else if (child.isArray()) {
        QJsonArray array = child.toArray();
        if (index >= 0 && index < array.size()) {
            QJsonValue element = array.at(index);
            setJsonSubValueByPath(element, rest, value);
            array.replace(index, element);
        }
        child = array;
    } else if (child.isObject()) {
        setJsonSubValueByPath(child, rest, value);
    } else {
        child = value;
    }

    if (target.isObject()) {
        QJsonObject object = target.toObject();
        object.insert(name, child);
        target = object;
    } else {
        QJsonArray array = target.toArray();
        array.replace(index, child);
        target = array;
    }
}
