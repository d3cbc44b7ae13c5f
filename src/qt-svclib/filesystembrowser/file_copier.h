#pragma once
// Starts one copy or move of a file or folder with the copy kit and turns the
// kit's signals into three signals tagged with an operation id and number.
// An existing target is overwritten: the kit's "target exists" is answered
// with overwriteAll and is not reported.

#include "qt-svclib/filesystembrowser/qt_file_copier.h"

#include <QObject>
#include <QString>

#include <memory>

class FileCopier : public QObject {
    Q_OBJECT

public:
    FileCopier(const QString& operationId, qint32 operationNumber, int progressIntervalMs, QObject* parent = nullptr);
    ~FileCopier() override;

    void copyFile(const QString& source, const QString& destinationFolder);
    void moveFile(const QString& source, const QString& destinationFolder);
    void copyDirectory(const QString& source, const QString& destination);
    void moveDirectory(const QString& source, const QString& destination);

    // "<source> to <destination>", or empty before an operation with both.
    QString operationText() const;
    const FileSystemObjectList& scheduledObjects() const { return scheduled_; }
    // The percentage last computed from the kit's progress.
    quint64 lastPercentage() const { return lastPercentage_; }
    QtFileCopier* copier() const { return copier_.get(); }

signals:
    void operation_finished(const QString& operationId, qint32 operationNumber);
    void progress_operation(const QString& operationId, qint16 progress);
    void operation_error(const QString& operationId, qint32 operationNumber, int error, bool stopped);

private slots:
    void on_error(int id, QtFileCopier::Error error, bool stopped);
    void on_state_changed(QtFileCopier::State state);
    void on_done(bool error);
    void on_started(int id);
    void on_data_transfer_progress(int id, qint64 progress, quint64 totalSize, const QString& file);
    void on_finished(int id, bool error);
    void on_canceled();

private:
    std::shared_ptr<QtFileCopier> copier_;
    FileSystemObjectList scheduled_;
    QString operationId_;
    qint32 operationNumber_;
    QString source_;
    QString destination_;
    qint64 currentBytes_ = 0;
    qint64 completedBytes_ = 0;
    quint64 lastPercentage_ = 0;
};
