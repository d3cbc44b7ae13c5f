#include "qt-svclib/workers/base/job_qt.h"

JsonWrapper::~JsonWrapper() = default;

QJsonObject& JsonWrapper::json()
{
    return object_;
}

JobQt::~JobQt()
{
    first.clear();
    second.clear();
}
