// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "agent-common/json_document.h"
#include "qt-svclib/workers/monitoring/monitoringworker.h"

#include "agent-common/fileutils.h"
#include "agent-common/globals.h"
#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/private_files.h"
#include "agent-common/server/answer_bound.h"
#include "agent-common/server/result_message.h"
#include "agent-common/settings/settings.h"
#include "agent-common/worker_keys.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_logger.h"
#include "qt-shared/utils.h"
#include "qt-svclib/login/node_approval_state.h"
#include "qt-svclib/monitors/softwareinventorymonitor.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/monitoring/monitoring_diff.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <malloc.h>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QThread>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>

// Outside any namespace: Q_INIT_RESOURCE names a global function.
static void initSvclibResources()
{
    Q_INIT_RESOURCE(corvanta_svclib);
}

const char* const MonitoringWorker::BootDataPath = "/ws/agent/bootdata";
const char* const MonitoringWorker::SubmitDataPath = "/ws/agent/submit/data";
const char* const MonitoringWorker::ActivityPath = "/ws/agent/submit/activity";

namespace {

const QString kNodes = QStringLiteral("nodes");
const QString kNodeId = QStringLiteral("nodeId");
const QString kSubmitTime = QStringLiteral("submitTime");
const QString kDatasets = QStringLiteral("datasets");
const QString kName = QStringLiteral("dataspecName");

// "/ws/agent/submit/data" -> ".ws.agent.submit.data"
QString stem(const char* path)
{
    return QString::fromLatin1(path).replace(QLatin1Char('/'), QLatin1Char('.'));
}

Settings* settings()
{
    return Settings::instance();
}

QString nodeIdSetting()
{
    return settings()->get(SettingsType::Agent, QStringLiteral("NodeId")).toString();
}

bool settingTrue(SettingsType type, const char* key)
{
    return settings()->get(type, QString::fromLatin1(key), false).toBool();
}

void resetIfTrue(SettingsType type, const char* key)
{
    if (settingTrue(type, key))
        settings()->set(type, QString::fromLatin1(key), QString());
}

QJsonValue millis(const QDateTime& time)
{
    return Utils::dateTimeToJson(time, false, true);
}

bool isSuccessStatus(int code)
{
    return code >= 200 && code < 300;
}

// Only 200 accepts a data submission, static or transient: a 201 or 204
// says nothing about what the server holds, so a base built on it would
// hide changes the server never took.
bool submissionAccepted(const NetJob& job)
{
    return job.success && job.httpCode == 200;
}

QString replyError(const NetJobPtr& job)
{
    if (!job->reply)
        return QStringLiteral("jReply is null");
    if (job->reply->error() == QNetworkReply::NoError)
        return QStringLiteral("None");
    return job->reply->errorString();
}

std::int64_t clockSeconds()
{
    return Corvanta::Common::Clock::instance().nowMs() / 1000;
}

void setRetries(QNetworkRequest& request, int retries)
{
    request.setAttribute(NetRequestAttribute::Retries, retries);
}

} // namespace

struct MonitoringWorker::Submitted {
    QJsonDocument snapshot;
    SoftwareInventoryMonitor::Scan inventory;
    std::uint64_t activityBaseSerial = 0;
};

MonitoringWorker::MonitoringWorker(ManagerPtr manager, std::shared_ptr<Downloader> downloader,
                                   std::shared_ptr<Aggregator> aggregator, WatchdogPtr watchdog, int heartBeatInterval,
                                   QObject* parent)
    : BaseWorker(QStringLiteral("MONWRK"), std::move(manager), parent, heartBeatInterval, std::move(watchdog)),
      d(std::make_unique<MonitoringWorkerPrivate>(this)),
      m_downloader(std::move(downloader)),
      m_activityAggregator(std::move(aggregator))
{
    startWatchdog();
}

MonitoringWorker::~MonitoringWorker() = default;

void MonitoringWorker::setPlatformPart(std::unique_ptr<MonitoringWorkerPrivate> part)
{
    d = std::move(part);
    if (d)
        d->worker = this;
}

QString MonitoringWorker::dataDirectory() const
{
    return QString::fromStdString(Corvanta::Common::programDataDir());
}

bool MonitoringWorker::debugMode() const
{
    const Globals* globals = Globals::GetInstance();
    return globals && globals->isDebug();
}

std::shared_ptr<INetWorker> MonitoringWorker::netWorker() const
{
    if (netWorkerLookup)
        return netWorkerLookup();
    if (!manager)
        return {};
    return manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG));
}

bool MonitoringWorker::check()
{
    if (readinessCheck)
        return readinessCheck();
    return BaseWorker::check();
}

// --- Life cycle -----------------------------------------------------------------

void MonitoringWorker::init()
{
    if (settingTrue(SettingsType::Agent, "ResubmitData")) {
        m_resubmitData.store(true);
        settings()->set(SettingsType::Agent, QStringLiteral("ResubmitData"), QString());
    }
    BaseWorker::init();
}

void MonitoringWorker::stop()
{
    BaseWorker::stop();
}

void MonitoringWorker::afterStart()
{
    AgentLogger::instance().setThreadIdentity("MONWRK");
    readDataSemanticMap();
    if (!m_softwareInventoryMonitor)
        m_softwareInventoryMonitor = std::make_shared<SoftwareInventoryMonitor>(dataDirectory().toStdString());
    if (d && !d->sentinelOneStatus) {
        // The SentinelOne worker's word on its product, when it runs.
        const Need<IInstalledSecurityProduct> product = m_needs.sentinelOneProduct;
        d->sentinelOneStatus = [product](QString& name, QString& status, QString& version, QString& state) {
            const auto s1 = product.get();
            return s1 && s1->installedProduct(name, status, version, state);
        };
    }
    BaseWorker::afterStart();
    // Ready first: what an earlier run stored is read after, before the
    // first tick (which waits for this thread's event loop).
    readLocalBootData();
    m_softwareInventoryMonitor->loadState();
    if (registerHandler) {
        registerHandler(QStringLiteral(".invalidate_dataspec"), this,
                        [this](vemra_wamp_invocation invocation) { handleInvalidateDataspec(std::move(invocation)); });
    } else if (manager) {
        if (auto wamp = manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG))) {
            wamp->registerWorkerHandler(".invalidate_dataspec", this, [this](vemra_wamp_invocation invocation) {
                handleInvalidateDataspec(std::move(invocation));
            });
        }
    }
    // The tools can stand in for the kernel files (the reference the direct
    // readers are held to; end-to-end tests give the agent stand-in tools).
    if (qgetenv("CORVANTA_COLLECT_SOURCE") == "commands")
        Corvanta::Collectors::setCollectionSource(Corvanta::Collectors::CollectionSource::Commands);
    if (d)
        d->checkRequiredUtilities();
}

void MonitoringWorker::timerEvent(QTimerEvent*)
{
    runCycle();
    // A cycle builds and serialises documents of a few megabytes and frees
    // them again; hand the freed pages back instead of keeping them until
    // the next cycle.
    ::malloc_trim(0);
}

void MonitoringWorker::readDataSemanticMap()
{
    if (!m_dataSemanticMap.isEmpty())
        return;
    initSvclibResources();
    QFile file(QStringLiteral(":/monitoring_map.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Fail on open monitoring symantic map" << file.errorString();
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "Fail on parse monitoring symantic map" << error.errorString();
        return;
    }
    QMutexLocker lock(&mutex);
    m_dataSemanticMap = document.object();
}

// --- Files ------------------------------------------------------------------------

void MonitoringWorker::writeDump(const QByteArray& data, const QString& name, const QString& folder) const
{
    Utils::writeToFile(data, name, folder, dataDirectory());
}

void MonitoringWorker::writeTimestampedDump(const QByteArray& data, const QString& name) const
{
    const QString folder = QStringLiteral("jsonoutput/monitoring");
    writeDump(data, name, folder);
    // Keep the newest dumps only; names carry the time to the second, so the
    // files' modification times order them. Only the dated dumps count: any
    // other file in the folder is not one of them.
    Corvanta::Common::keepNewestFiles((dataDirectory() + QLatin1Char('/') + folder).toStdString(),
                                      Utils::DatedCopyNames, KeptDebugDumps, Corvanta::Common::Clock::instance().now());
}

// --- The cycle ----------------------------------------------------------------------

void MonitoringWorker::carryOverMissingDatasets(QJsonDocument& document) const
{
    // A collector whose command failed leaves its data set out. Comparing
    // against a snapshot without it would report every row as deleted now and
    // as added again once the command works; the previous data stand in.
    static const QStringList notCarried{QStringLiteral("softwareInventory"), QStringLiteral("antivirusStatus"),
                                        QStringLiteral("antivirusThreat")};
    const QJsonArray previous =
        m_previousDocument.object().value(kNodes).toArray().first().toObject().value(kDatasets).toArray();
    for (const QJsonValue& value : previous) {
        const QJsonObject dataset = value.toObject();
        const QString name = dataset.value(kName).toString();
        if (name.isEmpty() || notCarried.contains(name) || !findDataset(document, name).isEmpty())
            continue;
        storeDataset(dataset, -1, document);
    }
}

void MonitoringWorker::setSoftwareInventoryMonitor(std::shared_ptr<SoftwareInventoryMonitor> monitor)
{
    m_softwareInventoryMonitor = std::move(monitor);
}

void MonitoringWorker::runCycle()
{
    check();
    notifyWatchdog();
    const std::int64_t cycleStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          Corvanta::Common::Clock::instance().now().time_since_epoch())
                                          .count();
    m_lastTick = Utils::currentDateTimeUtc();

    const std::shared_ptr<INetWorker> net = netWorker();
    if (!net || !net->isLoggedOn())
        return;

    VRLOG_DEBUG("timerEvent {} busy {} skipped {} bootdata null {}", m_lastTick.toString(Qt::ISODate),
                m_busy.load(), m_skippedTicks, m_bootData.isNull());
    if (AgentLogger::isVerbose())
        VRLOG_DEBUG("PC Time: {} vs QTime: {}", static_cast<long long>(std::time(nullptr)),
                    QDateTime::currentDateTimeUtc().toSecsSinceEpoch());

    if (m_busy.load()) {
        ++m_skippedTicks;
        if (m_skippedTicks <= 2)
            return;
        m_busy.store(false);
    }
    m_skippedTicks = 0;

    if (m_bootData.isNull()) {
        if (m_nodeNotApproved && clockSeconds() - m_notApprovedSince >= NotApprovedRetry.count())
            m_nodeNotApproved = false;
        if (!m_nodeNotApproved && !m_bootDataPending) {
            qInfo() << "Wait for boot data from server!";
            getAgentBootdata();
        }
        return;
    }

    bool isEmptyBootData = false;
    if (m_previousDocument.object().isEmpty())
        processDataResubmission(isEmptyBootData);
    else if (!m_bootData.object().isEmpty())
        // A base already stands (a static submission accepted since the
        // boot data was asked for): the copy only marks that it came.
        m_bootData = QJsonDocument(QJsonObject());

    if (m_perfBootData.object().isEmpty()) {
        std::string text;
        std::string refusal;
        const Corvanta::Common::FileRead read = Corvanta::Common::readOwnFile(
            (dataDirectory() + QStringLiteral("/jsonoutput/bootdata_perf.json")).toStdString(),
            Corvanta::Common::kMaximumJsonBytes, text, &refusal);
        if (read == Corvanta::Common::FileRead::Refused) {
            qWarning() << "Fail on parse monitoring performance bootdata" << QString::fromStdString(refusal);
        } else if (read == Corvanta::Common::FileRead::Read) {
            QJsonParseError error{};
            const QJsonDocument document =
                Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(std::exchange(text, {})), &error);
            if (error.error != QJsonParseError::NoError)
                qWarning() << "Fail on parse monitoring performance bootdata" << error.errorString();
            else
                m_perfBootData = document;
        }
    }

    const QString nodeId = nodeIdSetting();
    const QDateTime lastSuccess =
        settings()->get(SettingsType::Memory, QStringLiteral("LastSuccessSubmitTime")).toDateTime();
    for (const QJsonValue& n : m_previousDocument.object().value(kNodes).toArray()) {
        const QJsonObject node = n.toObject();
        if (node.value(kNodeId).toVariant().toString() != nodeId)
            continue;
        const QDateTime submitted = Utils::dateTimeFromJson(node.value(kSubmitTime), true);
        const bool same = (!submitted.isValid() && !lastSuccess.isValid()) || submitted == lastSuccess;
        if (!same) {
            invalidateDataspec();
            return;
        }
    }

    m_busy.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);

    QJsonDocument document = emptyDocument(nodeId);
    Utils::setJsonValueByPath(document, QStringLiteral("nodes[0].submitTime"), millis(m_lastTick));
    if (d) {
        d->collectStaticData(document, m_lastTick);
        d->checkLocalUserChanges();
    }
    carryOverMissingDatasets(document);
    if (!check())
        return;

    const bool resubmit = m_resubmitData.exchange(false);
    if (m_softwareInventoryMonitor) {
        if (resubmit)
            m_softwareInventoryMonitor->reset();
        m_softwareInventoryMonitor->scan();
        auto names = std::make_shared<std::vector<std::string>>();
        for (const SoftwareInventoryMonitor::Record& record : m_softwareInventoryMonitor->current())
            names->push_back(record.name);
        QMutexLocker lock(&mutex);
        m_installedNames = std::move(names);
    }
    if (!check())
        return;

    collectSecurityProductStatus(document, m_lastTick);
    if (!check())
        return;

    Utils::setJsonValueByPath(document, QStringLiteral("nodes[0].submitTime"), millis(m_lastTick));
    {
        QMutexLocker lock(&mutex);
        m_lastDocument = document;
    }
    if (!check())
        return;

    const bool suppress = settingTrue(SettingsType::Memory, "SuppressInitialActivity");
    if (suppress)
        qInfo() << "Activities Suppressed!!! isSuppressInitialActivity:" << true;

    QList<QJsonObject> inventoryActivities;
    QJsonObject inventory;
    if (m_softwareInventoryMonitor) {
        inventory = m_softwareInventoryMonitor->collectChanges(cycleStartNs, inventoryActivities, suppress);
        m_inventoryScan = m_softwareInventoryMonitor->lastCollected();
    }

    // What changed since the snapshot the server is believed to hold. A
    // resubmission sends the whole snapshot, but its activities still come
    // from these changes only: the whole snapshot is no change, and a change
    // made in the same cycle (a logout) is still told.
    const QJsonDocument changes = compareLastAndPrevDocs();
    QJsonDocument diff = resubmit ? m_lastDocument : changes;

    const bool justRegistered = settingTrue(SettingsType::Memory, "AgentJustRegistered");
    const bool justUpgraded = settingTrue(SettingsType::Agent, "OldAgentJustAutoUpgraded");
    if (justRegistered || justUpgraded || isEmptyBootData) {
        qInfo() << "Activities Suppressed!!! isAgentJustRegistered:" << justRegistered
                << " isEmptyBootData:" << isEmptyBootData << " isOldAgentJustAutoUpgraded:" << justUpgraded;
    } else if (m_activityBase.isNull()) {
        generateActivities(changes, inventoryActivities, suppress);
    } else {
        // A submission of an earlier cycle was refused or is unanswered: its
        // changes were raised already, only what changed since is new.
        generateActivities(compareActivityBase(), inventoryActivities, suppress);
    }
    // Whatever this cycle raised (or suppressed) is not raised again.
    m_activityBase = m_lastDocument;
    ++m_activityBaseSerial;
    // After the activities, which compare with the base this forgets.
    if (resubmit)
        invalidateDataspec();
    if (!inventory.isEmpty()) {
        int index = -1;
        const QJsonArray datasets = diff.object().value(kNodes).toArray().first().toObject().value(kDatasets).toArray();
        for (int i = 0; i < datasets.size(); ++i) {
            if (datasets.at(i).toObject().value(kName) == QJsonValue(QStringLiteral("softwareInventory"))) {
                index = i;
                break;
            }
        }
        storeDataset(inventory, index, diff);
    }
    if (!check())
        return;

    const QString dataStem = stem(SubmitDataPath);
    if (debugMode()) {
        // One text at a time: each may be several times the document.
        {
            const QByteArray prev = Utils::orderedJsonCopyText(m_previousDocument);
            writeDump(prev, dataStem + QStringLiteral("_prev.json"), QStringLiteral("jsonoutput"));
            writeTimestampedDump(prev, dataStem + QStringLiteral("_{datetime}_prev.json"));
        }
        {
            const QByteArray last = Utils::orderedJsonCopyText(m_lastDocument);
            writeDump(last, dataStem + QStringLiteral("_last.json"), QStringLiteral("jsonoutput"));
            writeTimestampedDump(last, dataStem + QStringLiteral("_{datetime}_last.json"));
        }
        writeTimestampedDump(Utils::orderedJsonCopyText(diff), dataStem + QStringLiteral("_{datetime}_diff.json"));
    }
    writeDump(Utils::orderedJsonCopyText(diff), dataStem + QStringLiteral("_diff.json"),
              QStringLiteral("jsonoutput"));
    if (!check())
        return;

    submitMonitoringStaticData(Utils::toOrderedJson(diff));
    sendActivityPayload();

    QJsonDocument performance = emptyDocument(nodeId);
    Utils::setJsonValueByPath(performance, QStringLiteral("nodes[0].submitTime"), millis(m_lastTick));
    if (!checkAgentHealth(m_lastTick)) {
        const std::int64_t now = m_lastTick.toSecsSinceEpoch();
        if (m_lastUnhealthySignal < 0 || now - m_lastUnhealthySignal > 1800) {
            VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "AGENT_UNHEALTHY", "Agent resource level exceeded");
            m_lastUnhealthySignal = now;
        }
    }
    if (d)
        d->collectPerformanceData(performance, m_lastTick);
    if (!check())
        return;

    Utils::setJsonValueByPath(performance, QStringLiteral("nodes[0].submitTime"), millis(m_lastTick));
    if (debugMode()) {
        const QByteArray perfText = Utils::orderedJsonCopyText(performance);
        writeDump(Utils::orderedJsonCopyText(m_perfBootData),
                  dataStem + QStringLiteral("_prev_perf.json"), QStringLiteral("jsonoutput"));
        writeDump(perfText, dataStem + QStringLiteral("_last_perf.json"), QStringLiteral("jsonoutput"));
        writeTimestampedDump(perfText, dataStem + QStringLiteral("_{datetime}_perf.json"));
    }
    {
        QMutexLocker lock(&mutex);
        m_lastPerfDocument = performance;
    }
    if (!check())
        return;

    submitMonitoringPerformanceData(Utils::toOrderedJson(performance));
    m_busy.store(false);
}

// --- Differencing ----------------------------------------------------------------------

QJsonDocument MonitoringWorker::compareLastAndPrevDocs() const
{
    Corvanta::Monitoring::DiffOptions options;
    options.agentJustRegistered = settingTrue(SettingsType::Memory, "AgentJustRegistered");
    options.trace = debugMode();
    return Corvanta::Monitoring::compareDocuments(m_lastDocument, m_previousDocument, m_dataSemanticMap, options);
}

QJsonDocument MonitoringWorker::compareActivityBase() const
{
    Corvanta::Monitoring::DiffOptions options;
    options.agentJustRegistered = settingTrue(SettingsType::Memory, "AgentJustRegistered");
    return Corvanta::Monitoring::compareDocuments(m_lastDocument, m_activityBase, m_dataSemanticMap, options);
}

QString MonitoringWorker::jsonValueToString(const QJsonValue& value)
{
    return Corvanta::Monitoring::valueText(value);
}

bool MonitoringWorker::matchesPerfDataFilter(const QJsonObject& row, const QString& filter)
{
    return Corvanta::Monitoring::matchesRowFilter(row, filter);
}

void MonitoringWorker::processDataResubmission(bool& datasetsEmpty)
{
    const QDateTime lastSuccess =
        settings()->get(SettingsType::Memory, QStringLiteral("LastSuccessSubmitTime")).toDateTime();
    const bool serverForm = m_bootData.object().contains(QStringLiteral("node"));
    m_previousDocument =
        Corvanta::Monitoring::baseFromBootData(m_bootData, m_dataSemanticMap, millis(lastSuccess), datasetsEmpty);
    if (serverForm && debugMode())
        writeDump(Utils::jsonCopyText(m_previousDocument), stem(SubmitDataPath) + QStringLiteral("_boot_fixed.json"),
                  QStringLiteral("jsoninput"));
    // The base holds what the boot data said; from here on the boot data
    // only marks that it was taken (the base is seeded again only after an
    // invalidation, which forgets both). Kept whole, it would be a second
    // full copy for as long as the agent runs.
    if (!m_previousDocument.object().isEmpty())
        m_bootData = QJsonDocument(QJsonObject());
}

// --- Boot data and submissions ------------------------------------------------------------

void MonitoringWorker::readLocalBootData()
{
    // The copy an earlier run kept of its last accepted snapshot: read within
    // the reader's bound, never whole before it is looked at.
    std::string text;
    std::string refusal;
    const Corvanta::Common::FileRead read = Corvanta::Common::readOwnFile(
        (dataDirectory() + QStringLiteral("/jsonoutput/bootdata_local.json")).toStdString(),
        Corvanta::Common::kMaximumJsonBytes, text, &refusal);
    if (read == Corvanta::Common::FileRead::Missing)
        return;
    if (read == Corvanta::Common::FileRead::Refused) {
        qWarning() << "Fail on parse monitoring local bootdata" << QString::fromStdString(refusal);
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document =
        Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(std::exchange(text, {})), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "Fail on parse monitoring local bootdata" << error.errorString();
        return;
    }
    m_bootData = document;
}

void MonitoringWorker::invalidateDataspec()
{
    QFile::remove(dataDirectory() + QStringLiteral("/jsonoutput/bootdata_local.json"));
    m_bootData = QJsonDocument();
    m_previousDocument = QJsonDocument();
    VRLOG_DEBUG("Dataspec invalidated");
}

void MonitoringWorker::getAgentBootdata()
{
    m_nodeNotApproved = false;
    const auto net = netWorker();
    if (!net)
        return;
    const int id = net->Iservice(
        VR_TRACER("getAgentBootdata"), GET, this, QByteArray(), QString::fromLatin1(BootDataPath),
        [this](NetJobPtr job) { onBootDataReply(job); },
        [](QNetworkRequest& r) {
            setRetries(r, 0);
            // A real machine's boot data is some hundred kilobytes, and what
            // the worker builds from it (the base, each cycle's comparison,
            // the differences) costs a multiple of its size: a larger answer
            // is refused before it is held, and asked again next tick.
            r.setAttribute(NetRequestAttribute::MaximumAnswerBytes,
                           static_cast<qint64>(Corvanta::Common::kMaximumBootDataBytes));
        },
        -1, {});
    m_bootDataPending = id > 0;
}

void MonitoringWorker::onBootDataReply(const NetJobPtr& job)
{
    m_bootDataPending = false;
    // Asking again brings the same answer: the agent goes on without a
    // comparison base, as with boot data that holds no copy, and its first
    // submission carries its whole snapshot.
    if (answerPastItsBound(job.get(), m_bootDataRefusalSaid, QStringLiteral("boot data"),
                           QStringLiteral("monitoring goes on without the server's copy and sends all of its data"))) {
        m_bootData = QJsonDocument(QJsonObject());
        m_busy.store(false);
        return;
    }
    if (!job->success || !isSuccessStatus(job->httpCode)) {
        // Cut by the stop: an earlier try's "not approved" is not the
        // server's last word.
        if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the boot data"))) {
            m_busy.store(false);
            return;
        }
        VRLOG_DEBUG(" ERROR LAMBDA jobID#{} {}", job->id, describeThreadContext(this));
        if (Corvanta::Common::isNodeNotApprovedResponse(job->httpCode, job->response.toStdString())) {
            m_nodeNotApproved = true;
            m_notApprovedSince = clockSeconds();
            qInfo() << "Node is not approved. Will retry in" << NotApprovedRetry.count() << "seconds.";
        }
        m_busy.store(false);
        return;
    }
    m_bootDataRefusalSaid = false;
    QJsonParseError error{};
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(job->response, &error);
    if (error.error != QJsonParseError::NoError) {
        // Asked again at the next tick, not at once: a server answering with
        // something else than JSON would otherwise be asked in a tight loop.
        qWarning() << "JSON parse error, retry. Details:" << error.errorString();
    }
    m_bootData = error.error == QJsonParseError::NoError ? document : QJsonDocument();
    writeDump(Utils::jsonCopyText(m_bootData), stem(BootDataPath) + QStringLiteral(".json"),
              QStringLiteral("jsoninput"));
    m_busy.store(false);
}

void MonitoringWorker::submitMonitoringStaticData(const QByteArray& payload)
{
    const auto net = netWorker();
    if (!net)
        return;
    if (m_staticPending) {
        // The previous submission is still out; its reply decides the base,
        // and the next cycle sends the differences against it.
        keepActivityBatches(m_activityBatches);
        m_activityBatches = QJsonArray();
        return;
    }
    auto submitted = std::make_shared<Submitted>();
    submitted->snapshot = m_lastDocument;
    submitted->inventory = m_inventoryScan;
    submitted->activityBaseSerial = m_activityBaseSerial;
    const int id = net->Iservice(
        VR_TRACER("submitMonitoringStaticData"), POST, this, payload, QString::fromLatin1(SubmitDataPath),
        [this, submitted](NetJobPtr job) { onStaticReply(job, submitted); },
        [](QNetworkRequest& r) {
            setRetries(r, 0);
            r.setRawHeader("X-VR-DATA-CLASS", "Static");
        },
        -1, {});
    m_staticPending = id > 0;
}

void MonitoringWorker::onStaticReply(const NetJobPtr& job, const std::shared_ptr<Submitted>& submitted)
{
    m_staticPending = false;
    if (!job->success) {
        // Cut by the stop or failed, the batches wait for the next submission.
        if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the monitoring data submission")))
            VRLOG_DEBUG(" ERROR LAMBDA jobID#{} {}", job->id, describeThreadContext(this));
        keepActivityBatches(m_activityBatches);
        m_activityBatches = QJsonArray();
        m_busy.store(false);
        return;
    }
    // Not accepted: the base stays and the differences go again.
    if (!submissionAccepted(*job)) {
        const int waiting = m_activityBatches.size();
        keepActivityBatches(m_activityBatches);
        m_activityBatches = QJsonArray();
        qWarning().noquote() << "Invalid http response code. Retry(?). Details:" << replyError(job)
                             << " Keeping activities: " << waiting;
        m_busy.store(false);
        return;
    }

    // The base is the snapshot this submission carried; a later cycle may
    // have replaced the latest snapshot by one the server has not seen.
    m_previousDocument = submitted->snapshot;
    // No cycle since this one: the accepted snapshot is the activities' base
    // again (and a resubmission's rebuilt base stays its own business).
    if (submitted->activityBaseSerial == m_activityBaseSerial)
        m_activityBase = QJsonDocument();
    if (m_softwareInventoryMonitor)
        m_softwareInventoryMonitor->promoteState(submitted->inventory);

    const QString nodeId = nodeIdSetting();
    for (const QJsonValue& n : submitted->snapshot.object().value(kNodes).toArray()) {
        const QJsonObject node = n.toObject();
        if (node.value(kNodeId).toVariant().toString() == nodeId)
            settings()->set(SettingsType::Memory, QStringLiteral("LastSuccessSubmitTime"),
                            Utils::dateTimeFromJson(node.value(kSubmitTime), true));
    }
    writeDump(Utils::orderedJsonCopyText(submitted->snapshot),
              QStringLiteral("bootdata_local.json"), QStringLiteral("jsonoutput"));

    QJsonParseError error{};
    Corvanta::Common::parseJsonDocument(job->response, &error);
    if (error.error != QJsonParseError::NoError)
        qWarning() << "JSON parse error, retry(?). Details:" << error.errorString();

    resetIfTrue(SettingsType::Memory, "AgentJustRegistered");
    resetIfTrue(SettingsType::Agent, "OldAgentJustAutoUpgraded");
    resetIfTrue(SettingsType::Memory, "SuppressInitialActivity");

    // Kept batches and this cycle's go out together, one batch per node (the
    // submission carries one node).
    QJsonArray batches;
    for (const QJsonValue& batch : pendingActivityBatches()) {
        const QJsonObject b = batch.toObject();
        int at = 0;
        while (at < batches.size() && batches.at(at).toObject().value(kNodeId) != b.value(kNodeId))
            ++at;
        if (at == batches.size()) {
            batches.append(b);
            continue;
        }
        QJsonObject merged = batches.at(at).toObject();
        QJsonArray activities = merged.value(QStringLiteral("activities")).toArray();
        for (const QJsonValue& a : b.value(QStringLiteral("activities")).toArray())
            activities.append(a);
        merged.insert(QStringLiteral("activities"), activities);
        batches.replace(at, merged);
    }
    m_unsentBatches.clear();
    m_activityBatches = QJsonArray();
    if (!batches.isEmpty()) {
        const QJsonDocument activities(QJsonObject{{kNodes, batches}});
        const QString activityStem = stem(ActivityPath);
        if (debugMode())
            writeTimestampedDump(Utils::orderedJsonCopyText(activities),
                                 activityStem + QStringLiteral("_monitoring_{datetime}.json"));
        writeDump(Utils::orderedJsonCopyText(activities),
                  activityStem + QStringLiteral("_monitoring_last.json"), QStringLiteral("jsonoutput"));
        submitActivityData(Utils::toOrderedJson(activities));
    }
    m_busy.store(false);
}

void MonitoringWorker::keepActivityBatches(const QJsonArray& batches)
{
    for (const QJsonValue& batch : batches)
        m_unsentBatches.push_back(batch.toObject());
    int dropped = 0;
    while (static_cast<int>(m_unsentBatches.size()) > KeptActivityBatches) {
        m_unsentBatches.pop_front();
        ++dropped;
    }
    if (dropped > 0)
        VRLOG_ERROR("Dropped {} unsent activity batches; {} kept", dropped, KeptActivityBatches);
}

QJsonArray MonitoringWorker::pendingActivityBatches() const
{
    QJsonArray out;
    for (const QJsonObject& kept : m_unsentBatches)
        out.append(kept);
    for (const QJsonValue& batch : m_activityBatches)
        out.append(batch);
    return out;
}

void MonitoringWorker::submitMonitoringPerformanceData(const QByteArray& payload)
{
    const auto net = netWorker();
    if (!net || m_perfPending)
        return;
    const QJsonDocument submitted = m_lastPerfDocument;
    const int id = net->Iservice(
        VR_TRACER("submitMonitoringPerformanceData"), POST, this, payload, QString::fromLatin1(SubmitDataPath),
        [this, submitted](NetJobPtr job) { onPerformanceReply(job, submitted); },
        [](QNetworkRequest& r) {
            setRetries(r, 0);
            r.setRawHeader("X-VR-DATA-CLASS", "Transient");
        },
        -1, {});
    m_perfPending = id > 0;
}

void MonitoringWorker::onPerformanceReply(const NetJobPtr& job, const QJsonDocument& submitted)
{
    m_perfPending = false;
    if (AgentLogger::isVerbose())
        VRLOG_DEBUG("submitMonitoringPerformanceData callback: jOk={}, jBody={}, errorString={}", job->success,
                    QString::fromUtf8(job->response), replyError(job));
    if (!job->success) {
        if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the performance data submission")))
            VRLOG_DEBUG(" ERROR LAMBDA jobID#{} {}", job->id, describeThreadContext(this));
    } else if (submissionAccepted(*job)) {
        m_perfBootData = submitted;
        writeDump(Utils::orderedJsonCopyText(submitted), QStringLiteral("bootdata_perf.json"),
                  QStringLiteral("jsonoutput"));
    }
    m_busy.store(false);
}

void MonitoringWorker::submitActivityData(const QByteArray& payload)
{
    if (notificationsDisabled && notificationsDisabled())
        return;
    const bool approved = nodeApproved ? nodeApproved() : Corvanta::Common::isNodeApproved();
    if (!approved)
        return;
    const auto net = netWorker();
    if (!net)
        return;
    net->Iservice(
        VR_TRACER("submitActivityData"), POST, this, payload, QString::fromLatin1(ActivityPath),
        [this](NetJobPtr job) { onActivityReply(job); }, [](QNetworkRequest& r) { setRetries(r, 10); }, -1, {});
}

void MonitoringWorker::onActivityReply(const NetJobPtr& job)
{
    if (!job->success && !fetchEndedByTheStop(job.get(), false, QStringLiteral("the activity submission")))
        VRLOG_DEBUG(" ERROR LAMBDA jobID#{} {}", job->id, describeThreadContext(this));
}

void MonitoringWorker::handleInvalidateDataspec(vemra_wamp_invocation invocation)
{
    const std::string role = invocation->detailOr<std::string>("caller_authrole", std::string());
    if (role != "backend") {
        invocation->result(std::vector<std::string>{"ERROR"});
        return;
    }
    m_resubmitData.store(true);
    m_busy.store(false);
    invocation->result(std::vector<std::string>{"OK"});
}

// --- Getters ------------------------------------------------------------------------------

QJsonDocument MonitoringWorker::lastDocument() const
{
    QMutexLocker lock(&const_cast<QRecursiveMutex&>(mutex));
    return m_lastDocument;
}

QJsonDocument MonitoringWorker::lastAcceptedPerformanceDocument() const
{
    return m_perfBootData;
}

QJsonObject MonitoringWorker::getLastDocument() const
{
    QMutexLocker lock(&const_cast<QRecursiveMutex&>(mutex));
    return m_lastDocument.object();
}

QJsonObject MonitoringWorker::getLastPerformanceDocument() const
{
    QMutexLocker lock(&const_cast<QRecursiveMutex&>(mutex));
    return m_lastPerfDocument.object();
}

QJsonArray MonitoringWorker::getRunningProcesses() const
{
    QMutexLocker lock(&const_cast<QRecursiveMutex&>(mutex));
    return m_runningProcesses;
}

void MonitoringWorker::setRunningProcesses(const QJsonArray& rows)
{
    QMutexLocker lock(&mutex);
    m_runningProcesses = rows;
}

QJsonObject MonitoringWorker::getDataSemanticMap() const
{
    QMutexLocker lock(&const_cast<QRecursiveMutex&>(mutex));
    return m_dataSemanticMap;
}

QJsonObject MonitoringWorker::collectTopProcesses(const QString& sortKey, int count)
{
    return d ? d->collectTopProcesses(sortKey, count) : QJsonObject();
}

void MonitoringWorker::readOsRelease(QJsonObject& row, bool withIds)
{
    if (d)
        d->readOsRelease(row, withIds);
}

QJsonObject MonitoringWorker::osReleaseFacts()
{
    QJsonObject row{{QStringLiteral("id"), QString()}, {QStringLiteral("idLike"), QString()}};
    readOsRelease(row, true);
    return row;
}

std::optional<std::vector<std::string>> MonitoringWorker::installedSoftwareNames() const
{
    QMutexLocker lock(&const_cast<QRecursiveMutex&>(mutex));
    if (!m_installedNames)
        return std::nullopt;
    return *m_installedNames;
}

void MonitoringWorker::queueActivity(const QString& activityType, const QString& activityStatus,
                                     const QString& message, const QString& severity,
                                     const QJsonObject& localizationData)
{
    QMetaObject::invokeMethod(
        this,
        [this, activityType, activityStatus, message, severity, localizationData] {
            addQueuedActivity(activityType, activityStatus, message, severity, localizationData);
        },
        Qt::QueuedConnection);
}

QJsonValue MonitoringWorker::findDataspecRows(const QJsonObject& document, const QString& dataspecName,
                                              const QString& filter)
{
    QMutexLocker lock(&mutex);
    return Corvanta::Monitoring::findRows(document, dataspecName, filter);
}
