#include "qt-svclib/workers/monitoring/linux/logged_on_user_data.h"

#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QJsonObject>
#include <QLocale>
#include <QMap>
#include <QSet>

namespace Corvanta::Collectors {

namespace {

struct LoginRecord {
    QString user;
    QString line;
    QDateTime loginTime;
    QString host;
};

} // namespace

QJsonArray loggedOnUserRows(const QString& whoOutput, const QDateTime& nowUtc)
{
    QSet<QString> consoleUsers;
    QMap<QString, LoginRecord> latest;
    const QDateTime nowLocal = nowUtc.toLocalTime();
    for (const QString& text : trimmedLines(whoOutput)) {
        VRLOG_DEBUG("LoggedOnUserData: (who -s) = {}", text);
        const QStringList f = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f.size() < 4)
            continue;
        // Two date forms: "Mar  1 09:15" (three words) or "2024-03-01 09:15"
        // (two); an optional "(comment)" follows the time.
        const bool isoForm = f.at(2).contains(QLatin1Char('-'));
        const int timeFields = isoForm ? 2 : 3;
        if (f.size() < 2 + timeFields)
            continue;
        const QString comment = f.size() > 2 + timeFields ? f.at(2 + timeFields) : QString();

        // A terminal window opened from a console login (no comment, or the
        // console's own display) is the same person again.
        if (consoleUsers.contains(f.at(0)) && f.at(1).toLower().contains(QLatin1String("pts")) &&
            (comment.isEmpty() || comment == QLatin1String("(:0)"))) {
            VRLOG_DEBUG("LoggedOnUserData: Skipping login because it's potentially from sudo");
            continue;
        }
        LoginRecord record{f.at(0), f.at(1), QDateTime(), QString()};
        if (record.line.toLower().contains(QLatin1String("tty")))
            consoleUsers.insert(record.user);

        QDateTime local;
        if (isoForm) {
            const QStringList pieces = f.at(2).split(QLatin1Char('-'));
            if (pieces.size() >= 3)
                local = QLocale::c().toDateTime(
                    QStringLiteral("%1 %2 %3 %4").arg(pieces.at(0), pieces.at(1), pieces.at(2), f.at(3)),
                    QStringLiteral("yyyy M d H:mm"));
        } else {
            const auto parse = [&](int year) {
                return QLocale::c().toDateTime(
                    QStringLiteral("%1 %2 %3 %4").arg(QString::number(year), f.at(2), f.at(3), f.at(4)),
                    QStringLiteral("yyyy MMM d H:mm"));
            };
            local = parse(nowLocal.date().year());
            // Without a year, a date ahead of now is last year's.
            if (local.isValid() && local > nowLocal)
                local = parse(nowLocal.date().year() - 1);
        }
        if (local.isValid())
            record.loginTime = local.toUTC();
        if (!comment.isEmpty())
            record.host = QString(comment).remove(QLatin1Char('(')).remove(QLatin1Char(')'));

        const auto found = latest.find(record.user);
        if (found == latest.end())
            latest.insert(record.user, record);
        else if (found->loginTime < record.loginTime)
            *found = record;
    }

    QJsonArray rows;
    for (const LoginRecord& record : latest) {
        const QString userName = record.host.isEmpty()
                                     ? QStringLiteral("%1 (%2)").arg(record.user, record.line)
                                     : QStringLiteral("%1 (%2 / %3)").arg(record.user, record.line, record.host);
        const QDateTime when = record.loginTime.isValid() ? record.loginTime : nowUtc;
        const QString loggedIn = Utils::dateTimeToJson(when.toUTC(), true, false).toString();
        VRLOG_DEBUG("LoggedOnUserData userName '{}'; loggedInTime '{}'", userName, loggedIn);
        rows.append(QJsonObject{{QStringLiteral("userName"), userName},
                                {QStringLiteral("loggedInTime"), loggedIn},
                                {QStringLiteral("loggedOffTime"), QString()},
                                {QStringLiteral("_action_"), QStringLiteral("insert")}});
    }
    return rows;
}

} // namespace Corvanta::Collectors

using namespace Corvanta::Collectors;

QJsonObject MonitoringWorkerPrivate::collectLoggedOnUserData(QJsonDocument& document, const QDateTime& monTime,
                                                             bool addToDocument)
{
    CommandOutput who;
    if (directSource()) {
        // As with who, a missing login record means nobody is logged on.
        who.text = whoTextFromUtmp().toUtf8();
        who.usable = who.succeeded = true;
    } else {
        who = runTool(QStringLiteral("who"), {QStringLiteral("-s")});
    }
    if (!who.usable) {
        // Nobody can say who is logged on: the last answer stays.
        return QJsonObject{{QStringLiteral("items"), QJsonArray()}};
    }
    const QJsonArray rows = loggedOnUserRows(QString::fromUtf8(who.text), Utils::currentDateTimeUtc());
    Settings::instance()->set(SettingsType::Memory, QStringLiteral("IsUserLoggedIn"), !rows.isEmpty());
    if (addToDocument)
        MonitoringDocumentHelpers::addDataspecData(document, QStringLiteral("loggedOnUser"), monTime, rows);
    return QJsonObject{{QStringLiteral("items"), rows}};
}
