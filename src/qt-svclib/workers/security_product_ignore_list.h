#pragma once
// Other vendors' security products that the GravityZone, SentinelOne and
// CrowdStrike workers leave out of their product tables. Empty: every product
// found is kept.

#include <QStringList>

namespace Corvanta::Common {

inline const QStringList qslBDCompetitorsIgnoreList{};

} // namespace Corvanta::Common
