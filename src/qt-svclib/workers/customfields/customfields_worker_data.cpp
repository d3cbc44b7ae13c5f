// Server data of the custom-fields worker: the four lists fetched on demand,
// the failure pause of the device-field fetch, and secure values.

#include "qt-svclib/workers/customfields/customfields_worker.h"

#include "agent-common/json_document.h"
#include "agent-common/named_once.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-svclib/workers/net/i_net_worker.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>

#include <chrono>
#include <cmath>
#include <exception>
#include <unordered_map>

using CFAdaptor::CDCFAttribute;
using CFAdaptor::CDInstance;
using CFAdaptor::CDTemplate;
using CFAdaptor::CFAttribute;
using CFAdaptor::CFDeviceTag;

// One wait of a caller for a result callback. The callback writes nothing
// once the wait has ended without it (the thread's loops were ended).
struct CustomFieldsWorker::FetchWait {
    QMutex mutex;
    bool done = false;
    bool ended = false;
    QPointer<QEventLoop> loop;
    // Secure value fetch.
    QJsonValue value = QJsonValue(QJsonValue::Null);
    bool success = true;

    // Runs the caller's loop until the callback has come or the loop is ended.
    void wait()
    {
        QEventLoop eventLoop;
        {
            QMutexLocker lock(&mutex);
            if (done) {
                ended = true;
                return;
            }
            loop = &eventLoop;
        }
        eventLoop.exec();
        QMutexLocker lock(&mutex);
        loop = nullptr;
        ended = true;
    }
    // True when the callback may write its result.
    bool begin()
    {
        QMutexLocker lock(&mutex);
        return !ended;
    }
    void finish()
    {
        QMutexLocker lock(&mutex);
        done = true;
        if (loop)
            QMetaObject::invokeMethod(loop.data(), "quit", Qt::QueuedConnection);
    }
};

namespace {

qint32 int32Of(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (d != std::trunc(d) || d < -2147483648.0 || d > 2147483647.0)
        return 0;
    return static_cast<qint32>(d);
}

QString idText(const QJsonValue& value) { return QString::number(int32Of(value)); }

qint64 roundedInt64(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = std::round(value.toDouble());
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
        return 0;
    return static_cast<qint64>(d);
}

qint64 wallNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Corvanta::Common::Clock::instance().now().time_since_epoch())
        .count();
}

struct FetchTraits {
    const char* path;
    const char* inProgressText;
    const char* freshText;
    const char* exceptionText;
    const char* genericExceptionText;
    const char* errorText;
};

const FetchTraits& traitsOf(int kind)
{
    static const FetchTraits table[] = {
        {"/ws/agent/attributes", "Attribute request already in progress. Returning cached attributes.",
         "m_lazyLoadAttrsRequired is false, returning cached attributes.",
         "Exception getting custom fields attributes: {}",
         "Uncaught generic exception getting custom fields attributes.", " ERROR getCFAttributes jobID#{} {} {}"},
        {"/ws/agent/client/documentation", "CD Attrs request already in progress. Returning cached cd attrs.",
         "m_lazyLoadForCDAttrs is false, returning cached cd attrs.", "Exception getting custom fields cd attrs: {}",
         "Uncaught generic exception getting custom fields cd attrs.", " ERROR getCFClientDocsAttributes jobID#{} {} {}"},
        {"/ws/agent/itam-tags/all",
         "Available Device Tags request already in progress. Returning cached cf available device tags.",
         "m_lazyLoadAvailableDeviceTagsRequired is false, returning cached cf available device tags.",
         "Exception getting cf available device tags: {}",
         "Uncaught generic exception getting cf available device tags.",
         " ERROR getCFDeviceAvailableTags jobID#{} {} {}"},
        {"/ws/agent/itam-tags/ids",
         "Assigned Device Tags request already in progress. Returning cached cf assigned device tags.",
         "m_lazyLoadAssignedDeviceTagsRequired is false, returning cached cf assigned device tags.",
         "Exception getting cf assigned device tags: {}", "Uncaught generic exception getting cf assigned device tags.",
         " ERROR getCFDeviceAssignedTags jobID#{} {} {}"},
    };
    return table[kind];
}

// Runs the accessor's fetch when the list is stale and no fetch of it runs.
template <typename Fetch>
void refreshIfStale(std::atomic<bool>& inProgress, std::atomic<bool>& lazy, const FetchTraits& traits, Fetch fetch)
{
    if (inProgress.load()) {
        VRLOG_DEBUG("{}", traits.inProgressText);
        return;
    }
    if (!lazy.load()) {
        VRLOG_DEBUG("{}", traits.freshText);
        return;
    }
    bool expected = false;
    if (!inProgress.compare_exchange_strong(expected, true)) {
        VRLOG_DEBUG("{}", traits.inProgressText);
        return;
    }
    try {
        fetch();
    } catch (const std::exception& e) {
        VRLOG_ERROR(traits.exceptionText, e.what());
    } catch (...) {
        VRLOG_ERROR("{}", traits.genericExceptionText);
    }
    inProgress.store(false);
}

} // namespace

// ---- accessors ----------------------------------------------------------------------

QList<CFAttribute> CustomFieldsWorker::cachedCFAttributes()
{
    refreshIfStale(m_attrsRequestInProgress, m_lazyLoadAttrsRequired, traitsOf(0), [this] { getCFAttributes(true); });
    QMutexLocker lock(&dataMutex_);
    return m_cfAttributes;
}

QList<CDCFAttribute> CustomFieldsWorker::cachedCDAttributes()
{
    refreshIfStale(m_cdAttrsRequestInProgress, m_lazyLoadForCDAttrs, traitsOf(1), [this] { getCFClientDocsAttributes(); });
    QMutexLocker lock(&dataMutex_);
    return m_cdAttributes;
}

QList<CFDeviceTag> CustomFieldsWorker::cachedAvailableDeviceTags()
{
    refreshIfStale(m_availableDeviceTagsRequestInProgress, m_lazyLoadAvailableDeviceTagsRequired, traitsOf(2),
                   [this] { getCFDeviceAvailableTags(); });
    QMutexLocker lock(&dataMutex_);
    return m_availableDeviceTags;
}

QList<CFDeviceTag> CustomFieldsWorker::cachedAssignedDeviceTags()
{
    refreshIfStale(m_assignedDeviceTagsRequestInProgress, m_lazyLoadAssignedDeviceTagsRequired, traitsOf(3),
                   [this] { getCFDeviceAssignedTags(); });
    QMutexLocker lock(&dataMutex_);
    return m_assignedDeviceTags;
}

QList<CFAttribute> CustomFieldsWorker::pendingAttributes() const
{
    QMutexLocker lock(&dataMutex_);
    return m_pendingAttributes;
}

QList<CDCFAttribute> CustomFieldsWorker::pendingDocAttributes() const
{
    QMutexLocker lock(&dataMutex_);
    return m_pendingDocAttributes;
}

QList<CFDeviceTag> CustomFieldsWorker::pendingAssignedTags() const
{
    QMutexLocker lock(&dataMutex_);
    return m_pendingAssignedTags;
}

QList<CFDeviceTag> CustomFieldsWorker::pendingRemovedTags() const
{
    QMutexLocker lock(&dataMutex_);
    return m_pendingRemovedTags;
}

// ---- fetches ----------------------------------------------------------------------------

void CustomFieldsWorker::getCFAttributes(bool sync)
{
    if (m_attrsRequestFailures.load() > 3) {
        const double since = static_cast<double>(wallNanos() - m_lastAttrsRequestFailure.load()) / 1e9;
        // A clock set back makes `since` negative: the pause holds.
        if (since < AttrsFailurePauseSeconds) {
            VRLOG_INFO("Not enough time (30mins) has elapse before the agent will retry querying for attributes. "
                       "Will use the local cache");
            return;
        }
        m_attrsRequestFailures.store(0);
    }
    fetch(Fetch::Attributes, sync);
}

void CustomFieldsWorker::getCFClientDocsAttributes() { fetch(Fetch::Documentation, true); }
void CustomFieldsWorker::getCFDeviceAvailableTags() { fetch(Fetch::AvailableTags, true); }
void CustomFieldsWorker::getCFDeviceAssignedTags() { fetch(Fetch::AssignedTags, true); }

void CustomFieldsWorker::fetch(Fetch kind, bool wait)
{
    auto state = std::make_shared<FetchWait>();
    auto net = netWorker();
    int id = 0;
    if (net) {
        QPointer<CustomFieldsWorker> self(this);
        id = net->Iservice(
            makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(),
            QString::fromLatin1(traitsOf(static_cast<int>(kind)).path),
            [self, kind, state](NetJobPtr job) {
                if (!self || !job)
                    return;
                // Cut by the stop: no failure of the server (nothing counted
                // towards the pause, no error line); the wait ends.
                if (fetchEndedByTheStop(job.get(), self->stopping(),
                                        QString::fromLatin1(traitsOf(static_cast<int>(kind)).path))) {
                    if (state->begin())
                        state->finish();
                    return;
                }
                self->fetchFinished(kind, state, job->success, job->httpCode, job->response, job->id);
            },
            [](QNetworkRequest& request) {
                request.setAttribute(NetRequestAttribute::Retries, 3);
                request.setAttribute(NetRequestAttribute::Secured, true);
            },
            -1, {});
    }
    if (id == 0) {
        // Refused: no callback will come, so nothing waits for one. Refused
        // because the agent stops, it is no failure of the server.
        if (!fetchEndedByTheStop(nullptr, stopping(), QString::fromLatin1(traitsOf(static_cast<int>(kind)).path)))
            fetchFailed(kind, 0, QByteArray());
        return;
    }
    if (wait)
        state->wait();
}

void CustomFieldsWorker::fetchFailed(Fetch kind, int jobId, const QByteArray& body)
{
    VRLOG_ERROR(traitsOf(static_cast<int>(kind)).errorText, jobId, describeThreadContext(this), QString::fromUtf8(body));
    switch (kind) {
    case Fetch::Attributes:
        if (m_attrsRequestFailures.fetch_add(1) + 1 > 3)
            m_lastAttrsRequestFailure.store(wallNanos());
        m_lazyLoadAttrsRequired.store(true);
        break;
    case Fetch::Documentation:
        m_lazyLoadForCDAttrs.store(true);
        break;
    case Fetch::AvailableTags:
        m_lazyLoadAvailableDeviceTagsRequired.store(true);
        break;
    case Fetch::AssignedTags:
        m_lazyLoadAssignedDeviceTagsRequired.store(true);
        break;
    }
}

void CustomFieldsWorker::fetchFinished(Fetch kind, const std::shared_ptr<FetchWait>& state, bool succeeded,
                                       int status, const QByteArray& body, int jobId)
{
    if (!state->begin())
        return; // the wait ended without this result
    const QString info = describeThreadContext(this);
    QJsonParseError parseError{};
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(body, &parseError);
    const bool wantObject = kind == Fetch::Documentation;
    const bool wellFormed = parseError.error == QJsonParseError::NoError
                            && (wantObject ? document.isObject() : document.isArray());
    if (succeeded && status != 200)
        VRLOG_ERROR(" PARTIAL ERROR jobID# {} : INFO: {} : BODY: {}", jobId, info, QString::fromUtf8(body));
    // Only a 200 answer with a body of the expected kind replaces a copy: an
    // empty or foreign answer would otherwise wipe the copy and the queued
    // changes.
    if (!succeeded || status != 200 || !wellFormed) {
        fetchFailed(kind, jobId, body);
        state->finish();
        return;
    }
    VRLOG_DEBUG(" OK! jobID# {} : INFO: {} : BODY: {}", jobId, info, QString::fromUtf8(body));
    switch (kind) {
    case Fetch::Attributes:
        VRLOG_DEBUG("CustomFields attributes got");
        parseServerGenericAttributes(document.array());
        m_lazyLoadAttrsRequired.store(false);
        m_attrsRequestFailures.store(0);
        break;
    case Fetch::Documentation:
        parseServerClientDocsAttributes(document.object());
        m_lazyLoadForCDAttrs.store(false);
        break;
    case Fetch::AvailableTags:
        VRLOG_INFO("getCFDeviceAvailableTags{}", QString::fromUtf8(QJsonDocument(document.array()).toJson(QJsonDocument::Compact)));
        parseServerAvailableDeviceTags(document.array());
        m_lazyLoadAvailableDeviceTagsRequired.store(false);
        break;
    case Fetch::AssignedTags:
        VRLOG_INFO("getCFDeviceAssignedTags{}", QString::fromUtf8(QJsonDocument(document.array()).toJson(QJsonDocument::Compact)));
        parseServerAssignedDeviceTags(document.array());
        m_lazyLoadAssignedDeviceTagsRequired.store(false);
        break;
    }
    state->finish();
}

// ---- parsers -------------------------------------------------------------------------------

void CustomFieldsWorker::parseServerGenericAttributes(const QJsonArray& array)
{
    QList<CFAttribute> list;
    for (const QJsonValue& element : array)
        list.append(CFAttribute::fromJson(element.toObject()));
    int removed = 0;
    int pending = 0;
    {
        QMutexLocker lock(&dataMutex_);
        m_cfAttributes = list;
        for (auto it = m_pendingAttributes.begin(); it != m_pendingAttributes.end();) {
            if (!list.contains(*it)) {
                it = m_pendingAttributes.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        pending = m_pendingAttributes.size();
    }
    if (removed > 0)
        persistQueue(Queue::Attributes);
    VRLOG_INFO("CustomFields parsed generic attributes: {}, {}, {}, {}", list.size(), array.size(), pending, removed);
}

void CustomFieldsWorker::parseServerClientDocsAttributes(const QJsonObject& object)
{
    m_isDocumentationDelegate.store(object.value(QLatin1String("isDocumentationDelegate")).toBool(false));
    QList<CDCFAttribute> list;
    const QJsonArray templates = object.value(QLatin1String("agentDocumentTemplates")).toArray();
    for (const QJsonValue& t : templates) {
        const QJsonObject templateObject = t.toObject();
        CDTemplate cdTemplate;
        cdTemplate.id = idText(templateObject.value(QLatin1String("id")));
        cdTemplate.name = templateObject.value(QLatin1String("name")).toString();
        const QJsonArray documents = templateObject.value(QLatin1String("clientDocuments")).toArray();
        const int n = documents.size();
        for (const QJsonValue& d : documents) {
            const QJsonObject documentObject = d.toObject();
            CDInstance instance;
            const QJsonValue id = documentObject.value(QLatin1String("id"));
            instance.id = id.isUndefined() ? QStringLiteral("0") : id.isNull() ? QString() : idText(id);
            instance.name = documentObject.value(QLatin1String("name")).toString();
            instance.created = documentObject.value(QLatin1String("created")).toBool(false);
            instance.cdTemplate = cdTemplate;
            const QJsonArray attributes = documentObject.value(QLatin1String("attributes")).toArray();
            if (n >= 2) {
                instance.created = true;
            } else if (n == 1) {
                if (instance.name.isEmpty())
                    instance.name = cdTemplate.name;
                if (!instance.id.isEmpty() && instance.id != cdTemplate.id) {
                    instance.created = true;
                } else {
                    for (const QJsonValue& a : attributes) {
                        if (!a.toObject().value(QLatin1String("valueId")).isNull()) {
                            instance.created = true;
                            break;
                        }
                    }
                }
            }
            for (const QJsonValue& a : attributes) {
                CDCFAttribute entry;
                entry.attribute = CFAttribute::fromJson(a.toObject());
                entry.instance = instance;
                list.append(entry);
            }
        }
    }
    int removed = 0;
    {
        QMutexLocker lock(&dataMutex_);
        m_cdAttributes = list;
        for (auto it = m_pendingDocAttributes.begin(); it != m_pendingDocAttributes.end();) {
            if (!list.contains(*it)) {
                it = m_pendingDocAttributes.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    if (removed > 0)
        persistQueue(Queue::Documentation);
    VRLOG_INFO("CustomFields parsed client docs attributes: {}, {}, {}", list.size(), object.size(), removed);
}

void CustomFieldsWorker::parseServerAvailableDeviceTags(const QJsonArray& array)
{
    QList<CFDeviceTag> list;
    for (const QJsonValue& element : array) {
        const QJsonObject o = element.toObject();
        CFDeviceTag tag;
        tag.id = int32Of(o.value(QLatin1String("id")));
        tag.name = o.value(QLatin1String("name")).toString();
        tag.creatTime = roundedInt64(o.value(QLatin1String("creatTime")));
        tag.updateTime = roundedInt64(o.value(QLatin1String("updateTime")));
        tag.createdByUserId = int32Of(o.value(QLatin1String("createdByUserId")));
        tag.updatedByUserId = int32Of(o.value(QLatin1String("updatedByUserId")));
        list.append(tag);
    }
    {
        QMutexLocker lock(&dataMutex_);
        m_availableDeviceTags = list;
    }
    VRLOG_INFO("CustomFields parsed available device tags: {}, {}", list.size(), array.size());
}

void CustomFieldsWorker::parseServerAssignedDeviceTags(const QJsonArray& array)
{
    VRLOG_DEBUG("CustomFieldsWorker::parseServerAssignedDeviceTags received count: {}", array.size());
    // The available tags by id, looked up once per answer (a tag matches by
    // its id, the first one listed wins; id 0 matches none).
    const QList<CFDeviceTag> available = cachedAvailableDeviceTags();
    std::unordered_map<qint32, int> byId;
    for (int i = 0; i < available.size(); ++i)
        if (available.at(i).id != 0)
            byId.emplace(available.at(i).id, i);
    // One answer, a few lines: each distinct wrong id is named once, the
    // first few only; the rest are counted.
    Corvanta::Common::NamedOnce wrong;
    QList<CFDeviceTag> list;
    for (const QJsonValue& element : array) {
        const qint32 id = int32Of(element);
        const auto found = id != 0 ? byId.find(id) : byId.end();
        if ((id < 1 || found == byId.end()) && wrong.add(std::to_string(id))) {
            if (id < 1)
                VRLOG_ERROR("CustomFieldsWorker::parseServerAssignedDeviceTags: invalid tag id {}", id);
            if (found == byId.end())
                VRLOG_ERROR("CustomFieldsWorker::parseServerAssignedDeviceTags: tag id {} not found in available tags",
                            id);
        }
        list.append(found == byId.end() ? CFDeviceTag() : available.at(found->second));
    }
    if (wrong.unnamed() > 0)
        VRLOG_ERROR("CustomFieldsWorker::parseServerAssignedDeviceTags: {} more unknown tag ids of this answer are not "
                    "named",
                    wrong.unnamed());
    {
        QMutexLocker lock(&dataMutex_);
        m_assignedDeviceTags = list;
    }
    VRLOG_INFO("CustomFields parsed assigned device tags: {}, {}", list.size(), array.size());
}

// ---- secure values ----------------------------------------------------------------------------

QPair<QJsonValue, bool> CustomFieldsWorker::retrieveDeviceSecureValueById(const QJsonValue& valueId)
{
    if (valueId.isNull())
        return qMakePair(QJsonValue(QJsonValue::Null), true);
    const qint32 key = int32Of(valueId);
    const QJsonValue cached = getExtraCachedDeviceValue(key);
    if (!cached.isNull())
        return qMakePair(cached, true);

    auto state = std::make_shared<FetchWait>();
    auto net = netWorker();
    int id = 0;
    if (net) {
        id = net->Iservice(
            makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(),
            QStringLiteral("%1/%2").arg(QStringLiteral("/ws/agent/secure/attribute/value")).arg(key),
            [state](NetJobPtr job) {
                if (!state->begin())
                    return;
                {
                    QMutexLocker lock(&state->mutex);
                    if (fetchEndedByTheStop(job.get(), false, QStringLiteral("a secure custom field value"))) {
                        // No value, and no failure of the server either.
                        state->success = false;
                    } else if (job && job->success) {
                        const int nul = job->response.indexOf('\0');
                        state->value = QString::fromUtf8(nul < 0 ? job->response : job->response.left(nul));
                    } else {
                        VRLOG_ERROR("Unable to get CF value from srv");
                        state->success = false;
                    }
                }
                state->finish();
            },
            [](QNetworkRequest& request) {
                request.setAttribute(NetRequestAttribute::Retries, 1);
                request.setAttribute(NetRequestAttribute::Secured, true);
            },
            -1, {});
    }
    if (id == 0) {
        if (!fetchEndedByTheStop(nullptr, stopping(), QStringLiteral("a secure custom field value")))
            VRLOG_ERROR("Unable to get CF value from srv");
        return qMakePair(QJsonValue(QJsonValue::Null), false);
    }
    state->wait();
    QJsonValue value;
    bool success = false;
    {
        QMutexLocker lock(&state->mutex);
        value = state->value;
        success = state->success && state->done;
    }
    if (!success)
        return qMakePair(QJsonValue(QJsonValue::Null), false);
    if (!value.isNull())
        setExtraCachedDeviceValue(key, value);
    return qMakePair(value, true);
}
