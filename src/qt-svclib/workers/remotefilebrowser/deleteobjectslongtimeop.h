#pragma once
// Deletes the objects of one delete call on a thread of its own, in path
// order, emitting the percentage done after each object.
//
// Outcome: failedObjects lists, joined by ",", every object that is still
// there or was never tried: a failed removal, a type other than exactly
// "file" or "folder", and every object left when a stop ended the run. A
// path below a folder that this run already removed counts as removed.
// "/" and mount points are refused and what is mounted inside a folder is
// kept; notes() says so. An object held when it was authorised is removed
// only while its folder still lies where its path leads and it is still the
// entry held; otherwise it is a failure with a note.

#include "qt-svclib/workers/base/long_time_operation_thread.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include "qt-svclib/filesystembrowser/held_path.h"

#include <map>

class DeleteObjectsLongTimeOp : public LongTimeOperationThread {
    Q_OBJECT

public:
    static constexpr int kOperationType = 3;

    // objects: path -> type ("file" or "folder"), ordered by path.
    DeleteObjectsLongTimeOp(const QString& opId, int opType, QMap<QString, QString> objects);
    // The same with the entries held when they were authorised (by path).
    DeleteObjectsLongTimeOp(const QString& opId, int opType, QMap<QString, QString> objects,
                            std::map<QString, Corvanta::FsDetail::HeldEntry> held);

    // The paths joined by ", ".
    QString description() const override;
    // Read once finished has been emitted.
    QString failedObjects() const { return failedObjects_; }
    // Why objects were refused or kept ("/", mount points), joined by "; ";
    // empty when no such rule applied.
    QString notes() const { return notes_.join(QStringLiteral("; ")); }

protected:
    void run() override;

private:
    void addFailure(const QString& path);

    const QMap<QString, QString> objects_;
    const std::map<QString, Corvanta::FsDetail::HeldEntry> held_;
    QString failedObjects_;
    QStringList notes_;
};
