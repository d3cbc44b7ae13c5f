#include "qt-svclib/workers/remotefilebrowser/deleteobjectslongtimeop.h"

#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include <QFile>
#include <QStringList>

#include <sys/stat.h>

DeleteObjectsLongTimeOp::DeleteObjectsLongTimeOp(const QString& id, int type, QMap<QString, QString> objects)
    : LongTimeOperationThread(id, type), objects_(std::move(objects))
{
}

QString DeleteObjectsLongTimeOp::description() const
{
    return QStringList(objects_.keys()).join(QStringLiteral(", "));
}

void DeleteObjectsLongTimeOp::addFailure(const QString& path)
{
    if (!failedObjects_.isEmpty())
        failedObjects_ += QLatin1Char(',');
    failedObjects_ += path;
}

void DeleteObjectsLongTimeOp::run()
{
    const int n = objects_.size();
    int k = 100;
    QStringList removedFolders;
    auto insideRemoved = [&removedFolders](const QString& path) {
        for (const QString& folder : removedFolders)
            if (path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')))
                return true;
        return false;
    };

    auto it = objects_.constBegin();
    if (running.load()) {
        for (; it != objects_.constEnd(); ++it) {
            const QString& path = it.key();
            const QString& type = it.value();
            bool ok = false;
            QString why;
            if (type == QLatin1String("file")) {
                ok = FileSystemBrowser::removeFile(path, &why);
                struct stat st {};
                if (!ok && insideRemoved(path) && ::lstat(QFile::encodeName(path).constData(), &st) != 0)
                    ok = true; // went with its folder earlier in this run
            } else if (type == QLatin1String("folder")) {
                ok = FileSystemBrowser::removeFolder(path, &why);
                if (ok)
                    removedFolders << path;
            }
            if (!ok)
                addFailure(path);
            if (!why.isEmpty())
                notes_ << why;
            emit execute_operation(opId, static_cast<short>(k / n));
            k += 100;
            if (!running.load()) {
                ++it;
                break;
            }
        }
    }
    // A stop leaves the rest undeleted: they are failures, not successes.
    for (; it != objects_.constEnd(); ++it)
        addFailure(it.key());
    emit finished(opId, opType);
}
