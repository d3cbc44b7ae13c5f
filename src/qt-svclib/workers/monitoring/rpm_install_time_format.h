#pragma once
// Qt date-time format of the install time rpm prints for a package.

#include <QString>

namespace Corvanta::Common {

inline const QString RpmInstallTimeFormat = QStringLiteral("ddd d MMM yyyy hh:mm:ss ap");

} // namespace Corvanta::Common
