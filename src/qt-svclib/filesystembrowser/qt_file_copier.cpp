#include "qt-svclib/filesystembrowser/qt_file_copier.h"

#include "agent-common/private_files.h"
#include "agent-common/regular_qfile.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>

#include <sys/stat.h>

namespace {
constexpr qint64 kChunkBytes = 64 * 1024;
}

QtFileCopier::QtFileCopier(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<QtFileCopier::Error>("QtFileCopier::Error");
    qRegisterMetaType<QtFileCopier::State>("QtFileCopier::State");
}

QtFileCopier::~QtFileCopier()
{
    cancelAll();
    if (worker_.joinable())
        worker_.join();
}

void QtFileCopier::waitForFinished()
{
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
}

void QtFileCopier::overwriteAll()
{
    overwrite_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    decided_ = true;
    decision_.notify_all();
}

void QtFileCopier::cancelAll()
{
    cancel_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    decided_ = true;
    decision_.notify_all();
}

bool QtFileCopier::waitForDecision()
{
    std::unique_lock<std::mutex> lock(mutex_);
    decision_.wait(lock, [this] { return decided_; });
    decided_ = false;
    return !cancel_.load();
}

void QtFileCopier::setState(State state)
{
    state_.store(state);
    emit stateChanged(state);
}

FileSystemObjectList QtFileCopier::copyFiles(const QStringList& sources, const QString& destinationFolder, int)
{
    return start(sources, destinationFolder, false, false);
}

FileSystemObjectList QtFileCopier::moveFiles(const QStringList& sources, const QString& destinationFolder, int)
{
    return start(sources, destinationFolder, false, true);
}

FileSystemObjectList QtFileCopier::copyDirectory(const QString& source, const QString& destination, int)
{
    return start(QStringList{source}, destination, true, false);
}

FileSystemObjectList QtFileCopier::moveDirectory(const QString& source, const QString& destination, int)
{
    return start(QStringList{source}, destination, true, true);
}

FileSystemObjectList QtFileCopier::start(const QStringList& sources, const QString& destination, bool folderSource,
                                         bool move)
{
    FileSystemObjectList list;
    if (state_.load() != Idle || destination.isEmpty())
        return list;
    if (worker_.joinable())
        worker_.join();

    QList<Request> requests;
    auto add = [&](const QString& source, const QString& target, bool directory, quint64 size) {
        Request r{nextId_++, source, target, directory, size};
        list.sources.insert(r.id, source);
        list.destinations.insert(r.id, target);
        list.totalSize += size;
        requests.append(r);
    };
    QStringList removeAfter;
    if (folderSource) {
        const QFileInfo root(sources.value(0));
        if (!root.isDir() || root.isSymLink())
            return FileSystemObjectList();
        const QString base = root.absoluteFilePath();
        const QString target = QDir::cleanPath(destination);
        // A folder copied into itself would never end.
        if (target == base || target.startsWith(base + QLatin1Char('/')))
            return FileSystemObjectList();
        add(base, target, true, 0);
        QDirIterator it(base, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo entry = it.fileInfo();
            const QString relative = entry.absoluteFilePath().mid(base.size());
            if (entry.isDir() && !entry.isSymLink())
                add(entry.absoluteFilePath(), target + relative, true, 0);
            else if (entry.isFile() && !entry.isSymLink())
                add(entry.absoluteFilePath(), target + relative, false, static_cast<quint64>(entry.size()));
        }
        if (move)
            removeAfter << base;
    } else {
        for (const QString& source : sources) {
            const QFileInfo entry(source);
            if (!entry.isFile())
                return FileSystemObjectList();
            add(entry.absoluteFilePath(), QDir(destination).filePath(entry.fileName()), false,
                static_cast<quint64>(entry.size()));
        }
    }

    overwrite_.store(false);
    cancel_.store(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        decided_ = false;
    }
    state_.store(Busy);
    worker_ = std::thread([this, requests, total = list.totalSize, move, removeAfter] {
        run(requests, total, move, removeAfter);
    });
    return list;
}

void QtFileCopier::run(QList<Request> requests, quint64 totalSize, bool move, QStringList removeAfter)
{
    emit stateChanged(Busy);
    bool failed = false;
    bool stoppedByCancel = false;
    for (const Request& request : requests) {
        if (cancel_.load()) {
            stoppedByCancel = true;
            break;
        }
        emit started(request.id);
        Error result = NoError;
        if (request.directory) {
            if (!QDir().mkpath(request.target))
                result = CannotCreateFolder;
        } else {
            result = copyOne(request, totalSize, move);
            while (result == TargetExists) {
                emit error(request.id, TargetExists, false);
                setState(WaitingForInteraction);
                const bool go = waitForDecision();
                setState(Busy);
                if (!go) {
                    stoppedByCancel = true;
                    break;
                }
                result = copyOne(request, totalSize, move);
            }
        }
        if (stoppedByCancel) {
            emit finished(request.id, true);
            break;
        }
        if (result != NoError) {
            emit error(request.id, result, true);
            emit finished(request.id, true);
            failed = true;
            break;
        }
        emit finished(request.id, false);
    }
    if (move && !failed && !stoppedByCancel) {
        for (const QString& folder : removeAfter) {
            if (!QDir(folder).removeRecursively()) {
                emit error(0, CannotRemoveSource, true);
                failed = true;
            }
        }
    }
    if (stoppedByCancel)
        emit canceled();
    state_.store(Idle);
    emit stateChanged(Idle);
    emit done(failed || stoppedByCancel);
}

QtFileCopier::Error QtFileCopier::copyOne(const Request& request, quint64 totalSize, bool move)
{
    QFile in(request.source);
    if (!in.exists())
        return SourceNotExists;
    const QFileInfo target(request.target);
    if ((target.exists() || target.isSymLink()) && !overwrite_.load())
        return TargetExists;
    // Only a regular file is copied: a FIFO or a device as the source would
    // hold the copier (or never end).
    if (!Corvanta::Common::openForReading(in, request.source, false))
        return CannotOpenSource;
    // Written beside the target and renamed over it (the one atomic writer:
    // every byte checked, synced, then renamed): a failed copy, a full disk
    // included, leaves the old target as it was and nothing of the new one.
    struct stat sourceStat {};
    const unsigned mode = ::fstat(in.handle(), &sourceStat) == 0 ? (sourceStat.st_mode & 0777) : 0600;
    Corvanta::Common::AtomicFileWriter out(QFile::encodeName(request.target).toStdString(), mode);
    if (!out.open())
        return CannotWriteTarget;
    qint64 done = 0;
    QElapsedTimer sinceReport;
    sinceReport.start();
    QByteArray buffer;
    for (;;) {
        if (cancel_.load())
            return Canceled; // the writer drops its temporary file
        buffer = in.read(kChunkBytes);
        if (buffer.isEmpty())
            break;
        if (!out.write(buffer.constData(), static_cast<std::size_t>(buffer.size())))
            return CannotWriteTarget;
        done += buffer.size();
        if (sinceReport.elapsed() >= progressInterval_.load()) {
            emit dataTransferProgress(request.id, done, totalSize, request.source);
            sinceReport.restart();
        }
    }
    if (in.error() != QFileDevice::NoError)
        return CannotOpenSource;
    if (!out.commit())
        return CannotWriteTarget;
    emit dataTransferProgress(request.id, done, totalSize, request.source);
    // The source was opened on its descriptor: it is removed by its name.
    in.close();
    if (move && !QFile::remove(request.source))
        return CannotRemoveSource;
    return NoError;
}
