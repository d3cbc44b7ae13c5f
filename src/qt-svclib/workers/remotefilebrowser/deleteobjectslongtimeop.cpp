#include "qt-svclib/workers/remotefilebrowser/deleteobjectslongtimeop.h"

#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include <QFile>
#include <QStringList>

#include <sys/stat.h>

DeleteObjectsLongTimeOp::DeleteObjectsLongTimeOp(const QString& id, int type, QMap<QString, QString> objects)
    : LongTimeOperationThread(id, type), objects_(std::move(objects))
{
}

DeleteObjectsLongTimeOp::DeleteObjectsLongTimeOp(const QString& id, int type, QMap<QString, QString> objects,
                                                 std::map<QString, Corvanta::FsDetail::HeldEntry> held)
    : LongTimeOperationThread(id, type), objects_(std::move(objects)), held_(std::move(held))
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
    // What this run removed, as the entries acted on (a path may name its
    // entry through a link): an object that went with one of them counts
    // as removed.
    QStringList removed;
    auto goneWith = [&removed](const QString& entry) {
        for (const QString& r : removed)
            if (entry == r || entry.startsWith(r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/')))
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
            const auto held = held_.find(path);
            const QString entry = held != held_.end() ? FileSystemBrowser::textOf(held->second.native) : path;
            const bool isFile = type == QLatin1String("file");
            if (isFile || type == QLatin1String("folder")) {
                if (held != held_.end())
                    ok = isFile ? FileSystemBrowser::removeFile(held->second, &why)
                                : FileSystemBrowser::removeFolder(held->second, &why);
                else
                    ok = isFile ? FileSystemBrowser::removeFile(path, &why) : FileSystemBrowser::removeFolder(path, &why);
                struct stat st {};
                if (!ok && goneWith(entry) && ::lstat(FileSystemBrowser::nativePath(entry).constData(), &st) != 0) {
                    ok = true; // went with an entry earlier in this run
                    why.clear();
                } else if (ok) {
                    removed << entry;
                }
            }
            if (!ok) {
                addFailure(path);
                if (!why.isEmpty())
                    notes_ << why;
            }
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
