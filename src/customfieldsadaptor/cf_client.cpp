#include "customfieldsadaptor/cf_client.h"

#include "customfieldsadaptor/cf_ipc.h"
#include "customfieldsadaptor/cf_message_scanner.h"
#include "customfieldsadaptor/cf_operation.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTextStream>

#include <atomic>
#include <memory>
#include <optional>

namespace CFAdaptor {

namespace {

const int kReplyRounds = 60;
std::atomic<int> g_replyRoundMs{500};

const QString kUndefinedField = QStringLiteral("Undefined field");
const QString kWriteOnly = QStringLiteral("Unable to read write-only attribute");
const QString kReadOnly = QStringLiteral("Unable to update read-only attribute");

using Check = std::optional<QString>;

// One connection to the agent, dropped when the operation returns.
class Connection {
public:
    ~Connection() { socket_.abort(); }

    bool open(QString& error)
    {
        if (!openIPCChannel(socket_, error))
            return false;
        stream_ = std::make_unique<QTextStream>(&socket_);
        stream_->setCodec("UTF-8");
        return true;
    }

    CFOperation exchange(const CFOperation& request) { return exchangeOn(*stream_, request); }

    // The compute-field lookup goes through a stream of its own.
    CFOperation exchangeOnSecondStream(const CFOperation& request)
    {
        QTextStream second(&socket_);
        second.setCodec("UTF-8");
        return exchangeOn(second, request);
    }

private:
    CFOperation exchangeOn(QTextStream& stream, const CFOperation& request)
    {
        stream << QString::fromUtf8(QJsonDocument(request.toJson()).toJson(QJsonDocument::Compact));
        stream.flush();
        while (socket_.bytesToWrite() > 0) {
            if (!socket_.waitForBytesWritten(replyWaitRoundMs()))
                break;
        }
        return CFOperation::fromJson(readFullSocketResponseSync(socket_, stream));
    }

    QLocalSocket socket_;
    std::unique_ptr<QTextStream> stream_;
};

CommandResult failure(const QString& text)
{
    return {1, text};
}

CommandResult unreachable(const QString& error)
{
    return failure(QStringLiteral("Unable to establish IPC to the agent: %1").arg(error));
}

void clearValues(CFOperation& reply)
{
    for (CFAttribute& a : reply.fields)
        a.clearValue();
    for (CDCFAttribute& f : reply.cdFields)
        f.attribute.clearValue();
}

CommandResult render(CFOperation reply, OutFormat format, const QString& listing = QString(),
                     bool clearForText = false, bool clearForJson = false)
{
    const int code = reply.res == 0 ? 0 : 1;
    if (format == OutFormat::Json) {
        if (clearForJson)
            clearValues(reply);
        return {code, QString::fromUtf8(QJsonDocument(reply.toJson()).toJson(QJsonDocument::Compact))};
    }
    if (clearForText)
        clearValues(reply);
    return {code, reply.toString(listing)};
}

Check checkRead(const CFOperation& reply)
{
    if (reply.res != 0)
        return reply.errorText;
    if (reply.fields.isEmpty())
        return kUndefinedField;
    if (reply.fields.first().scriptPermission == QLatin1String("WRITE_ONLY"))
        return kWriteOnly;
    return std::nullopt;
}

Check checkDocRead(const CFOperation& reply)
{
    if (reply.res != 0)
        return reply.errorText;
    if (reply.cdFields.isEmpty())
        return kUndefinedField;
    if (reply.cdFields.first().attribute.scriptPermission == QLatin1String("WRITE_ONLY"))
        return kWriteOnly;
    return std::nullopt;
}

Check checkDeviceWrite(const CFOperation& reply)
{
    if (reply.res != 0)
        return reply.errorText;
    if (reply.fields.isEmpty())
        return kUndefinedField;
    const CFAttribute& a = reply.fields.first();
    if (a.scriptPermission == QLatin1String("READ_ONLY"))
        return kReadOnly;
    if (!a.hasNodeDefinitionScope())
        return QStringLiteral("Unable to update attribute without 'Device' definition scope");
    return std::nullopt;
}

Check checkDocWrite(const CFOperation& reply)
{
    if (reply.res != 0)
        return reply.errorText;
    if (reply.cdFields.isEmpty())
        return kUndefinedField;
    if (reply.cdFields.first().attribute.scriptPermission == QLatin1String("READ_ONLY"))
        return kReadOnly;
    return std::nullopt;
}

Check checkRes(const CFOperation& reply)
{
    if (reply.res != 0)
        return reply.errorText;
    return std::nullopt;
}

Check checkTags(const CFOperation& reply)
{
    if (reply.res != 0)
        return reply.errorText;
    if (reply.cfTags.isEmpty())
        return kUndefinedField;
    return std::nullopt;
}

CFOperation request(CFOperation::OperationType cmd)
{
    CFOperation op;
    op.cmd = cmd;
    return op;
}

CFOperation fieldRequest(CFOperation::OperationType cmd, const QString& name)
{
    CFOperation op = request(cmd);
    CFAttribute a;
    a.attributeName = name.trimmed();
    op.fields << a;
    return op;
}

CFOperation docRequest(CFOperation::OperationType cmd, const CDCFAttribute& field)
{
    CFOperation op = request(cmd);
    op.cdFields << field;
    return op;
}

bool isNonZeroInteger(const QString& text)
{
    bool ok = false;
    const qint64 n = text.toLongLong(&ok, 10);
    return ok && n != 0;
}

// A field of the document named D in template T (id and name both T).
CDCFAttribute byDocumentName(const QString& templateIdOrName, const QString& documentName, const QString& name)
{
    CDCFAttribute f;
    f.attribute.attributeName = name.trimmed();
    f.instance.name = documentName.trimmed();
    f.instance.cdTemplate.id = templateIdOrName.trimmed();
    f.instance.cdTemplate.name = templateIdOrName.trimmed();
    return f;
}

// A field of the single document of template T; T is also sent as the
// template id when it reads as a non-zero number.
CDCFAttribute byTemplateName(const QString& templateIdOrName, const QString& name)
{
    CDCFAttribute f;
    f.attribute.attributeName = name.trimmed();
    f.instance.cdTemplate.name = templateIdOrName.trimmed();
    if (isNonZeroInteger(templateIdOrName))
        f.instance.cdTemplate.id = templateIdOrName.trimmed();
    return f;
}

// Connects, sends the first request and checks its reply (when a check is
// given); `then` gets the open connection and the reply to finish the command.
template <typename Then>
CommandResult withReply(const CFOperation& op, Check (*check)(const CFOperation&), Then then)
{
    Connection connection;
    QString error;
    if (!connection.open(error))
        return unreachable(error);
    CFOperation reply = connection.exchange(op);
    if (check) {
        if (const Check failed = check(reply))
            return failure(*failed);
    }
    return then(connection, reply);
}

// One request, the reply checked (when a check is given) and rendered.
CommandResult single(const CFOperation& op, OutFormat format, const QString& listing = QString(),
                     Check (*check)(const CFOperation&) = nullptr)
{
    return withReply(op, check,
                     [&](Connection&, const CFOperation& reply) { return render(reply, format, listing); });
}

QString wrongValue(const CFAttribute& field, const QString& error)
{
    return QStringLiteral("Wrong value format for field '%1': %2").arg(field.attributeName, error);
}

// Documentation writes: internal lookup, checks, the entry changed (new value
// or cleared) and sent back as the only entry under the write command.
CommandResult docWrite(CFOperation::OperationType lookup, CFOperation::OperationType write, const CDCFAttribute& field,
                       const std::optional<QString>& value, OutFormat format)
{
    return withReply(docRequest(lookup, field), checkDocWrite, [&](Connection& connection, CFOperation& op) {
        CDCFAttribute entry = op.cdFields.first();
        op.cdFields.clear();
        if (value) {
            QString why;
            if (!entry.attribute.setValue(value->trimmed(), why))
                return failure(wrongValue(entry.attribute, why));
        } else {
            entry.attribute.clearValue();
        }
        op.cdFields << entry;
        op.cmd = write;
        return render(connection.exchange(op), format, QString(), true, false);
    });
}

CommandResult tagWrite(CFOperation::OperationType lookup, CFOperation::OperationType write, const QString& tagName,
                       OutFormat format)
{
    return withReply(request(lookup), checkTags, [&](Connection& connection, CFOperation& op) {
        CFDeviceTag probe;
        probe.name = tagName.trimmed();
        const int index = op.cfTags.indexOf(probe);
        if (index < 0)
            return failure(QStringLiteral("No tag with this name found"));
        const CFDeviceTag found = op.cfTags.at(index);
        op.cfTags = {found};
        op.cmd = write;
        return render(connection.exchange(op), format, QString(), true, false);
    });
}

} // namespace

int replyWaitRoundMs()
{
    return g_replyRoundMs.load();
}

void setReplyWaitRoundMs(int ms)
{
    g_replyRoundMs.store(ms > 0 ? ms : 1);
}

QJsonObject readFullSocketResponseSync(QLocalSocket& socket, QTextStream& stream)
{
    // At most 60 rounds, each waiting up to the round's length for data. A
    // connection the agent closed, or bytes that can never become a reply,
    // end the wait at once; each byte is scanned once for the reply's end.
    const int roundMs = replyWaitRoundMs();
    MessageReader reader;
    for (int round = 0; round < kReplyRounds; ++round) {
        if (socket.bytesAvailable() == 0)
            socket.waitForReadyRead(roundMs);
        reader.append(stream.readAll().toUtf8());
        QByteArray reply;
        const MessageReader::Result result = reader.next(reply);
        if (result == MessageReader::Result::Message)
            return QJsonDocument::fromJson(reply).object();
        if (result == MessageReader::Result::Invalid)
            break;
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
    }
    // No complete reply: the empty object reads as "Unable to fill operation type".
    return QJsonObject();
}

CommandResult ipcGetCF(const QString& name, OutFormat format)
{
    return single(fieldRequest(CFOperation::Get, name), format, QString(), checkRead);
}

CommandResult ipcSetCF(const QString& name, const QString& value, OutFormat format)
{
    return withReply(
        fieldRequest(CFOperation::GetInternal, name), checkDeviceWrite, [&](Connection& connection, CFOperation& op) {
            // "__Other Field__" writes the value of another field.
            QString newValue = value;
            if (value.startsWith(QLatin1String("__")) && value.endsWith(QLatin1String("__"))) {
                QString other = value;
                other.remove(QStringLiteral("__"));
                const CFOperation computed =
                    connection.exchangeOnSecondStream(fieldRequest(CFOperation::Get, other.trimmed().toLower()));
                if (computed.res != 0)
                    return failure(computed.errorText);
                if (computed.fields.isEmpty())
                    return failure(QStringLiteral("Undefined compute field"));
                if (computed.fields.first().scriptPermission == QLatin1String("WRITE_ONLY"))
                    return failure(QStringLiteral("Unable to get write-only compute field"));
                newValue = computed.fields.first().valueToString();
            }

            CFAttribute field = op.fields.first();
            op.fields.clear();
            QString why;
            if (!field.setValue(newValue.trimmed(), why))
                return failure(wrongValue(field, why));
            op.fields << field;
            op.cmd = CFOperation::Set;
            return render(connection.exchange(op), format, QString(), true, false);
        });
}

CommandResult ipcClearCF(const QString& name, OutFormat format)
{
    return withReply(fieldRequest(CFOperation::GetInternal, name), checkDeviceWrite,
                     [&](Connection& connection, CFOperation& op) {
                         CFAttribute field = op.fields.first();
                         field.clearValue();
                         op.fields = {field};
                         op.cmd = CFOperation::Clear;
                         return render(connection.exchange(op), format, QString(), true, true);
                     });
}

CommandResult ipcOptionsCF(const QString& name, OutFormat format)
{
    return single(fieldRequest(CFOperation::Options, name), format);
}

CommandResult ipcGetAll(OutFormat format, QString listing)
{
    return single(request(CFOperation::GetAll), format, listing);
}

CommandResult ipcInfo(const QString& name, OutFormat format)
{
    return single(fieldRequest(CFOperation::Info, name), format);
}

CommandResult ipcTemplatesCF(OutFormat format, QString listing)
{
    return single(request(CFOperation::Templates), format, listing);
}

CommandResult ipcDocumentsCF(const QString& templateIdOrName, OutFormat format, QString listing)
{
    CFOperation op = request(CFOperation::Instances);
    if (!templateIdOrName.isEmpty())
        op.cmdParams << templateIdOrName;
    return single(op, format, listing);
}

CommandResult ipcIGetByDocumentNameCF(const QString& templateIdOrName, const QString& documentName,
                                      const QString& name, OutFormat format)
{
    return single(docRequest(CFOperation::DocsGetByName, byDocumentName(templateIdOrName, documentName, name)),
                  format, QString(), checkDocRead);
}

CommandResult ipcIGetByDocumentIdCF(const QString& documentId, const QString& name, OutFormat format)
{
    CDCFAttribute f;
    f.attribute.attributeName = name.trimmed();
    f.instance.id = documentId.trimmed();
    return single(docRequest(CFOperation::DocsGetById, f), format, QString(), checkDocRead);
}

CommandResult ipcIGetByTemplateNameCF(const QString& templateIdOrName, const QString& name, OutFormat format)
{
    return single(docRequest(CFOperation::DocsGetByTemplateName, byTemplateName(templateIdOrName, name)), format,
                  QString(), checkDocRead);
}

CommandResult ipcIGetAllByIdCF(const QString& documentId, OutFormat format)
{
    CDCFAttribute f;
    f.instance.id = documentId.trimmed();
    return single(docRequest(CFOperation::DocsGetAllById, f), format);
}

CommandResult ipcIGetAllByNameCF(const QString& templateId, const QString& documentName, OutFormat format)
{
    CDCFAttribute f;
    f.instance.name = documentName.trimmed();
    f.instance.cdTemplate.id = templateId.trimmed();
    return single(docRequest(CFOperation::DocsGetAllByName, f), format);
}

CommandResult ipcISetByTemplateNameCF(const QString& templateIdOrName, const QString& name, const QString& value,
                                      OutFormat format)
{
    return docWrite(CFOperation::DocsGetByTemplateNameInternal, CFOperation::DocsSetByTemplateName,
                    byTemplateName(templateIdOrName, name), value, format);
}

CommandResult ipcISetByDocumentNameCF(const QString& templateIdOrName, const QString& documentName,
                                      const QString& name, const QString& value, OutFormat format)
{
    return docWrite(CFOperation::DocsGetByNameInternal, CFOperation::DocsSetByName,
                    byDocumentName(templateIdOrName, documentName, name), value, format);
}

CommandResult ipcIClearByTemplateNameCF(const QString& templateIdOrName, const QString& name, OutFormat format)
{
    return docWrite(CFOperation::DocsGetByTemplateNameInternal, CFOperation::DocsClearByTemplateName,
                    byTemplateName(templateIdOrName, name), std::nullopt, format);
}

CommandResult ipcIClearByDocumentNameCF(const QString& templateIdOrName, const QString& documentName,
                                        const QString& name, OutFormat format)
{
    return docWrite(CFOperation::DocsGetByNameInternal, CFOperation::DocsClearByName,
                    byDocumentName(templateIdOrName, documentName, name), std::nullopt, format);
}

CommandResult ipcIOptionsByTemplateNameCF(const QString& templateIdOrName, const QString& name, OutFormat format)
{
    return single(docRequest(CFOperation::DocsOptionsByTemplateName, byTemplateName(templateIdOrName, name)), format);
}

CommandResult ipcIOptionsByDocumentNameCF(const QString& templateIdOrName, const QString& documentName,
                                          const QString& name, OutFormat format)
{
    return single(
        docRequest(CFOperation::DocsOptionsByName, byDocumentName(templateIdOrName, documentName, name)), format);
}

CommandResult ipcTagGet(OutFormat format)
{
    return single(request(CFOperation::TagGetListAssigned), format, QString(), checkRes);
}

CommandResult ipcTagGetAll(OutFormat format)
{
    return single(request(CFOperation::TagGetListAvailable), format, QString(), checkRes);
}

CommandResult ipcTagSet(const QString& tagName, OutFormat format)
{
    return tagWrite(CFOperation::TagGetListAvailableInternal, CFOperation::TagSet, tagName, format);
}

CommandResult ipcTagClear(const QString& tagName, OutFormat format)
{
    return tagWrite(CFOperation::TagGetListAssignedInternal, CFOperation::TagClear, tagName, format);
}

} // namespace CFAdaptor
