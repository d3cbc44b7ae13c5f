// Submission of the queued custom-field changes on the heartbeat, the stored
// copy of the queues, and custom-field conditions.

#include "qt-svclib/workers/customfields/customfields_worker.h"

#include "agent-common/globals.h"
#include "agent-common/json_document.h"
#include "agent-common/storage/agent_db_config.h"
#include "agent-common/worker_keys.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QPointer>

#include <cmath>

using CFAdaptor::CDCFAttribute;
using CFAdaptor::CDInstance;
using CFAdaptor::CFAttribute;
using CFAdaptor::CFDeviceTag;
using Type = CFAdaptor::CFAttribute::Type;

namespace {

const char* const kQueueKeys[] = {"CustomFieldsPendingAttributes", "CustomFieldsPendingDocAttributes",
                                  "CustomFieldsPendingAssignedTags", "CustomFieldsPendingRemovedTags"};

QByteArray compact(const QJsonArray& array) { return QJsonDocument(array).toJson(QJsonDocument::Compact); }

QJsonObject docToJson(const CDCFAttribute& a)
{
    return QJsonObject{{QStringLiteral("attribute"), a.attribute.toJson()},
                       {QStringLiteral("instance"), a.instance.toJson()}};
}

CDCFAttribute docFromJson(const QJsonObject& o)
{
    CDCFAttribute a;
    a.attribute = CFAttribute::fromJson(o.value(QLatin1String("attribute")).toObject());
    a.instance = CDInstance::fromJson(o.value(QLatin1String("instance")).toObject());
    return a;
}

// Merges returning entries into a queue: a queued change for the same field
// that is at least as new wins; an older one is replaced.
template <typename T, typename Time>
void mergeBack(QList<T>& queue, const QList<T>& returning, Time timeOf)
{
    for (const T& sent : returning) {
        const int i = queue.indexOf(sent);
        if (i < 0)
            queue.append(sent);
        else if (timeOf(queue.at(i)) < timeOf(sent))
            queue[i] = sent;
    }
}

} // namespace

QString CustomFieldsWorker::sendAloneKey(const CDCFAttribute& a)
{
    return a.attribute.attributeName.toLower() + QLatin1Char('\n') + a.instance.id + QLatin1Char('\n')
           + a.instance.name.toLower() + QLatin1Char('\n') + a.instance.cdTemplate.id;
}

// ---- stored queues ------------------------------------------------------------------------

std::shared_ptr<CustomFieldsWorker::AgentSetting> CustomFieldsWorker::queueStore()
{
    if (!queueStoreOpened_) {
        queueStoreOpened_ = true;
        QString directory = dataDirectory_;
        if (directory.isEmpty())
            directory = QString::fromStdString(Corvanta::Common::programDataDir());
        QDir().mkpath(directory); // the database makes its own private storage folder
        auto db = std::make_shared<lumivane::agent::storage::AgentDbConfig>(
            (directory + QStringLiteral("/storage/agent.sqlite3")).toStdString());
        if (db->isOpen())
            queueStore_ = db;
        else
            VRLOG_WARN("Custom field changes are kept in memory only: the agent database is not available");
    }
    return queueStore_;
}

void CustomFieldsWorker::persistQueue(Queue kind)
{
    auto store = queueStore();
    if (!store)
        return;
    QJsonArray array;
    {
        QMutexLocker lock(&dataMutex_);
        // Entries in flight belong to the queue until their result is known.
        // Secure values stay in memory only.
        switch (kind) {
        case Queue::Attributes:
            for (const QList<CFAttribute>* list : {&m_sentAttributes, &m_pendingAttributes})
                for (const CFAttribute& a : *list)
                    if (a.type() != Type::TEXT_ENCRYPTED)
                        array.append(a.toJson());
            break;
        case Queue::Documentation:
            for (const QList<CDCFAttribute>* list : {&m_sentDocAttributes, &m_pendingDocAttributes})
                for (const CDCFAttribute& a : *list)
                    if (a.attribute.type() != Type::TEXT_ENCRYPTED)
                        array.append(docToJson(a));
            break;
        case Queue::AddedTags:
        case Queue::RemovedTags: {
            const bool added = kind == Queue::AddedTags;
            for (const QList<CFDeviceTag>* list : {added ? &m_sentAddedTags : &m_sentRemovedTags,
                                                    added ? &m_pendingAssignedTags : &m_pendingRemovedTags})
                for (const CFDeviceTag& t : *list)
                    array.append(t.toJson());
            break;
        }
        }
    }
    if (!store->WriteSetting(kQueueKeys[static_cast<int>(kind)], compact(array).toStdString()))
        VRLOG_WARN("Unable to store the queued custom field changes");
}

void CustomFieldsWorker::loadQueues()
{
    auto store = queueStore();
    if (!store)
        return;
    auto read = [&store](Queue kind) {
        std::string text;
        if (!store->ReadSetting(kQueueKeys[static_cast<int>(kind)], text))
            return QJsonArray();
        return Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(text)).array();
    };
    QMutexLocker lock(&dataMutex_);
    for (const QJsonValue& v : read(Queue::Attributes)) {
        const CFAttribute a = CFAttribute::fromJson(v.toObject());
        if (!m_pendingAttributes.contains(a))
            m_pendingAttributes.append(a);
    }
    for (const QJsonValue& v : read(Queue::Documentation)) {
        const CDCFAttribute a = docFromJson(v.toObject());
        if (!m_pendingDocAttributes.contains(a))
            m_pendingDocAttributes.append(a);
    }
    for (const QJsonValue& v : read(Queue::AddedTags)) {
        const CFDeviceTag t = CFDeviceTag::fromJson(v.toObject());
        if (!m_pendingAssignedTags.contains(t))
            m_pendingAssignedTags.append(t);
    }
    for (const QJsonValue& v : read(Queue::RemovedTags)) {
        const CFDeviceTag t = CFDeviceTag::fromJson(v.toObject());
        if (!m_pendingRemovedTags.contains(t))
            m_pendingRemovedTags.append(t);
    }
}

// ---- submissions ----------------------------------------------------------------------------

void CustomFieldsWorker::checkGenericAttributesPayloadToSync() { submit(Queue::Attributes); }
void CustomFieldsWorker::checkDocumentationAttributesPayloadToSync() { submit(Queue::Documentation); }
void CustomFieldsWorker::checkAssignedDeviceTagsAddedPayloadToSync() { submit(Queue::AddedTags); }
void CustomFieldsWorker::checkAssignedDeviceTagsRemovedPayloadToSync() { submit(Queue::RemovedTags); }

void CustomFieldsWorker::submit(Queue kind)
{
    if (m_submissionInFlight.load())
        return;
    QList<CFAttribute> attrs;
    QList<CDCFAttribute> docs;
    QList<CFDeviceTag> tags;
    QJsonArray body;
    bool secured = false;
    {
        QMutexLocker lock(&dataMutex_);
        switch (kind) {
        case Queue::Attributes: {
            if (m_pendingAttributes.isEmpty())
                return;
            // An entry of a refused batch goes alone.
            int alone = -1;
            for (int i = 0; i < m_pendingAttributes.size() && alone < 0; ++i)
                if (m_sendAloneAttrs.contains(m_pendingAttributes.at(i).attributeName.toLower()))
                    alone = i;
            if (alone >= 0)
                attrs = {m_pendingAttributes.takeAt(alone)};
            else
                attrs.swap(m_pendingAttributes);
            for (const CFAttribute& a : attrs) {
                body.append(a.toJsonShortFormat());
                secured = secured || a.type() == Type::TEXT_ENCRYPTED;
            }
            m_sentAttributes = attrs;
            break;
        }
        case Queue::Documentation: {
            if (m_pendingDocAttributes.isEmpty())
                return;
            int alone = -1;
            for (int i = 0; i < m_pendingDocAttributes.size() && alone < 0; ++i)
                if (m_sendAloneDocs.contains(sendAloneKey(m_pendingDocAttributes.at(i))))
                    alone = i;
            if (alone >= 0)
                docs = {m_pendingDocAttributes.takeAt(alone)};
            else
                docs.swap(m_pendingDocAttributes);
            for (const CDCFAttribute& a : docs) {
                body.append(a.toJsonShortFormat());
                secured = secured || a.attribute.type() == Type::TEXT_ENCRYPTED;
            }
            m_sentDocAttributes = docs;
            break;
        }
        case Queue::AddedTags:
        case Queue::RemovedTags: {
            QList<CFDeviceTag>& queue = kind == Queue::AddedTags ? m_pendingAssignedTags : m_pendingRemovedTags;
            if (queue.isEmpty())
                return;
            tags.swap(queue);
            for (const CFDeviceTag& t : tags)
                body.append(t.id);
            (kind == Queue::AddedTags ? m_sentAddedTags : m_sentRemovedTags) = tags;
            break;
        }
        }
    }
    static const char* const paths[] = {"/ws/agent/submit/attributes", "/ws/agent/submit/client/documentation",
                                        "/ws/agent/itam-tags/add", "/ws/agent/itam-tags/remove"};
    static const char* const payloadNames[] = {"CustomFieldsSyncGenericData", "CustomFieldsSyncDocumentationData",
                                               "CustomFieldsSyncAssignedDeviceTags",
                                               "CustomFieldsSyncRemovedDeviceTags"};
    const int k = static_cast<int>(kind);
    const QByteArray payload = compact(body);
    const Globals* globals = Globals::GetInstance();
    if (globals && globals->isDebug() && !secured)
        VRLOG_INFO("{}{}", payloadNames[k], QString::fromUtf8(payload));

    m_submissionInFlight.store(true);
    auto net = netWorker();
    int id = 0;
    if (net) {
        QPointer<CustomFieldsWorker> self(this);
        id = net->Iservice(
            makeTracer(__FILE__, __LINE__, "Iservice"), kind == Queue::Attributes || kind == Queue::Documentation ? PATCH : POST,
            this, payload, QString::fromLatin1(paths[k]),
            [self, kind, attrs, docs, tags](NetJobPtr job) {
                if (!self || !job)
                    return;
                // Cut by the stop: the entries go back to their queue (an
                // earlier try's "not found" drops none), and no error line.
                if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the custom field submission"))) {
                    self->returnToQueue(kind, attrs, docs, tags);
                    self->m_submissionInFlight.store(false);
                    return;
                }
                self->submissionFinished(kind, job->id, job->success, job->httpCode, job->response, attrs, docs, tags);
            },
            [secured](QNetworkRequest& request) {
                request.setAttribute(NetRequestAttribute::Retries, 3);
                request.setAttribute(NetRequestAttribute::Secured, secured);
            },
            -1, {});
    }
    if (id == 0) {
        // Refused: no result will come. The entries go back, the flag clears.
        returnToQueue(kind, attrs, docs, tags);
        m_submissionInFlight.store(false);
    }
}

void CustomFieldsWorker::returnToQueue(Queue kind, const QList<CFAttribute>& attrs, const QList<CDCFAttribute>& docs,
                                       const QList<CFDeviceTag>& tags)
{
    {
        QMutexLocker lock(&dataMutex_);
        switch (kind) {
        case Queue::Attributes:
            mergeBack(m_pendingAttributes, attrs, [](const CFAttribute& a) { return a.updateTime; });
            m_sentAttributes.clear();
            break;
        case Queue::Documentation:
            mergeBack(m_pendingDocAttributes, docs, [](const CDCFAttribute& a) { return a.attribute.updateTime; });
            m_sentDocAttributes.clear();
            break;
        case Queue::AddedTags:
            for (const CFDeviceTag& t : tags)
                if (!m_pendingAssignedTags.contains(t))
                    m_pendingAssignedTags.append(t);
            m_sentAddedTags.clear();
            break;
        case Queue::RemovedTags:
            for (const CFDeviceTag& t : tags)
                if (!m_pendingRemovedTags.contains(t))
                    m_pendingRemovedTags.append(t);
            m_sentRemovedTags.clear();
            break;
        }
    }
    persistQueue(kind);
}

void CustomFieldsWorker::submissionFinished(Queue kind, int jobId, bool succeeded, int status, const QByteArray& body,
                                            const QList<CFAttribute>& attrs, const QList<CDCFAttribute>& docs,
                                            const QList<CFDeviceTag>& tags)
{
    const QString info = describeThreadContext(this);
    // The server's answer as the lines show it: its first bytes only.
    const std::string text = Corvanta::Common::textExcerpt(QString::fromUtf8(body).toStdString());
    if (succeeded) {
        if (status == 200)
            VRLOG_DEBUG(" OK! jobID# {} : INFO: {} : BODY: {}", jobId, info, text);
        else
            VRLOG_ERROR(" PARTIAL ERROR jobID# {} : INFO: {} : BODY: {}", jobId, info, text);
        switch (kind) {
        case Queue::Attributes: {
            cachedCFAttributes(); // a stale copy is fetched first; the fresh one is updated
            QMutexLocker lock(&dataMutex_);
            for (const CFAttribute& sent : attrs) {
                const int i = m_cfAttributes.indexOf(sent);
                if (i >= 0)
                    m_cfAttributes[i] = sent;
                m_sendAloneAttrs.remove(sent.attributeName.toLower());
            }
            m_sentAttributes.clear();
            break;
        }
        case Queue::Documentation: {
            cachedCDAttributes();
            bool reload = false;
            QMutexLocker lock(&dataMutex_);
            for (const CDCFAttribute& sent : docs) {
                const int i = m_cdAttributes.indexOf(sent);
                if (i >= 0)
                    m_cdAttributes[i] = sent;
                if (!sent.instance.created)
                    reload = true;
                m_sendAloneDocs.remove(sendAloneKey(sent));
            }
            m_lazyLoadForCDAttrs.store(reload);
            m_sentDocAttributes.clear();
            break;
        }
        case Queue::AddedTags: {
            QMutexLocker lock(&dataMutex_);
            for (const CFDeviceTag& t : tags)
                if (!m_assignedDeviceTags.contains(t))
                    m_assignedDeviceTags.append(t);
            m_sentAddedTags.clear();
            break;
        }
        case Queue::RemovedTags: {
            QMutexLocker lock(&dataMutex_);
            for (const CFDeviceTag& t : tags)
                m_assignedDeviceTags.removeAll(t);
            m_sentRemovedTags.clear();
            break;
        }
        }
        persistQueue(kind);
        m_submissionInFlight.store(false);
        return;
    }

    VRLOG_ERROR(kind == Queue::Attributes ? " ERROR LAMBDA jobID#{} {} {}" : " ERROR jobID#{} {} {}", jobId, info, text);
    const bool notFound = body.contains("ATTRIBUTE_CONTENT_VALUE_NOT_FOUND");
    if (notFound && (kind == Queue::Attributes || kind == Queue::Documentation)) {
        const int count = kind == Queue::Attributes ? attrs.size() : docs.size();
        if (count > 1) {
            // One unknown field refuses the whole batch: its entries go again
            // one by one, so that only the unknown one is dropped.
            {
                QMutexLocker lock(&dataMutex_);
                for (const CFAttribute& a : attrs)
                    m_sendAloneAttrs.insert(a.attributeName.toLower());
                for (const CDCFAttribute& a : docs)
                    m_sendAloneDocs.insert(sendAloneKey(a));
            }
            returnToQueue(kind, attrs, docs, tags);
        } else {
            QMutexLocker lock(&dataMutex_);
            for (const CFAttribute& a : attrs)
                m_sendAloneAttrs.remove(a.attributeName.toLower());
            for (const CDCFAttribute& a : docs)
                m_sendAloneDocs.remove(sendAloneKey(a));
            m_sentAttributes.clear();
            m_sentDocAttributes.clear();
            lock.unlock();
            persistQueue(kind);
        }
    } else {
        returnToQueue(kind, attrs, docs, tags);
    }
    m_submissionInFlight.store(false);
}

// ---- conditions ----------------------------------------------------------------------------------

namespace {

QString conditionValueText(const QJsonValue& value, int decimals)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'f', decimals);
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}

bool conditionValueBool(const QJsonValue& value)
{
    const QString text = conditionValueText(value, 0).trimmed().toLower();
    return text == QLatin1String("true") || text == QLatin1String("1");
}

qint64 criterionId(const QJsonValue& attributeId)
{
    bool ok = false;
    const qint64 id = conditionValueText(attributeId, 0).toLongLong(&ok);
    return ok ? id : 0;
}

template <typename T>
bool compareSix(const QString& op, T field, T condition, bool& known)
{
    known = true;
    if (op == QLatin1String("EQUALS"))
        return field == condition;
    if (op == QLatin1String("NOT_EQUALS"))
        return field != condition;
    if (op == QLatin1String("GREATER_THAN"))
        return field > condition;
    if (op == QLatin1String("LESS_THAN"))
        return field < condition;
    if (op == QLatin1String("GREATER_OR_EQUAL_THAN"))
        return field >= condition;
    if (op == QLatin1String("LESS_OR_EQUAL_THAN"))
        return field <= condition;
    known = false;
    return false;
}

bool textOperator(const QString& op, const QString& s, const QString& t)
{
    if (op == QLatin1String("CONTAINS"))
        return s.contains(t, Qt::CaseSensitive);
    if (op == QLatin1String("CONTAINS_ANY")) {
        for (const QString& part : t.split(QLatin1Char(','), Qt::KeepEmptyParts))
            if (s.contains(part, Qt::CaseSensitive))
                return true;
        return false;
    }
    if (op == QLatin1String("CONTAINS_NONE"))
        return !s.contains(t, Qt::CaseSensitive);
    if (op == QLatin1String("EQUALS"))
        return s == t;
    if (op == QLatin1String("NOT_EQUALS"))
        return s != t;
    if (op == QLatin1String("IS_NOT_NULL"))
        return !s.isEmpty();
    if (op == QLatin1String("IS_NULL"))
        return s.isEmpty();
    return false;
}

bool isComparison(const QString& op)
{
    bool known = false;
    compareSix<int>(op, 0, 0, known);
    return known;
}

qint64 parseInt64(const QString& text)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    return ok ? v : 0;
}

} // namespace

bool CustomFieldsWorker::matchCondition(CFAttribute field, const QJsonValue& value, const QString& op)
{
    bool known = false;
    const bool emptyField = field.valueId.isNull();
    switch (field.type()) {
    case Type::CHECKBOX:
        return op == QLatin1String("EQUALS") && (field.rawValue == QJsonValue(true)) == conditionValueBool(value);
    case Type::NUMERIC: {
        if (!isComparison(op))
            return false;
        if (emptyField && op != QLatin1String("EQUALS") && op != QLatin1String("NOT_EQUALS")) {
            VRLOG_DEBUG("Custom field is empty, attributeID = {}", field.getAttrId());
            return false;
        }
        const qint64 own = field.rawValue.isNull() ? 0 : CFAdaptor::jsonWholeNumber(field.rawValue);
        return compareSix<qint64>(op, own, parseInt64(conditionValueText(value, 0)), known);
    }
    case Type::DATE:
    case Type::DATE_TIME:
    case Type::TIME: {
        // Stored milliseconds on both sides; an empty field meets nothing.
        if (field.rawValue.isNull() || !field.rawValue.isDouble())
            return false;
        return compareSix<qint64>(op, CFAdaptor::jsonWholeNumber(field.rawValue),
                                  parseInt64(conditionValueText(value, 0)), known);
    }
    case Type::DECIMAL: {
        if (isComparison(op)) {
            if (emptyField && op != QLatin1String("EQUALS") && op != QLatin1String("NOT_EQUALS")) {
                VRLOG_DEBUG("Custom field is empty, attributeID = {}", field.getAttrId());
                return false;
            }
            bool ok = false;
            double condition = conditionValueText(value, 4).toDouble(&ok);
            if (!ok)
                condition = 0;
            const double own = field.rawValue.isDouble() ? field.rawValue.toDouble() : 0.0;
            return compareSix<double>(op, own, condition, known);
        }
        return textOperator(op, field.valueToString(), conditionValueText(value, 0));
    }
    case Type::TEXT:
    case Type::TEXT_ENCRYPTED:
    case Type::EMAIL:
    case Type::URL:
    case Type::IP_ADDRESS:
    case Type::PHONE:
    case Type::TEXT_MULTILINE:
    case Type::MULTI_SELECT:
    case Type::DROPDOWN:
        return textOperator(op, field.valueToString(), conditionValueText(value, 0));
    default:
        return false;
    }
}

bool CustomFieldsWorker::matchConditionParameters(const QJsonObject& criteria)
{
    QList<CFAttribute> fields = cachedCFAttributes();
    for (const CFAttribute& p : pendingAttributes()) {
        fields.removeAll(p);
        fields.append(p);
    }
    const QJsonArray all = criteria.value(QLatin1String("matchAll")).toArray();
    int met = 0;
    for (const QJsonValue& c : all) {
        const QJsonObject criterion = c.toObject();
        const qint64 id = criterionId(criterion.value(QLatin1String("attributeId")));
        for (const CFAttribute& f : fields) {
            if (f.getAttrId() != id)
                continue;
            if (matchCondition(f, criterion.value(QLatin1String("attributeValue")),
                               criterion.value(QLatin1String("operator")).toString()))
                ++met;
            break;
        }
    }
    if (met != all.size())
        return false;
    const QJsonArray any = criteria.value(QLatin1String("matchAny")).toArray();
    for (const QJsonValue& c : any) {
        const QJsonObject criterion = c.toObject();
        const qint64 id = criterionId(criterion.value(QLatin1String("attributeId")));
        for (const CFAttribute& f : fields) {
            if (f.getAttrId() == id
                && matchCondition(f, criterion.value(QLatin1String("attributeValue")),
                                  criterion.value(QLatin1String("operator")).toString()))
                return true;
        }
    }
    return any.isEmpty();
}
