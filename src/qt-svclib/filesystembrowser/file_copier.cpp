#include "qt-svclib/filesystembrowser/file_copier.h"

#include <QDebug>
#include <QThread>

FileCopier::FileCopier(const QString& operationId, qint32 operationNumber, int progressIntervalMs, QObject* parent)
    : QObject(parent), operationId_(operationId), operationNumber_(operationNumber)
{
    // Owned by the shared pointer alone, so it gets no parent that would
    // delete it a second time.
    copier_ = std::make_shared<QtFileCopier>();
    copier_->setProgressInterval(progressIntervalMs);
    if (parent)
        copier_->moveToThread(parent->thread());
    connect(copier_.get(), &QtFileCopier::error, this, &FileCopier::on_error);
    connect(copier_.get(), &QtFileCopier::stateChanged, this, &FileCopier::on_state_changed);
    connect(copier_.get(), &QtFileCopier::done, this, &FileCopier::on_done);
    connect(copier_.get(), &QtFileCopier::started, this, &FileCopier::on_started);
    connect(copier_.get(), &QtFileCopier::dataTransferProgress, this, &FileCopier::on_data_transfer_progress);
    connect(copier_.get(), &QtFileCopier::finished, this, &FileCopier::on_finished);
    connect(copier_.get(), &QtFileCopier::canceled, this, &FileCopier::on_canceled);
}

FileCopier::~FileCopier() = default;

void FileCopier::copyFile(const QString& source, const QString& destinationFolder)
{
    source_ = source;
    destination_ = destinationFolder;
    scheduled_ = copier_->copyFiles(QStringList{source}, destinationFolder);
}

void FileCopier::moveFile(const QString& source, const QString& destinationFolder)
{
    source_ = source;
    destination_ = destinationFolder;
    scheduled_ = copier_->moveFiles(QStringList{source}, destinationFolder);
}

void FileCopier::copyDirectory(const QString& source, const QString& destination)
{
    source_ = source;
    destination_ = destination;
    scheduled_ = copier_->copyDirectory(source, destination);
}

void FileCopier::moveDirectory(const QString& source, const QString& destination)
{
    source_ = source;
    destination_ = destination;
    scheduled_ = copier_->moveDirectory(source, destination);
}

QString FileCopier::operationText() const
{
    if (source_.isEmpty() || destination_.isEmpty())
        return QString();
    return QStringLiteral("%1 to %2").arg(source_, destination_);
}

void FileCopier::on_error(int, QtFileCopier::Error error, bool stopped)
{
    if (error == QtFileCopier::TargetExists) {
        copier_->overwriteAll();
        return;
    }
    emit operation_error(operationId_, operationNumber_, static_cast<int>(error), stopped);
}

void FileCopier::on_state_changed(QtFileCopier::State) {}

void FileCopier::on_done(bool error)
{
    if (!error)
        emit operation_finished(operationId_, operationNumber_);
}

void FileCopier::on_started(int) {}

void FileCopier::on_data_transfer_progress(int id, qint64 progress, quint64 totalSize, const QString& file)
{
    qInfo() << "id: " << id << ", pogress: " << progress;
    currentBytes_ = progress;
    const quint64 percentage =
        totalSize == 0 ? 0
                       : (static_cast<quint64>(progress) + static_cast<quint64>(completedBytes_)) * 100 / totalSize;
    lastPercentage_ = percentage;
    qInfo() << "copy progress: " << percentage << ", file: " << file;
    qInfo() << "BytesComplete Curr op: " << currentBytes_ << ", BytesComplete total: " << completedBytes_;
}

void FileCopier::on_finished(int id, bool)
{
    qInfo() << "on_finished id: " << id;
    if (scheduled_.destinations.contains(id))
        completedBytes_ += currentBytes_;
    currentBytes_ = 0;
}

void FileCopier::on_canceled() {}
