// Local account changes: account names of the password database compared
// with those of the previous cycle; each new or vanished name becomes an
// activity on the owner.

#include "agent-common/commonutils_time.h"
#include "agent-common/translations/localized_message.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/monitoring_host.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

namespace {

void queueAccountActivity(IMonitoringHost* worker, const QString& name, const char* messagePattern, const char* key)
{
    if (worker == nullptr)
        return;
    const QString time = QString::fromStdString(CommonUtils::isoUtcNow(0));
    LocalizedMessage localized;
    localized.key = key;
    localized.addParam("lin_user_name", name.toStdString());
    localized.addParam("lin_user_time", time.toStdString());
    QJsonObject data;
    writeLocalizedMessage(localized, data);
    worker->addQueuedActivity(QStringLiteral("MONITOR"), QStringLiteral("COMMENT"),
                              QString::fromLatin1(messagePattern).arg(name, time), QStringLiteral("INFORMATION"), data);
}

} // namespace

void MonitoringWorkerPrivate::createUserAddedActivity(const QString& name)
{
    queueAccountActivity(worker, name, "User account added: %1 at %2.", "lin_user_added");
}

void MonitoringWorkerPrivate::createUserRemovedActivity(const QString& name)
{
    queueAccountActivity(worker, name, "User account removed: %1 at %2.", "lin_user_removed");
}

void MonitoringWorkerPrivate::checkLocalUserChanges()
{
    const QString program = QStringLiteral("awk");
    const QStringList arguments{QStringLiteral("-F:"), QStringLiteral("{ print $1}"), QStringLiteral("/etc/passwd")};
    bool failed = false;
    QByteArray output;
    if (Corvanta::Collectors::directSource()) {
        const std::optional<QByteArray> names = Corvanta::Collectors::passwdNames();
        failed = !names.has_value();
        output = names.value_or(QByteArray());
    } else {
        output = Utils::runCommand(program, arguments, 60000, nullptr, true, &failed);
    }
    const QList<QByteArray> current = output.split('\n');
    if (failed || output.isEmpty()) {
        VRLOG_ERROR("Unable to run command '{} {}' in this Linux system.", program, arguments.join(QLatin1Char(' ')));
        return;
    }
    // The baseline comes from a successful read only: an error text taken
    // as the first list would later be reported as a removed account.
    if (!knownAccounts_) {
        knownAccounts_ = current;
        return;
    }
    for (const QByteArray& name : current) {
        if (!knownAccounts_->contains(name)) {
            VRLOG_DEBUG("New User found {}", name);
            createUserAddedActivity(QString::fromUtf8(name));
        }
    }
    for (const QByteArray& name : *knownAccounts_) {
        if (!current.contains(name)) {
            VRLOG_DEBUG("User removed {}", name);
            createUserRemovedActivity(QString::fromUtf8(name));
        }
    }
    knownAccounts_ = current;
}
