#include "single_application.h"

#include <QSharedMemory>

SingleApplication::SingleApplication(int& argc, char** argv, const QString& key)
    : QApplication(argc, argv), sharedMemory(new QSharedMemory(key, this))
{
}

SingleApplication::~SingleApplication()
{
    if (sharedMemory->isAttached())
        sharedMemory->detach();
}

bool SingleApplication::lock()
{
    if (sharedMemory->attach(QSharedMemory::ReadOnly)) {
        sharedMemory->detach();
        return false;
    }
    return sharedMemory->create(1, QSharedMemory::ReadWrite);
}
