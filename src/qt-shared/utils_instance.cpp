#include "qt-shared/utils_instance.h"

#include "qt-shared/utils.h"

#include <memory>

QByteArray UtilsInstance::runCommand(const QString& program, const QStringList& arguments, int timeoutMs,
                                     qint64* processId, bool mergeChannels)
{
    return Utils::runCommand(program, arguments, timeoutMs, processId, mergeChannels, nullptr);
}

UtilsInstance::~UtilsInstance() = default;

UtilsInstance& UtilsInstance::instance()
{
    static const std::unique_ptr<UtilsInstance> owner(new UtilsInstance);
    return *owner;
}
