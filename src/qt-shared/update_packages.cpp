#include "qt-shared/update_packages.h"

namespace Corvanta::Common {

const UpdatePackageClass* updatePackageClassFor(const QString& machine)
{
    static const UpdatePackageClass arm32{"arm32", "armv7a_"};
    static const UpdatePackageClass arm64{"arm64", "arm64_"};
    static const UpdatePackageClass x86{"x86_64", ""};
    if (machine.contains(QLatin1String("armv7")) || machine.contains(QLatin1String("arm32")))
        return &arm32;
    if (machine.contains(QLatin1String("aarch64")) || machine.contains(QLatin1String("arm64")))
        return &arm64;
    if (machine.contains(QLatin1String("x86_64")) || machine.contains(QLatin1String("amd64")))
        return &x86;
    return nullptr;
}

QString updatePackageKey(const UpdatePackageClass& packageClass, const char* family, const char* suffix)
{
    return QString::fromLatin1(packageClass.keyPrefix) + QString::fromLatin1(family) + QLatin1Char('_') +
           QString::fromLatin1(suffix);
}

} // namespace Corvanta::Common
