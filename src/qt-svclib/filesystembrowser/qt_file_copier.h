#pragma once
// A small file-copy kit: copies or moves files and folder trees in a thread
// of its own and reports, through signals delivered to the kit's thread, the
// start, byte progress, end and errors of each request. One operation runs
// at a time. A target that exists stops the work with error TargetExists
// until overwriteAll() (continue, replacing) or cancelAll() is called.

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// What an operation scheduled: the requests by id (source path and the
// destination path) and the total of their sizes.
struct FileSystemObjectList {
    QMap<int, QString> sources;
    QMap<int, QString> destinations;
    quint64 totalSize = 0;
    bool isEmpty() const { return sources.isEmpty(); }
};

class QtFileCopier : public QObject {
    Q_OBJECT
    Q_PROPERTY(int progressInterval READ progressInterval WRITE setProgressInterval)

public:
    enum Error {
        NoError = 0,
        SourceNotExists = 1,
        TargetExists = 2,
        CannotOpenSource = 3,
        CannotWriteTarget = 4,
        CannotCreateFolder = 5,
        CannotRemoveSource = 6,
        Canceled = 7,
    };
    Q_ENUM(Error)
    enum State { Idle = 0, Busy = 1, WaitingForInteraction = 2 };
    Q_ENUM(State)
    enum CopyFlag { NoFlags = 0 };

    explicit QtFileCopier(QObject* parent = nullptr);
    ~QtFileCopier() override;

    // Minimum time between two progress signals of one request (ms); the end
    // of a request is always reported.
    int progressInterval() const { return progressInterval_.load(); }
    void setProgressInterval(int ms) { progressInterval_.store(ms); }
    State state() const { return static_cast<State>(state_.load()); }

    // Each returns the scheduled work, or an empty list when the sources are
    // missing or another operation still runs.
    FileSystemObjectList copyFiles(const QStringList& sources, const QString& destinationFolder, int flags = NoFlags);
    FileSystemObjectList moveFiles(const QStringList& sources, const QString& destinationFolder, int flags = NoFlags);
    FileSystemObjectList copyDirectory(const QString& source, const QString& destination, int flags = NoFlags);
    FileSystemObjectList moveDirectory(const QString& source, const QString& destination, int flags = NoFlags);

    // Blocks until the running operation (if any) has ended.
    void waitForFinished();

public slots:
    // Replace existing targets from now on, and continue a waiting request.
    void overwriteAll();
    // Ends the operation; a waiting request is skipped.
    void cancelAll();

signals:
    void error(int id, QtFileCopier::Error error, bool stopped);
    void stateChanged(QtFileCopier::State state);
    void done(bool error);
    void started(int id);
    void dataTransferProgress(int id, qint64 progress, quint64 totalSize, const QString& file);
    void finished(int id, bool error);
    void canceled();

private:
    struct Request {
        int id = 0;
        QString source;
        QString target;
        bool directory = false; // a folder to create (its files are requests of their own)
        quint64 size = 0;
    };
    FileSystemObjectList start(const QStringList& sources, const QString& destination, bool folderSource, bool move);
    void run(QList<Request> requests, quint64 totalSize, bool move, QStringList removeAfter);
    Error copyOne(const Request& request, quint64 totalSize, bool move);
    // Waits for overwriteAll or cancelAll; true to continue.
    bool waitForDecision();
    void setState(State state);

    std::atomic<int> progressInterval_{100};
    std::atomic<int> state_{Idle};
    std::atomic<bool> overwrite_{false};
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::condition_variable decision_;
    bool decided_ = false;
    int nextId_ = 1;
    std::thread worker_;
};
