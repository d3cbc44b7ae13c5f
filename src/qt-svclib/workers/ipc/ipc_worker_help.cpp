// Help requests, the help form's remembered contact details, and the
// automation items of the tray menu.

#include "qt-svclib/workers/ipc/ipc_worker.h"

#include "agent-common/json_document.h"
#include "agent-common/settings/settings.h"
#include "agent-common/translations/localized_message.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-svclib/services/i_scripting_jobs.h"
#include "qt-svclib/workers/base/job_qt.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QUuid>
#include <QtDebug>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <unistd.h>

namespace {

const QString kCommandPrefix = QStringLiteral("\"command\":");

QString commandMessage(const QJsonObject& object)
{
    return kCommandPrefix + QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString cacheText(const shared_agent_vrbar::VRBarCache& c)
{
    return QStringLiteral("first_name: %1, last_name: %2, email: %3, phone: %4, remember: %5, remember_dt: %6, "
                          "forget_dt: %7")
        .arg(c.first_name, c.last_name, c.email, c.phone, c.remember, c.remember_dt, c.forget_dt);
}

const char* const kFieldSuffixes[] = {"FName", "LName", "EMail", "Phone", "Remember", "RememberDT"};

QString messageBox(const char* type, const char* caption, const QString& text)
{
    return commandMessage({{QStringLiteral("type"), QLatin1String(type)},
                           {QStringLiteral("caption"), QLatin1String(caption)},
                           {QStringLiteral("message"), text}});
}

// A help request's place among those waiting for the server: given back when
// its answer is handled, or else when the HTTP worker lets its callback go
// (in whatever thread that happens).
class HelpRequestTicket {
public:
    HelpRequestTicket(std::function<void(quint64)> release, quint64 ticket)
        : release_(std::move(release)), ticket_(ticket)
    {
    }
    ~HelpRequestTicket() { release(); }
    HelpRequestTicket(const HelpRequestTicket&) = delete;
    HelpRequestTicket& operator=(const HelpRequestTicket&) = delete;
    void release()
    {
        if (ticket_ != 0 && release_)
            release_(std::exchange(ticket_, 0));
    }

private:
    std::function<void(quint64)> release_;
    quint64 ticket_;
};

} // namespace

// ---- help-form cache --------------------------------------------------------

QString IPCWorker::vrBarCacheKey(const QString& user, const QString& suffix)
{
    return QStringLiteral("%1_%2_%3").arg(QStringLiteral("vrbHRF"), user, suffix);
}

IPCWorker::VRBarCache IPCWorker::getVrBarCache(const QString& user)
{
    Settings* s = Settings::instance();
    auto get = [&](const char* suffix) {
        return s->get(SettingsType::Agent, vrBarCacheKey(user, QString::fromLatin1(suffix))).toString();
    };
    VRBarCache c;
    c.first_name = get("FName");
    c.last_name = get("LName");
    c.email = get("EMail");
    c.phone = get("Phone");
    c.remember = get("Remember");
    c.remember_dt = get("RememberDT");
    return c;
}

bool IPCWorker::setVrBarField(const QString& user, const QString& suffix, const QString& value)
{
    if (value.size() > shared_agent_vrbar::maxStoredChars(suffix))
        return false;
    Settings::instance()->set(SettingsType::Agent, vrBarCacheKey(user, suffix), value);
    return true;
}

void IPCWorker::saveVrBarCache(const QString& user, VRBarCache& cache)
{
    if (cache.remember == QLatin1String("false")) {
        deleteVrBarCache(user, cache);
        return;
    }
    Settings* s = Settings::instance();
    // A request is checked before it is sent; what does not fit is still
    // never stored.
    auto set = [&](const char* suffix, const QString& value) { setVrBarField(user, QLatin1String(suffix), value); };
    set("FName", cache.first_name);
    set("LName", cache.last_name);
    set("EMail", cache.email);
    set("Phone", cache.phone);
    const bool remembered =
        s->get(SettingsType::Agent, vrBarCacheKey(user, QStringLiteral("Remember"))).toString() == QLatin1String("true");
    VRLOG_DEBUG("isRemembered: {}", remembered ? "true" : "false");
    if (remembered) {
        const QString key = vrBarCacheKey(user, QStringLiteral("RememberDT"));
        VRLOG_DEBUG("remember_dt:  {}", s->get(SettingsType::Agent, key).toString().toStdString());
        // The first remember date stays.
        if (!s->contains(SettingsType::Agent, key)) {
            VRLOG_DEBUG("remember_dt is empty or null, set cache.remember_dt: {}", cache.remember_dt.toStdString());
            set("RememberDT", cache.remember_dt);
        }
    } else {
        VRLOG_DEBUG("isRemember is false, set cache.remember: {},  cache.remember_dt: {}", cache.remember.toStdString(),
                    cache.remember_dt.toStdString());
        set("Remember", cache.remember);
        set("RememberDT", cache.remember_dt);
    }
}

void IPCWorker::deleteVrBarCache(const QString& user, VRBarCache& cache)
{
    VRLOG_DEBUG("Deleting VRBar cache for user: {}, cache:{}", user.toStdString(), cacheText(cache).toStdString());
    Settings* s = Settings::instance();
    for (const char* suffix : kFieldSuffixes)
        s->remove(SettingsType::Agent, vrBarCacheKey(user, QString::fromLatin1(suffix)));
    if (cache.remember == QLatin1String("true"))
        s->remove(SettingsType::Agent, vrBarCacheKey(user, QStringLiteral("ForgetDT")));
    cache = VRBarCache();
}

void IPCWorker::sendCacheToClient(const QString& user, const VRBarCache& cache)
{
    if (cache.first_name.isEmpty() && cache.last_name.isEmpty() && cache.email.isEmpty() && cache.phone.isEmpty())
        return;
    const QJsonObject message{{QStringLiteral("type"), QStringLiteral("set_cache")},
                              {QStringLiteral("first_name"), cache.first_name},
                              {QStringLiteral("last_name"), cache.last_name},
                              {QStringLiteral("email"), cache.email},
                              {QStringLiteral("phone"), cache.phone},
                              {QStringLiteral("remember"), cache.remember},
                              {QStringLiteral("remember_dt"), cache.remember_dt}};
    sendMessageToClient(commandMessage(message), user);
}

// ---- help requests ----------------------------------------------------------

void IPCWorker::refuseHelpRequest(const QString& replyTo, std::optional<uid_t> account,
                                  const LocalPeerRequests::Verdict& verdict)
{
    QString why;
    QString told;
    switch (verdict.admission) {
    case LocalPeerRequests::Admission::AccountBusy:
        why = QStringLiteral("an earlier one of the user still waits for the server");
        told = QStringLiteral("Your previous help request is still being sent");
        break;
    case LocalPeerRequests::Admission::OverAccountShare:
        why = QStringLiteral("it is larger than one user's request may be");
        told = QStringLiteral("Your request is too large to be sent");
        break;
    default:
        why = QStringLiteral("the help requests waiting for the server hold too much");
        told = QStringLiteral("Too many help requests are being sent; try again later");
        break;
    }
    // One line until a request of that user (or, for the total, any) is
    // answered: a peer sending request after request does not fill the log.
    if (verdict.firstRefusal && lineOnce("Refusing a help request of user id", account))
        qWarning().noquote() << "Refusing a help request of user id"
                             << (account ? QString::number(*account) : QStringLiteral("unknown")) << ":" << why;
    sendMessageToClient(messageBox("messagebox_err", "Error", told), replyTo);
}

void IPCWorker::submitHelpRequest(QJsonObject data, const QString& replyTo, std::optional<uid_t> account)
{
    // Checked first: a request that cannot be taken is not built.
    if (helpRequests_.accountFull(account)) {
        refuseHelpRequest(replyTo, account, helpRequests_.admit(account, 0));
        return;
    }
    QJsonObject form = data.value(QStringLiteral("form")).toObject();
    VRBarCache cache;
    cache.first_name = form.value(QStringLiteral("firstName")).toString();
    cache.last_name = form.value(QStringLiteral("lastName")).toString();
    cache.email = form.value(QStringLiteral("email")).toString();
    cache.phone = form.value(QStringLiteral("phone")).toString();
    cache.remember = form.value(QStringLiteral("remember")).toString();
    cache.remember_dt = form.value(QStringLiteral("remember_dt")).toString();
    // Details that could not be kept are not sent either: the user is told
    // at once, and nothing of the request is stored.
    const QString tooLong = shared_agent_vrbar::oversizeField(cache);
    if (!tooLong.isEmpty()) {
        refuseStoredValue(replyTo, tooLong);
        sendMessageToClient(messageBox("messagebox_err", "Error", QStringLiteral("A detail of your request is too long")),
                            replyTo);
        return;
    }
    oversizeLogged_.remove(replyTo);
    for (const char* key : {"firstName", "lastName", "email", "phone"})
        if (!form.contains(QLatin1String(key)))
            form.insert(QLatin1String(key), QJsonValue(QJsonValue::Null));
    form.remove(QStringLiteral("remember"));
    form.remove(QStringLiteral("remember_dt"));
    data.insert(QStringLiteral("form"), form);

    auto net = manager ? manager->get<INetWorker>(QStringLiteral("WORKER_NETNG")) : nullptr;
    if (!net)
        return;
    // The body is all of the request that is kept until the server answers
    // (with the few facts its answer needs): pictures are not held twice.
    const bool sentForm = !data.isEmpty() && data.contains(QStringLiteral("form"));
    QByteArray body = QJsonDocument(data).toJson(QJsonDocument::Compact);
    data = QJsonObject();
    body.squeeze(); // what it holds while it waits is its size, not its growth
    const LocalPeerRequests::Verdict verdict = helpRequests_.admit(account, body.size());
    if (verdict.admission != LocalPeerRequests::Admission::Accepted) {
        body = QByteArray();
        refuseHelpRequest(replyTo, account, verdict);
        return;
    }
    QPointer<IPCWorker> self(this);
    auto ticket = std::make_shared<HelpRequestTicket>(
        [self](quint64 t) {
            // The budget belongs to the worker's thread.
            if (self)
                QMetaObject::invokeMethod(
                    self.data(), [self, t] {
                        if (self)
                            self->helpRequests_.release(t);
                    },
                    Qt::AutoConnection);
        },
        verdict.ticket);
    const int id = net->Iservice(
        VR_TRACER("Iservice"), POST, this, std::move(body), QStringLiteral("/ws/agent/helprequest"),
        [self, sentForm, cache, replyTo, ticket](NetJobPtr job) {
            ticket->release();
            if (!self || !job)
                return;
            // Cut by the stop: the server refused nothing. The tray is not
            // told a refusal; it keeps the form, and its user sends it again
            // once the agent is back.
            if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the help request")))
                return;
            QString errorText = QStringLiteral("jReply is null");
            if (job->reply)
                errorText = job->reply->error() != QNetworkReply::NoError ? job->reply->errorString()
                                                                         : QStringLiteral("None");
            self->handleHelpRequestReply(job->success, job->httpCode < 0 ? 0 : job->httpCode, errorText, sentForm,
                                         cache, replyTo);
        },
        [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, 10); }, -1,
        NetStopCallback());
    if (id == 0) {
        // Not taken (the agent is not logged on or is stopping): no answer
        // would ever come.
        ticket->release();
        if (fetchEndedByTheStop(nullptr, stopping(), QStringLiteral("the help request")))
            return;
        handleHelpRequestReply(false, 0, QStringLiteral("jReply is null"), sentForm, cache, replyTo);
    }
}

void IPCWorker::handleHelpRequestReply(bool success, int httpCode, const QString& errorText, bool sentForm,
                                       VRBarCache cache, const QString& replyTo)
{
    if (AgentLogger::isVerbose() && lineOnce("Help Request User Name is: ", replyTo)) {
        VRLOG_DEBUG("Help Request User Name is: {}", replyTo.toStdString());
        char host[1024] = {};
        if (::gethostname(host, sizeof(host) - 1) == 0)
            VRLOG_DEBUG("Help Request Host Client Name is: {}", host);
    }
    if (success) {
        sendMessageToClient(commandMessage({{QStringLiteral("type"), QStringLiteral("messagebox_ok")},
                                            {QStringLiteral("caption"), QStringLiteral("Success")},
                                            {QStringLiteral("message"),
                                             QStringLiteral("Your Help Request has been submitted successfully!")}}),
                            replyTo);
        if (lineOnce("Help Request accepted by server OK!", replyTo))
            qInfo() << "Help Request accepted by server OK!";
        // Contact details belong to the account that sent the form; a
        // connection that never named a verified account keeps none.
        if (sentForm && !replyTo.isEmpty() && !replyTo.startsWith("0x")) {
            VRLOG_DEBUG("Help Request cache data: {}", cacheText(cache).toStdString());
            // A record not to be remembered is deleted and emptied, so that
            // nothing goes back to the tray.
            saveVrBarCache(replyTo, cache);
            sendCacheToClient(replyTo, cache);
        }
        return;
    }
    sendMessageToClient(commandMessage({{QStringLiteral("type"), QStringLiteral("messagebox_err")},
                                        {QStringLiteral("caption"), QStringLiteral("Error")},
                                        {QStringLiteral("message"),
                                         QStringLiteral("Your help request has been rejected by server")}}),
                        replyTo);
    if (lineOnce("Help request post error: ", replyTo))
        qWarning().noquote() << "Help request post error: " << errorText.left(MaxLoggedFrameChars) << " response: "
                             << httpCode;
}

// ---- automation items -------------------------------------------------------

void IPCWorker::RecurseAutomationMenus(QJsonObject& object)
{
    if (!object.contains(QStringLiteral("menu")))
        return;
    QJsonArray walked;
    for (const QJsonValue& entry : object.value(QStringLiteral("menu")).toArray()) {
        QJsonObject item = entry.toObject();
        RecurseAutomationMenus(item);
        if (item.contains(QStringLiteral("type")) && item.value(QStringLiteral("type")).toString() == QLatin1String("AUTOMATION")) {
            const QString uid = QUuid::createUuid().toString(QUuid::WithBraces);
            item.insert(QStringLiteral("uid"), uid);
            m_AutomationItems.insert(uid, item);
            item.remove(QStringLiteral("scripts"));
        }
        walked.append(item);
    }
    object.insert(QStringLiteral("menu"), walked);
}

QJsonObject IPCWorker::TransformUserAutomationJsonIntoAutomationJob(const QJsonObject& message)
{
    const QJsonObject item = message.value(QStringLiteral("data")).toObject();
    if (message.isEmpty() || !message.contains(QStringLiteral("data")) ||
        (!item.contains(QStringLiteral("scripts")) && !item.contains(QStringLiteral("actions"))))
        return {};
    QJsonObject content{{QStringLiteral("actionsetScheduleUid"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    if (item.contains(QStringLiteral("actions")))
        content.insert(QStringLiteral("actions"), item.value(QStringLiteral("actions")));
    if (item.contains(QStringLiteral("scripts")))
        content.insert(QStringLiteral("scripts"), item.value(QStringLiteral("scripts")));
    const QJsonValue user = message.contains(QStringLiteral("user")) ? message.value(QStringLiteral("user"))
                                                                     : QJsonValue(QStringLiteral("Unknown"));
    const QJsonObject data{
        {QStringLiteral("message"),
         QJsonObject{{QStringLiteral("params"), QJsonObject{{QStringLiteral("appUserName"), user}}}}}};
    const QJsonValue id = item.contains(QStringLiteral("id")) ? item.value(QStringLiteral("id")) : QJsonValue();
    const QJsonValue caption =
        item.contains(QStringLiteral("caption")) ? item.value(QStringLiteral("caption")) : QJsonValue();
    const QJsonObject job{
        {QStringLiteral("jobUid"), id},
        {QStringLiteral("nodeId"), Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId")).toInt()},
        {QStringLiteral("jobType"), QStringLiteral("ACTIONSET")},
        {QStringLiteral("jobStatus"), QStringLiteral("START_REQUESTED")},
        {QStringLiteral("sourceName"), caption},
        {QStringLiteral("createTime"), 0},
        {QStringLiteral("updateTime"), 0},
        {QStringLiteral("appUserId"), 0},
        {QStringLiteral("sourceId"), QJsonValue()},
        {QStringLiteral("message"), QStringLiteral("User AUTOMATION: ") + caption.toString()},
        {QStringLiteral("data"), data},
        {QStringLiteral("content"), content},
    };
    return QJsonObject{{QStringLiteral("jobs"), QJsonArray{job}}};
}

std::optional<QString> IPCWorker::startUserAutomation(const QJsonObject& received, const QString& starterName)
{
    const QJsonObject data = received.value(QStringLiteral("data")).toObject();
    if (!data.contains(QStringLiteral("uid")))
        return std::nullopt;
    // A click is a frame a user can send as fast as it likes: its lines come
    // once per episode of that user.
    const QString clicker = starterName.isEmpty() ? received.value(QStringLiteral("user")).toString() : starterName;
    const auto it = m_AutomationItems.constFind(data.value(QStringLiteral("uid")).toString());
    if (it == m_AutomationItems.constEnd()) {
        if (AgentLogger::isVerbose() && lineOnce("USER AUTOMATION: Item uid not found in items map", clicker))
            VRLOG_DEBUG("USER AUTOMATION: Item uid not found in items map");
        return std::nullopt;
    }
    const bool told = lineOnce("TransformUserAutomationJsonIntoAutomationJob: User Automation Command received", clicker);
    if (told)
        VRLOG_INFO("TransformUserAutomationJsonIntoAutomationJob: User Automation Command received");
    QJsonObject message = received;
    message.insert(QStringLiteral("data"), it.value());
    const QJsonObject job = TransformUserAutomationJsonIntoAutomationJob(message);
    if (told && AgentLogger::isVerbose())
        VRLOG_DEBUG("USER AUTOMATION Command: {}",
                    QString::fromUtf8(QJsonDocument(job).toJson(QJsonDocument::Indented))
                        .left(MaxLoggedFrameChars)
                        .toStdString());
    if (job.isEmpty()) {
        if (told)
            VRLOG_DEBUG("USER AUTOMATION: Invalid input");
        return std::nullopt;
    }
    const QString userName = received.contains(QStringLiteral("user"))
                                 ? received.value(QStringLiteral("user")).toString()
                                 : QStringLiteral("Unknown");
    const QString actionName = it.value().contains(QStringLiteral("caption"))
                                   ? it.value().value(QStringLiteral("caption")).toString()
                                   : QStringLiteral("Unknown");
    const auto reportRequest = [&] {
        LocalizedMessage localized;
        localized.key = "agent_action_set_start_requested_by_device_end_user_systray";
        localized.addParam("username", userName.toStdString());
        localized.addParam("action_name", actionName.toStdString());
        sendActivityStatus(QStringLiteral("START_REQUESTED_BY_DEVICE_END_USER"),
                           QStringLiteral("Device End User: ") + userName +
                               QStringLiteral(", requested start action: ") + actionName +
                               QStringLiteral(" from Systray Menu"),
                           localized, QStringLiteral("ACTIONSET"));
    };
    if (!needs_.scripting.get()) {
        if (told)
            VRLOG_DEBUG("USER AUTOMATION: m_UserAutomationCommandFunction is null");
        reportRequest();
        return std::nullopt;
    }
    if (told)
        VRLOG_DEBUG("USER AUTOMATION: SCRIPTINGWORKER found");
    QJsonObject run = job.value(QStringLiteral("jobs")).toArray().at(0).toObject();
    // The end of a run is what frees its place: a job the scripting worker
    // could not read would never end.
    try {
        JobQt readable(run);
    } catch (const std::exception& e) {
        if (lineOnce("USER AUTOMATION: the item cannot be run", clicker))
            VRLOG_ERROR("USER AUTOMATION: the item {} cannot be run: {}", actionName.left(MaxLoggedFrameChars).toStdString(),
                        Corvanta::Common::textExcerpt(e.what()));
        return std::nullopt;
    }
    const QString starter = starterName.isEmpty() ? received.value(QStringLiteral("user")).toString() : starterName;
    const QString jobUid = run.value(QStringLiteral("jobUid")).toString();
    const auto sameItem = [&](const AutomationRun& r) { return r.user == starter && r.jobUid == jobUid; };
    const bool itemTaken = (automationRunning_.contains(starter) && automationRunning_.value(starter) == jobUid) ||
                           std::any_of(automationWaiting_.begin(), automationWaiting_.end(), sameItem);
    if (itemTaken || automationRunsOf(starter) >= MaxAutomationRunsPerUser) {
        // One line until a run of that user ends: a flood of clicks does not
        // fill the log.
        if (!automationDropLogged_.contains(starter)) {
            automationDropLogged_.insert(starter);
            VRLOG_WARN("USER AUTOMATION: dropping the clicks of user {} ({}) until one of its runs ends",
                       starter.toStdString(),
                       itemTaken ? "that item already waits or runs"
                                 : "it has as many runs waiting or running as a user may");
        }
        return std::nullopt;
    }
    if (static_cast<int>(automationWaiting_.size()) >= MaxWaitingAutomationRuns) {
        if (!automationTotalLogged_) {
            automationTotalLogged_ = true;
            VRLOG_WARN("USER AUTOMATION: dropping clicks until a run ends: {} runs of users wait",
                       automationWaiting_.size());
        }
        return std::nullopt;
    }
    automationWaiting_.push_back(AutomationRun{starter, jobUid, std::move(run)});
    reportRequest();
    handOverAutomationRuns();
    return jobUid;
}

int IPCWorker::automationRunsOf(const QString& user) const
{
    return static_cast<int>(automationRunning_.contains(user)) +
           static_cast<int>(std::count_if(automationWaiting_.begin(), automationWaiting_.end(),
                                          [&](const AutomationRun& r) { return r.user == user; }));
}

void IPCWorker::handOverAutomationRuns()
{
    const auto scripting = needs_.scripting.get();
    if (!scripting)
        return;
    // One run of each user at a time, and one of each job uid (the
    // scripting worker knows a job by it).
    QSet<QString> busy;
    for (auto r = automationRunning_.constBegin(); r != automationRunning_.constEnd(); ++r)
        busy.insert(r.value());
    for (auto it = automationWaiting_.begin(); it != automationWaiting_.end();) {
        if (automationRunning_.contains(it->user) || busy.contains(it->jobUid)) {
            ++it;
            continue;
        }
        AutomationRun run = std::move(*it);
        it = automationWaiting_.erase(it);
        automationRunning_.insert(run.user, run.jobUid);
        busy.insert(run.jobUid);
        QPointer<IPCWorker> self(this);
        scripting->addWatchedJob(std::move(run.job), [self, user = run.user, uid = run.jobUid] {
            // Called in the scripting worker's thread; the runs are this
            // worker's.
            if (self)
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, user, uid] {
                        if (self)
                            self->automationRunEnded(user, uid);
                    },
                    Qt::QueuedConnection);
        });
    }
}

void IPCWorker::automationRunEnded(const QString& user, const QString& jobUid)
{
    const auto running = automationRunning_.find(user);
    if (running == automationRunning_.end() || running.value() != jobUid)
        return;
    automationRunning_.erase(running);
    QStringList& ended = endedJobs_[user];
    ended.append(jobUid);
    while (ended.size() > MaxStartedJobsPerUser)
        ended.removeFirst();
    automationDropLogged_.remove(user);
    automationTotalLogged_ = false;
    handOverAutomationRuns();
}

void IPCWorker::refuseStoredValue(const QString& user, const QString& field)
{
    if (oversizeLogged_.contains(user))
        return;
    // Bounded like the accounts it names; past that each user's refusals
    // come once per episode.
    if (oversizeLogged_.size() < 1024)
        oversizeLogged_.insert(user);
    else if (!lineOnce("Not storing a value of a tray user", user))
        return;
    qWarning().noquote() << QStringLiteral("Not storing the %1 of tray user %2: it is longer than %3 characters")
                                .arg(field, user.left(MaxLoggedFrameChars), QString::number(shared_agent_vrbar::maxStoredChars(field)));
}
