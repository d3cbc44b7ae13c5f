#pragma once
// The help form's remembered contact details, as the agent stores them for a
// user and sends them back ("set_cache").

#include <QLatin1String>
#include <QMetaType>
#include <QString>

#include <utility>

namespace shared_agent_vrbar {

struct VRBarCache {
    QString first_name;
    QString last_name;
    QString email;
    QString phone;
    QString remember;
    QString remember_dt;
    QString forget_dt;

    bool isEmpty() const
    {
        return first_name.isEmpty() && last_name.isEmpty() && email.isEmpty() && phone.isEmpty() &&
               remember.isEmpty() && remember_dt.isEmpty() && forget_dt.isEmpty();
    }
    bool operator==(const VRBarCache& o) const
    {
        return first_name == o.first_name && last_name == o.last_name && email == o.email && phone == o.phone &&
               remember == o.remember && remember_dt == o.remember_dt && forget_dt == o.forget_dt;
    }
};

// What root keeps of a user's details is what a tray form holds, not what a
// frame can carry: a name, an e-mail address or a telephone number fits in a
// few hundred characters, and the remember flag and the dates a tray sends
// (its local time in ISO 8601) in a few dozen. A longer value is never
// stored: every field the tray link can make root store is checked here.
inline constexpr int kMaxDetailChars = 256;
inline constexpr int kMaxDateChars = 64;

// The longest text stored under a field's setting suffix ("FName", "LName",
// "EMail", "Phone", "Remember", "RememberDT", "ForgetDT"); 0 for a suffix
// that is not stored.
inline int maxStoredChars(const QString& suffix)
{
    for (const char* detail : {"FName", "LName", "EMail", "Phone"})
        if (suffix == QLatin1String(detail))
            return kMaxDetailChars;
    for (const char* date : {"Remember", "RememberDT", "ForgetDT"})
        if (suffix == QLatin1String(date))
            return kMaxDateChars;
    return 0;
}

// The setting suffix of the first field of `cache` too long to be stored;
// empty when every field fits.
inline QString oversizeField(const VRBarCache& cache)
{
    const std::pair<const char*, const QString*> fields[] = {
        {"FName", &cache.first_name}, {"LName", &cache.last_name},     {"EMail", &cache.email},
        {"Phone", &cache.phone},      {"Remember", &cache.remember},    {"RememberDT", &cache.remember_dt},
        {"ForgetDT", &cache.forget_dt}};
    for (const auto& [suffix, value] : fields)
        if (value->size() > maxStoredChars(QLatin1String(suffix)))
            return QLatin1String(suffix);
    return QString();
}

} // namespace shared_agent_vrbar

Q_DECLARE_METATYPE(shared_agent_vrbar::VRBarCache)
