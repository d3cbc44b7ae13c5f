// Requests of corvanta-cli on the custom-field socket: one message per
// request, checked against the copies, answered with the completed message.
// Changes go into the queues that the heartbeat submits.

#include "qt-svclib/workers/customfields/customfields_worker.h"

#include "agent-common/json_document.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-svclib/services/secure_chain_tokens.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>

using CFAdaptor::CDCFAttribute;
using CFAdaptor::CDInstance;
using CFAdaptor::CFAttribute;
using CFAdaptor::CFDeviceTag;
using CFAdaptor::CFOperation;
using Type = CFAdaptor::CFAttribute::Type;

struct CustomFieldsWorker::Request {
    QString connection;
    CFOperation op;
    int fieldIndex = 0;
    int cdIndex = 0;
    bool retried = false;
    QStringList missing;
    QStringList secure;
    QStringList unsupported;
};

namespace {

const QString kReadOnly = QStringLiteral("Unable to update read-only attribute");
const QString kWriteOnly = QStringLiteral("Unable to read write-only attribute");

bool oneOf(int code, std::initializer_list<int> codes)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool maySecure(int c) { return oneOf(c, {100, 150, 200, 250, 750, 950, 1000, 1050, 1100, 1150, 2025, 2075, 2100, 2200}); }
// Every tag command needs a registered token: the internal lists give the
// same data as the public ones.
bool needsToken(int c) { return oneOf(c, {2000, 2025, 2050, 2075, 2100, 2200}); }
bool refreshesDevice(int c) { return oneOf(c, {100, 150, 200, 300}); }
bool refreshesDocs(int c) { return oneOf(c, {750, 950, 1000, 1100}); }

qint64 nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               Corvanta::Common::Clock::instance().now().time_since_epoch())
        .count();
}

// The agent's own check of a value a client wants written (the tool checks
// it too, but any local user can write to the socket).
bool checkWrittenValue(const CFAttribute& field, QString& error)
{
    const QJsonValue value = field.rawValue;
    switch (field.type()) {
    case Type::NODE_MULTI_SELECT:
    case Type::CLIENT_MULTI_SELECT:
    case Type::CLIENT_LOCATION_MULTI_SELECT:
    case Type::NODE_DROPDOWN:
    case Type::CLIENT_DROPDOWN:
    case Type::CLIENT_LOCATION_DROPDOWN:
    case Type::ATTACHMENT:
    case Type::UNKNOWN:
        error = QStringLiteral("Field is read-only");
        return false;
    default:
        break;
    }
    if (value.isNull())
        return true; // a cleared value
    switch (field.type()) {
    case Type::WYSIWYG: {
        const QJsonObject o = value.toObject();
        if (!value.isObject() || !o.value(QLatin1String("html")).isString()
            || !o.value(QLatin1String("text")).isString()) {
            error = QStringLiteral("Value should be an object of 'html' and 'text'");
            return false;
        }
        const int length = o.value(QLatin1String("html")).toString().size();
        if (length > 200000) {
            error = QStringLiteral("Value length (%1) should be less than %2 characters").arg(length).arg(200000);
            return false;
        }
        return true;
    }
    case Type::IDENTIFIER:
        if (!value.isString() || value.toString().contains(QLatin1Char(' ')) || value.toString().size() > 200) {
            error = QStringLiteral("Value cannot contain spaces");
            return false;
        }
        return true;
    case Type::CHECKBOX:
        if (!value.isBool()) {
            error = QStringLiteral("Acceptable values: 0, false, 1, true");
            return false;
        }
        return true;
    case Type::NUMERIC:
    case Type::DECIMAL:
    case Type::DATE:
    case Type::DATE_TIME:
    case Type::TIME:
        if (!value.isDouble()) {
            error = QStringLiteral("Value should be a number");
            return false;
        }
        break;
    default:
        if (!value.isString()) {
            error = QStringLiteral("Value should be a text");
            return false;
        }
        break;
    }
    // The type's own rules, on the value's text form.
    CFAttribute probe = field;
    return probe.setValue(field.valueToString(), error);
}

} // namespace

void CustomFieldsWorker::handleClientMessage()
{
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    if (!socket) {
        VRLOG_ERROR("CF ipc client is NULL in client message.");
        return;
    }
    const QString name = socket->objectName();
    if (!m_clientConnections.contains(name)) {
        VRLOG_ERROR("The client connection was not found in the list of current connection.");
        return;
    }
    // Each new byte is scanned once, here, for the end of a request.
    CFAdaptor::MessageReader& buffer = m_clientBuffers[socket->socketDescriptor()];
    buffer.append(socket->readAll());
    switch (m_peerLimits.hold(reinterpret_cast<quintptr>(socket), buffer.pendingBytes())) {
    case LocalPeerLimits::Hold::Ok:
        break;
    case LocalPeerLimits::Hold::OverConnectionCap:
        dropClient(socket, QStringLiteral("%1 bytes without a complete request").arg(buffer.pendingBytes()));
        return;
    case LocalPeerLimits::Hold::OverAccountShare:
    case LocalPeerLimits::Hold::OverSharedPool:
        dropClient(socket, QStringLiteral("the socket's clients hold too many bytes"));
        return;
    }
    processBuffer(name);
}

void CustomFieldsWorker::processBuffer(const QString& connectionName)
{
    // A connection's requests are answered in order: while one waits (a fetch
    // or a retry step) the next stays in the buffer. So do they while the
    // client leaves earlier replies unread.
    if (m_busyConnections.contains(connectionName))
        return;
    QLocalSocket* socket = m_clientConnections.value(connectionName);
    if (!socket || socket->bytesToWrite() > MaxUnreadReplyBytes)
        return;
    auto bufferIt = m_clientBuffers.find(socket->socketDescriptor());
    if (bufferIt == m_clientBuffers.end())
        return;
    QByteArray message;
    switch (bufferIt->next(message)) {
    case CFAdaptor::MessageReader::Result::NeedMore:
        if (bufferIt->pendingBytes() > 0 && AgentLogger::isVerbose() &&
            lineOnce("CFOperation: JsonParseError, wait for next chunk", peerSource(connectionName)))
            VRLOG_DEBUG("CFOperation: JsonParseError, wait for next chunk {} {}", bufferIt->pendingBytes(),
                        "no complete object yet");
        return;
    case CFAdaptor::MessageReader::Result::Invalid:
        dropClient(socket, QStringLiteral("bytes that cannot begin a request"));
        return;
    case CFAdaptor::MessageReader::Result::Message:
        break;
    }
    m_peerLimits.hold(reinterpret_cast<quintptr>(socket), bufferIt->pendingBytes());
    QJsonParseError parseError{};
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(message, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        dropClient(socket, QStringLiteral("a request that is no JSON object: %1").arg(parseError.errorString()));
        return;
    }
    const QJsonObject object = document.object();
    auto request = std::make_shared<Request>();
    request->connection = connectionName;
    request->op = CFOperation::fromJson(object);
    if (request->op.cmd == CFOperation::Undefined) {
        if (lineOnce("We couldn't parse the input data", peerSource(connectionName)))
            VRLOG_ERROR("We couldn't parse the input data {}", maskedRequestText(object).left(4096));
        sendReplyToClient(connectionName, QJsonDocument(request->op.toJson()).toJson(QJsonDocument::Compact));
        armRequestTimer(connectionName, true);
        // A next request that came with this one is answered too.
        QMetaObject::invokeMethod(this, [this, connectionName] { processBuffer(connectionName); },
                                  Qt::QueuedConnection);
        return;
    }
    if (AgentLogger::isVerbose() && lineOnce("CF request", peerSource(connectionName)))
        VRLOG_DEBUG("CF request {}", maskedRequestText(object).left(4096));
    m_busyConnections.insert(connectionName);
    armRequestTimer(connectionName, false);
    runRequest(request);
}

QString CustomFieldsWorker::maskedRequestText(const QJsonObject& object) const
{
    const QString stars = QStringLiteral("********");
    QJsonObject masked = object;
    if (masked.contains(QLatin1String("secureChainToken")))
        masked.insert(QLatin1String("secureChainToken"), stars);
    auto maskField = [&stars](QJsonObject field) {
        if (field.value(QLatin1String("attributeType")).toString().toUpper() == QLatin1String("TEXT_ENCRYPTED")
            && field.contains(QLatin1String("value")))
            field.insert(QLatin1String("value"), stars);
        return field;
    };
    QJsonArray fields;
    for (const QJsonValue& f : object.value(QLatin1String("fields")).toArray())
        fields.append(maskField(f.toObject()));
    if (object.contains(QLatin1String("fields")))
        masked.insert(QLatin1String("fields"), fields);
    QJsonArray cdFields;
    for (const QJsonValue& f : object.value(QLatin1String("cdFields")).toArray()) {
        QJsonObject entry = f.toObject();
        entry.insert(QLatin1String("attribute"), maskField(entry.value(QLatin1String("attribute")).toObject()));
        cdFields.append(entry);
    }
    if (object.contains(QLatin1String("cdFields")))
        masked.insert(QLatin1String("cdFields"), cdFields);
    return QString::fromUtf8(QJsonDocument(masked).toJson(QJsonDocument::Compact));
}

int CustomFieldsWorker::nextRetryDelay()
{
    const int n = m_missingFieldRetryDelays.size();
    int i = m_missingFieldRetryIndex;
    if (i < 0 || i >= n) {
        i = n - 1;
        m_missingFieldRetryIndex = n - 1;
        if (m_missingFieldRetryDelays.at(n - 1) == 1000)
            return -1;
    }
    const int d = m_missingFieldRetryDelays.at(i);
    if (i < n - 1)
        m_missingFieldRetryIndex = i + 1;
    return d == 1000 ? -1 : d;
}

void CustomFieldsWorker::runRequest(const std::shared_ptr<Request>& r)
{
    CFOperation& op = r->op;
    const int cmd = op.cmd;
    // The wait of a retry step runs on a timer: the request is parked and the
    // worker's thread goes on with other clients and the heartbeat.
    auto park = [this, r](int seconds, std::atomic<bool>& lazy) {
        std::atomic<bool>* flag = &lazy;
        delay_(seconds * 1000, this, [this, r, flag] {
            flag->store(true);
            runRequest(r);
        });
    };

    while (r->fieldIndex < op.fields.size()) {
        const CFAttribute wanted = op.fields.at(r->fieldIndex);
        const QList<CFAttribute> cache = cachedCFAttributes();
        const int index = cache.indexOf(wanted);
        if (index < 0 && !r->retried && refreshesDevice(cmd)) {
            r->retried = true;
            const int delay = nextRetryDelay();
            if (delay > 0) {
                park(delay, m_lazyLoadAttrsRequired);
                return;
            }
            if (delay == 0)
                m_lazyLoadAttrsRequired.store(true);
            continue;
        }
        if (index < 0) {
            r->missing << wanted.attributeName;
        } else {
            const CFAttribute& found = cache.at(index);
            if (found.type() == Type::TEXT_ENCRYPTED)
                r->secure << found.attributeName;
            if (found.type() == Type::UNKNOWN)
                r->unsupported << QStringLiteral("%1 (%2)").arg(found.attributeName, found.typeString());
        }
        ++r->fieldIndex;
        r->retried = false;
    }

    while (r->cdIndex < op.cdFields.size()) {
        const CDCFAttribute wanted = op.cdFields.at(r->cdIndex);
        if (wanted.attribute.attributeName.isEmpty()) {
            ++r->cdIndex;
            continue;
        }
        const QList<CDCFAttribute> cache = cachedCDAttributes();
        int index = cache.indexOf(wanted);
        if (index < 0 && !r->retried && refreshesDocs(cmd)) {
            r->retried = true;
            const int delay = nextRetryDelay();
            if (delay > 0) {
                park(delay, m_lazyLoadForCDAttrs);
                return;
            }
            if (delay == 0)
                m_lazyLoadForCDAttrs.store(true);
            continue;
        }
        if (index < 0) {
            for (int i = 0; i < cache.size(); ++i) {
                if (cache.at(i).attribute == wanted.attribute
                    && cache.at(i).instance.cdTemplate.id == wanted.instance.cdTemplate.id) {
                    index = i;
                    break;
                }
            }
        }
        if (index < 0) {
            r->missing << wanted.attribute.attributeName;
        } else {
            const CFAttribute& found = cache.at(index).attribute;
            if (found.type() == Type::TEXT_ENCRYPTED)
                r->secure << found.attributeName;
            if (found.type() == Type::UNKNOWN)
                r->unsupported << QStringLiteral("%1 (%2)").arg(found.attributeName, found.typeString());
        }
        ++r->cdIndex;
        r->retried = false;
    }
    finishRequest(r);
}

void CustomFieldsWorker::finishRequest(const std::shared_ptr<Request>& r)
{
    CFOperation& op = r->op;
    const int cmd = op.cmd;
    const QString joiner = QStringLiteral(", ");
    bool refused = true;
    if (!r->missing.isEmpty()) {
        op.res = 1;
        op.errorText = QStringLiteral("Unable to find the specified field: %1").arg(r->missing.join(joiner));
        op.fields.clear();
        op.cdFields.clear();
    } else if (!r->secure.isEmpty() && !maySecure(cmd)) {
        op.res = 1;
        op.errorText = QStringLiteral("Unable to operate with security fields: %1").arg(r->secure.join(joiner));
        op.fields.clear();
    } else if ((!r->secure.isEmpty() || needsToken(cmd))
               && !Corvanta::Common::isValidSecureChainToken(op.secureChainToken)) {
        op.res = 1;
        op.errorText = needsToken(cmd)
                           ? QStringLiteral("Access to tags is possible only from automation script")
                           : QStringLiteral("Access to requested secure field value possible only from automation script");
    } else if (!r->unsupported.isEmpty()) {
        op.res = 1;
        op.errorText =
            QStringLiteral("Unable to operate with unsupported field types: %1").arg(r->unsupported.join(joiner));
        op.fields.clear();
    } else {
        refused = false;
        executeCommand(*r);
    }
    if ((refused || op.res != 0) && lineOnce("CF request refused", peerSource(r->connection)))
        VRLOG_WARN("CF request {} refused for {}: {}", CFOperation::cmdToStr(op.cmd),
                   m_peerCredentials.value(r->connection, QStringLiteral("uid=? pid=?")), op.errorText.left(4096));
    sendReplyToClient(r->connection, QJsonDocument(op.toJson()).toJson(QJsonDocument::Compact));
    m_busyConnections.remove(r->connection);
    armRequestTimer(r->connection, true);
    // The next request of the connection, from the event loop: a client that
    // sends many at once must not deepen this call chain.
    const QString connection = r->connection;
    QMetaObject::invokeMethod(this, [this, connection] { processBuffer(connection); }, Qt::QueuedConnection);
}

void CustomFieldsWorker::executeCommand(Request& r)
{
    CFOperation& op = r.op;
    const int cmd = op.cmd;
    op.res = 0;
    op.errorText.clear();
    auto fail = [&op](const QString& text) {
        op.res = 1;
        op.errorText = text;
    };
    auto notFound = [&fail](const QString& name) {
        fail(QStringLiteral("Unable to find the specified field: %1").arg(name));
    };
    const bool tokenValid = Corvanta::Common::isValidSecureChainToken(op.secureChainToken);

    if (oneOf(cmd, {100, 150, 200, 250, 300, 450})) {
        if (op.fields.size() != 1)
            return fail(QStringLiteral("Field list has wrong length"));
        const CFAttribute wanted = op.fields.takeFirst();
        const QList<CFAttribute> cache = cachedCFAttributes();
        const int index = cache.indexOf(wanted);
        if (index < 0)
            return notFound(wanted.attributeName);
        const CFAttribute cached = cache.at(index);
        CFAttribute field = cached;
        bool pending = false;
        {
            QMutexLocker lock(&dataMutex_);
            const int p = m_pendingAttributes.indexOf(wanted);
            if (p >= 0) {
                field = m_pendingAttributes.at(p);
                pending = true;
            }
        }
        if (cmd == 200 || cmd == 250) {
            // The change is the cached definition with the requested value:
            // nothing else a client sends may redirect the write.
            field = cached;
            field.rawValue = cmd == 250 ? QJsonValue(QJsonValue::Null) : wanted.rawValue;
            if (field.scriptPermission == QLatin1String("READ_ONLY"))
                return fail(kReadOnly);
            QString error;
            if (!checkWrittenValue(field, error))
                return fail(QStringLiteral("Wrong value format for field '%1': %2").arg(field.attributeName, error));
            if (field.type() == Type::TEXT_ENCRYPTED)
                clearExtraCachedDeviceValues();
            field.updateTime = nowSeconds();
            {
                QMutexLocker lock(&dataMutex_);
                m_pendingAttributes.removeAll(field);
                m_pendingAttributes.append(field);
                m_sendAloneAttrs.remove(field.attributeName.toLower());
            }
            persistQueue(Queue::Attributes);
        }
        if (cmd == 150)
            field.rawValue = QJsonValue(QJsonValue::Null);
        if (cmd == 100) {
            if (field.scriptPermission == QLatin1String("WRITE_ONLY"))
                return fail(kWriteOnly);
            if (field.type() == Type::TEXT_ENCRYPTED && !pending) {
                const auto secure = retrieveDeviceSecureValueById(field.valueId);
                if (!secure.second)
                    return fail(QStringLiteral("Unable to get secure field value"));
                field.rawValue = secure.first;
            }
        }
        op.fields = {field};
        return;
    }

    if (cmd == 400) {
        QList<CFAttribute> list;
        for (const CFAttribute& a : cachedCFAttributes()) {
            if (a.type() != Type::TEXT_ENCRYPTED)
                list.append(a);
        }
        for (const CFAttribute& p : pendingAttributes()) {
            list.removeAll(p);
            if (p.type() != Type::TEXT_ENCRYPTED)
                list.append(p);
        }
        std::stable_sort(list.begin(), list.end(), CFAdaptor::cfAttrLessByName);
        op.fields = list;
        return;
    }

    if (cmd == 500) {
        op.templates.clear();
        for (const CDCFAttribute& a : cachedCDAttributes()) {
            if (!op.templates.contains(a.instance.cdTemplate))
                op.templates.append(a.instance.cdTemplate);
        }
        return;
    }

    if (cmd == 600) {
        if (op.cmdParams.isEmpty() || op.cmdParams.first().isEmpty()) {
            op.fields.clear();
            return fail(QStringLiteral("Please specify Template Id or Name."));
        }
        const QString wanted = op.cmdParams.first();
        op.instances.clear();
        for (const CDCFAttribute& a : cachedCDAttributes()) {
            const bool ofTemplate = a.instance.cdTemplate.id == wanted
                                    || a.instance.cdTemplate.name.compare(wanted, Qt::CaseInsensitive) == 0;
            if (ofTemplate && !op.instances.contains(a.instance))
                op.instances.append(a.instance);
        }
        return;
    }

    const bool byDocument = oneOf(cmd, {700, 750, 1000, 1050, 1075});
    const bool byTemplate = oneOf(cmd, {900, 950, 1100, 1150, 1175});
    if (byDocument || byTemplate || cmd == 800) {
        if (op.cdFields.size() != 1)
            return fail(QStringLiteral("Field list has wrong length"));
        const CDCFAttribute wanted = op.cdFields.takeFirst();
        const QList<CDCFAttribute> cache = cachedCDAttributes();
        const int index = cache.indexOf(wanted);
        if (cmd == 800) {
            if (index < 0)
                return notFound(wanted.attribute.attributeName);
            if (cache.at(index).attribute.scriptPermission == QLatin1String("WRITE_ONLY"))
                return fail(kWriteOnly);
            op.cdFields = {cache.at(index)};
            return;
        }
        int sameTemplate = -1;
        for (int i = 0; i < cache.size(); ++i) {
            if (cache.at(i).attribute == wanted.attribute
                && cache.at(i).instance.cdTemplate.id == wanted.instance.cdTemplate.id) {
                sameTemplate = i;
                break;
            }
        }
        // The definition a write is built from: the cached field, or for a
        // document not made yet, the template's field under the requested
        // document name (no id: the server assigns it).
        CDCFAttribute definition;
        bool haveDefinition = false;
        CDCFAttribute field;
        if (byTemplate) {
            if (cache.count(wanted) >= 2) {
                op.cdFields.clear();
                return fail(QStringLiteral("Name/Id required for specified template"));
            }
            if (index < 0)
                return notFound(wanted.attribute.attributeName);
            field = cache.at(index);
            definition = field;
            haveDefinition = true;
        } else if (index >= 0) {
            field = cache.at(index);
            definition = field;
            haveDefinition = true;
        } else {
            field = wanted;
            if (sameTemplate >= 0) {
                if (wanted.attribute.scriptPermission.isEmpty() && wanted.attribute.entityType.isEmpty())
                    field.attribute = cache.at(sameTemplate).attribute;
                definition.attribute = cache.at(sameTemplate).attribute;
                definition.instance.name = wanted.instance.name;
                definition.instance.created = false;
                definition.instance.cdTemplate = cache.at(sameTemplate).instance.cdTemplate;
                haveDefinition = true;
            }
        }
        {
            QMutexLocker lock(&dataMutex_);
            const int p = m_pendingDocAttributes.indexOf(wanted);
            if (p >= 0)
                field = m_pendingDocAttributes.at(p);
        }
        if (oneOf(cmd, {1000, 1050, 1100, 1150})) {
            if (!m_isDocumentationDelegate.load()) {
                op.cdFields.clear();
                return fail(QStringLiteral("Documentation read/write delegate is disabled for this device. Only "
                                           "read-only functionality available"));
            }
            if (!haveDefinition)
                return notFound(wanted.attribute.attributeName);
            field = definition;
            field.attribute.rawValue =
                oneOf(cmd, {1050, 1150}) ? QJsonValue(QJsonValue::Null) : wanted.attribute.rawValue;
            if (field.attribute.scriptPermission == QLatin1String("READ_ONLY"))
                return fail(kReadOnly);
            QString error;
            if (!checkWrittenValue(field.attribute, error))
                return fail(QStringLiteral("Wrong value format for field '%1': %2")
                                .arg(field.attribute.attributeName, error));
            field.attribute.updateTime = nowSeconds();
            {
                QMutexLocker lock(&dataMutex_);
                m_pendingDocAttributes.removeAll(field);
                m_pendingDocAttributes.append(field);
                m_sendAloneDocs.remove(sendAloneKey(field));
            }
            persistQueue(Queue::Documentation);
        }
        if (cmd == 750 || cmd == 950)
            field.attribute.rawValue = QJsonValue(QJsonValue::Null);
        if ((cmd == 700 || cmd == 900) && field.attribute.scriptPermission == QLatin1String("WRITE_ONLY"))
            return fail(kWriteOnly);
        op.cdFields = {field};
        return;
    }

    if (cmd == 810 || cmd == 820) {
        if (op.cdFields.size() != 1)
            return fail(QStringLiteral("Field list has wrong length"));
        const CDCFAttribute wanted = op.cdFields.takeFirst();
        QList<CDCFAttribute> list;
        for (CDCFAttribute a : cachedCDAttributes()) {
            if (!(a.instance == wanted.instance))
                continue;
            // A secure value is shown only to the scripts the agent runs.
            if (a.attribute.type() == Type::TEXT_ENCRYPTED && !tokenValid)
                a.attribute.rawValue = QJsonValue(QJsonValue::Null);
            list.append(a);
        }
        std::stable_sort(list.begin(), list.end(), CFAdaptor::cdcfAttrLessByName);
        op.cdFields = list;
        return;
    }

    if (cmd == 2000 || cmd == 2025) {
        const QList<CFDeviceTag> assigned = cachedAssignedDeviceTags();
        const QList<CFDeviceTag> removed = pendingRemovedTags();
        op.cfTags.clear();
        for (const CFDeviceTag& t : assigned) {
            if (!removed.contains(t))
                op.cfTags.append(t);
        }
        op.cfTags.append(pendingAssignedTags());
        return;
    }

    if (cmd == 2050 || cmd == 2075) {
        op.cfTags = cachedAvailableDeviceTags();
        return;
    }

    if (cmd == 2100 || cmd == 2200) {
        if (op.cfTags.size() != 1)
            return fail(QStringLiteral("Field list has wrong length"));
        CFDeviceTag tag = op.cfTags.takeFirst();
        // The server knows tags by id: a tag named by the client is the
        // available tag of that name or id.
        const QList<CFDeviceTag> available = cachedAvailableDeviceTags();
        const int known = available.indexOf(tag);
        if (known >= 0)
            tag = available.at(known);
        const QList<CFDeviceTag> assigned = cachedAssignedDeviceTags();
        bool changed = false;
        {
            QMutexLocker lock(&dataMutex_);
            if (cmd == 2100) {
                if (!assigned.contains(tag) || m_pendingRemovedTags.contains(tag)) {
                    m_pendingAssignedTags.removeAll(tag);
                    m_pendingRemovedTags.removeAll(tag);
                    m_pendingAssignedTags.append(tag);
                    changed = true;
                }
            } else if (assigned.contains(tag) || m_pendingAssignedTags.contains(tag)) {
                m_pendingRemovedTags.removeAll(tag);
                m_pendingAssignedTags.removeAll(tag);
                m_pendingRemovedTags.append(tag);
                changed = true;
            }
        }
        if (!changed)
            return fail(cmd == 2100 ? QStringLiteral("Tag with this name is already assigned")
                                    : QStringLiteral("No tag with this name is found in the assigned list"));
        persistQueue(Queue::AddedTags);
        persistQueue(Queue::RemovedTags);
        return;
    }

    fail(QStringLiteral("Undefined command"));
}
