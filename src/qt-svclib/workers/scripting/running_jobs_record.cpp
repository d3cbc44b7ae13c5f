#include "qt-svclib/workers/scripting/running_jobs_record.h"

#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "agent-common/storage/sqlite_connection.h"
#include "logging/vr_log.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QJsonObject contentOf(const QJsonObject& job)
{
    const QJsonValue content = job.value(QStringLiteral("content"));
    if (content.isString())
        return Corvanta::Common::parseJsonDocument(content.toString().toUtf8()).object();
    return content.toObject();
}

// Writes `text` over the agent's own record file, when it is no longer than
// the file: the blocks the file has hold it, so no free space is needed.
// Spaces pad it to the file's length (whitespace after the JSON document),
// so the file is never shortened to less than the text written.
bool overwriteInPlace(const QString& path, const QByteArray& text)
{
    // Never held by a FIFO or a device put in the record's place.
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool done = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                static_cast<qint64>(text.size()) <= static_cast<qint64>(st.st_size);
    if (done) {
        QByteArray padded = text;
        padded.append(QByteArray(static_cast<int>(st.st_size - text.size()), ' '));
        qint64 at = 0;
        while (done && at < padded.size()) {
            const ssize_t n = ::pwrite(fd, padded.constData() + at, static_cast<std::size_t>(padded.size() - at), at);
            if (n < 0 && errno == EINTR)
                continue;
            done = n > 0;
            at += n > 0 ? n : 0;
        }
        done = done && ::fsync(fd) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace

RunningJobsRecord::RunningJobsRecord(QString path)
    : path_(std::move(path)), writes_(std::make_shared<Corvanta::Common::Storage::WriteFailureNotice>("running jobs"))
{
}

QJsonObject RunningJobsRecord::reportForm(const QJsonObject& job)
{
    QJsonObject out;
    for (const char* key : {"jobUid", "jobType", "nodeId", "createTime", "sourceConfigUid", "sourceUid",
                            "scheduledTaskId", "processId"}) {
        const QJsonValue value = job.value(QLatin1String(key));
        if (!value.isUndefined())
            out.insert(QLatin1String(key), value);
    }
    const QJsonObject content = contentOf(job);
    QJsonObject reduced;
    if (content.contains(QStringLiteral("actionsetScheduleUid")))
        reduced.insert(QStringLiteral("actionsetScheduleUid"), content.value(QStringLiteral("actionsetScheduleUid")));
    // A schedule entry lists its actions as "actions" or as "scripts": the
    // report of a running one names it either way.
    for (const QString& key : {QStringLiteral("actions"), QStringLiteral("scripts")}) {
        if (!content.contains(key))
            continue;
        QJsonArray actions;
        for (const QJsonValue& a : content.value(key).toArray())
            actions.append(QJsonObject{{QStringLiteral("actionName"), a.toObject().value(QStringLiteral("actionName"))},
                                       {QStringLiteral("actionUid"), a.toObject().value(QStringLiteral("actionUid"))}});
        reduced.insert(key, actions);
    }
    out.insert(QStringLiteral("content"), reduced);
    return out;
}

void RunningJobsRecord::load()
{
    entries_.clear();
    std::string text;
    if (path_.isEmpty() ||
        Corvanta::Common::readOwnFile(QFile::encodeName(path_).toStdString(), 16 * 1024 * 1024, text) !=
            Corvanta::Common::FileRead::Read)
        return;
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(text));
    for (const QJsonValue& value : document.object().value(QStringLiteral("jobs")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonObject job = entry.value(QStringLiteral("job")).toObject();
        if (job.value(QStringLiteral("jobUid")).toString().isEmpty())
            continue;
        entries_.append(Entry{job, entry.value(QStringLiteral("mark")).toString(),
                              std::max(0, entry.value(QStringLiteral("action")).toInt()),
                              entry.value(QStringLiteral("ended")).toBool(),
                              entry.value(QStringLiteral("acts")).toString().left(kMaxActionStates),
                              entry.value(QStringLiteral("own")).toBool(), entry.contains(QStringLiteral("own"))});
    }
    trim();
}

void RunningJobsRecord::trim()
{
    while (entries_.size() > kMaxEntries) {
        // An ended job loses only what a rebuilt final would tell of its
        // actions; a running one would lose its interruption report.
        int drop = 0;
        for (int i = 0; i < entries_.size(); ++i)
            if (entries_[i].ended) {
                drop = i;
                break;
            }
        entries_.removeAt(drop);
    }
}

int RunningJobsRecord::indexOf(const QString& jobUid) const
{
    for (int i = 0; i < entries_.size(); ++i)
        if (entries_[i].job.value(QStringLiteral("jobUid")).toString() == jobUid)
            return i;
    return -1;
}

bool RunningJobsRecord::contains(const QString& jobUid) const
{
    return indexOf(jobUid) >= 0;
}

void RunningJobsRecord::put(const QJsonObject& job, const QString& mark, int actions)
{
    Entry entry{reportForm(job), mark};
    const int at = indexOf(entry.job.value(QStringLiteral("jobUid")).toString());
    if (at >= 0) {
        entry.openAction = entries_[at].openAction;
        entry.ended = entries_[at].ended;
        entry.acts = entries_[at].acts;
        entry.own = entries_[at].own;
        entry.ownKnown = entries_[at].ownKnown;
    }
    const int sized = std::min(actions, kMaxActionStates);
    if (entry.acts.size() < sized)
        entry.acts.append(QString(sized - entry.acts.size(), QLatin1Char(kNotStarted)));
    if (at >= 0) {
        entries_[at] = entry;
    } else {
        entries_.append(entry);
        trim();
    }
    save();
}

void RunningJobsRecord::begin(const QJsonObject& job, int actions, bool own)
{
    Entry entry{reportForm(job), QString()};
    entry.own = own;
    entry.ownKnown = true;
    entry.acts = QString(std::min(actions, kMaxActionStates), QLatin1Char(kNotStarted));
    const int at = indexOf(entry.job.value(QStringLiteral("jobUid")).toString());
    if (at >= 0) {
        entries_[at] = entry;
    } else {
        entries_.append(entry);
        trim();
    }
    save();
}

void RunningJobsRecord::setAction(const QString& jobUid, int action, char state)
{
    const int at = indexOf(jobUid);
    if (at < 0 || action < 1 || action > kMaxActionStates)
        return;
    Entry& entry = entries_[at];
    const int open = state == kOpen ? action : (entry.openAction == action ? 0 : entry.openAction);
    if (entry.acts.size() < action)
        entry.acts.append(QString(action - entry.acts.size(), QLatin1Char(kNotStarted)));
    if (entry.openAction == open && entry.acts.at(action - 1) == QLatin1Char(state))
        return;
    entry.openAction = open;
    entry.acts[action - 1] = QLatin1Char(state);
    save();
}

bool RunningJobsRecord::actionsEnded(const Entry& entry)
{
    if (entry.acts.isEmpty() || entry.openAction > 0)
        return false;
    for (const QChar state : entry.acts)
        if (state == QLatin1Char(kNotStarted) || state == QLatin1Char(kOpen))
            return false;
    return true;
}

bool RunningJobsRecord::hasOpenResults(const QString& jobUid) const
{
    const Entry* entry = find(jobUid);
    if (!entry)
        return false;
    for (const QChar state : entry->acts)
        if (state != QLatin1Char(kNotStarted) && state != QLatin1Char(kTaken))
            return true;
    return false;
}

const RunningJobsRecord::Entry* RunningJobsRecord::find(const QString& jobUid) const
{
    const int at = indexOf(jobUid);
    return at < 0 ? nullptr : &entries_[at];
}

void RunningJobsRecord::setOpenAction(const QString& jobUid, int action)
{
    const int at = indexOf(jobUid);
    if (at < 0 || entries_[at].openAction == action)
        return;
    entries_[at].openAction = action;
    save();
}

void RunningJobsRecord::markEnded(const QString& jobUid)
{
    const int at = indexOf(jobUid);
    if (at < 0 || entries_[at].ended)
        return;
    entries_[at].ended = true;
    save();
}

void RunningJobsRecord::remove(const QString& jobUid)
{
    const int at = indexOf(jobUid);
    if (at < 0)
        return;
    entries_.removeAt(at);
    save();
}

bool RunningJobsRecord::save() const
{
    if (path_.isEmpty())
        return true;
    QJsonArray jobs;
    for (const Entry& e : entries_) {
        // "ended" is always written: setting it never makes the text longer.
        QJsonObject entry{{QStringLiteral("job"), e.job}, {QStringLiteral("mark"), e.mark},
                          {QStringLiteral("action"), e.openAction}, {QStringLiteral("ended"), e.ended}};
        if (!e.acts.isEmpty())
            entry.insert(QStringLiteral("acts"), e.acts);
        // Set when the entry begins and never changed: the text keeps its
        // length.
        if (e.ownKnown)
            entry.insert(QStringLiteral("own"), e.own);
        jobs.append(entry);
    }
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("jobs"), jobs}}).toJson(QJsonDocument::Compact);
    std::string error;
    const std::string folder = QFileInfo(path_).absolutePath().toStdString();
    if (Corvanta::Common::ensurePrivateDirectory(folder, &error) &&
        Corvanta::Common::writeFileAtomically(path_.toStdString(), text.constData(), static_cast<std::size_t>(text.size()),
                                              0600, &error)) {
        writes_->succeeded();
        return true;
    }
    if (overwriteInPlace(path_, text)) {
        VRLOG_WARN("The record of running jobs was written over in place: {}", error);
        writes_->succeeded();
        return true;
    }
    writes_->failed("The record of running jobs (" + path_.toStdString() + ")", error);
    return false;
}
