#pragma once
// The help form's remembered contact details, as the agent stores them for a
// user and sends them back ("set_cache").

#include <QMetaType>
#include <QString>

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

} // namespace shared_agent_vrbar

Q_DECLARE_METATYPE(shared_agent_vrbar::VRBarCache)
