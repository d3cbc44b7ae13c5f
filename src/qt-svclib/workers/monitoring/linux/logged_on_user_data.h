#pragma once
// Logged-on users ("loggedOnUser") from `who -s`. Collector in
// logged_on_user_data.cpp.

#include <QDateTime>
#include <QJsonArray>
#include <QString>

namespace Corvanta::Collectors {

// One row per user (ordered by name) for that user's latest login. nowUtc
// gives the year of month-name dates (the year before when the date would lie
// ahead of now) and the time of a login whose time cannot be read.
QJsonArray loggedOnUserRows(const QString& whoOutput, const QDateTime& nowUtc);

} // namespace Corvanta::Collectors
