#pragma once
// The tray's application object with a per-user guard: a one-byte shared
// memory segment whose existence means an instance of this user runs.

#include <QApplication>
#include <QString>

class QSharedMemory;

class SingleApplication : public QApplication {
public:
    SingleApplication(int& argc, char** argv, const QString& key);
    ~SingleApplication() override;

    // True when this process now holds the segment, false when another does.
    bool lock();

private:
    QSharedMemory* sharedMemory;
};
