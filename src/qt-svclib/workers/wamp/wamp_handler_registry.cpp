#include "qt-svclib/workers/wamp/wamp_handler_registry.h"

#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <thread>

namespace Corvanta::WAMP {

int WampHandlerRegistry::add(const std::string& key, WampHandlerEntry entry)
{
    auto& list = m_entries[key];
    list.push_back(std::move(entry));
    return static_cast<int>(list.size());
}

std::vector<WampHandlerEntry> WampHandlerRegistry::entries(const std::string& key) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return {};
    return std::vector<WampHandlerEntry>(it->second.rbegin(), it->second.rend());
}

int WampHandlerRegistry::count(const std::string& key) const
{
    const auto it = m_entries.find(key);
    return it == m_entries.end() ? 0 : static_cast<int>(it->second.size());
}

void WampHandlerRegistry::clear()
{
    m_entries.clear();
}

bool WampHandlerRegistry::start(const WampHandlerEntry& entry, std::function<void()> task)
{
    if (entry.hasOwner) {
        QObject* owner = entry.owner.data();
        if (!owner)
            return false;
        // Zero delay with the owner as context: runs in the owner's thread when
        // its event loop next serves events, and is dropped with the owner.
        QTimer::singleShot(0, owner, std::move(task));
        return true;
    }
    if (entry.useThreadPool) {
        QThreadPool::globalInstance()->start(std::move(task));
        return true;
    }
    std::thread(std::move(task)).detach();
    return true;
}

} // namespace Corvanta::WAMP
