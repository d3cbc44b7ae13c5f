// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/screenconnect/screenconnect_worker.h"

#include "base/root_paths.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include "agent-common/regular_qfile.h"

QString ScreenConnectWorkerPrivate::launchParametersPath(const QString& instanceId)
{
    // The id comes from the server and becomes part of a path read as root:
    // only plain ids are accepted, so "../x" or "a/b" never leave the folder.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9-]+")));
    if (!plain.match(instanceId).hasMatch())
        return QString();
    const QString path = QStringLiteral("/opt/connectwisecontrol-%1/ClientLaunchParameters.txt").arg(instanceId);
    return QString::fromStdString(Corvanta::Common::rootedPath(path.toStdString()));
}

QString ScreenConnectWorkerPrivate::sessionIdFrom(const QString& parameters)
{
    QString text = parameters.trimmed();
    const int query = text.indexOf(QLatin1Char('?'));
    if (query >= 0)
        text = text.mid(query + 1);
    for (const QString& pair : text.split(QLatin1Char('&'))) {
        const int eq = pair.indexOf(QLatin1Char('='));
        if (eq >= 0 && pair.left(eq).trimmed() == QLatin1String("s"))
            return pair.mid(eq + 1).trimmed();
    }
    return QString();
}

bool ScreenConnectWorkerPrivate::readSessionId()
{
    q->sessionId_.clear();
    const QString path = launchParametersPath(q->instanceId_);
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return false;
    QFile file;
    if (!Corvanta::Common::openForReading(file, path, false)) {
        VRLOG_ERROR("Failed to open file {}", path);
        return false;
    }
    const QString session = sessionIdFrom(QString::fromUtf8(file.readAll()));
    if (session.isEmpty()) {
        VRLOG_ERROR("Failed to retrieve the sessionId from file. Please check if screenconnect was properly installed");
        return false;
    }
    q->sessionId_ = session;
    VRLOG_INFO("SessionId: {}", session);
    return true;
}
