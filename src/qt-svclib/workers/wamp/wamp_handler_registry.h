#pragma once
// The local registry of remote-call handlers: handler key -> handlers, newest
// first. A key may hold any number of handlers; registering never replaces or
// checks for duplicates. Each handler runs, for every call, in the execution
// mode fixed when it was registered:
//
//   owner set                the owner's thread, queued into its event loop
//                            (dropped when the owner is gone by then)
//   no owner, thread pool    a thread of the process-wide thread pool
//   no owner, no pool        a new detached thread per call
//
// The registry has no lock of its own: its owner guards it (the router holds
// that lock for a whole dispatch).

#include "agent-common/interfaces/i_wamp_registrator.h"

#include <QPointer>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QObject;

namespace Corvanta::WAMP {

struct WampHandlerEntry {
    Common::Interfaces::WampHandler handler;
    QPointer<QObject> owner;
    bool hasOwner = false;
    bool useThreadPool = false;
};

class WampHandlerRegistry {
public:
    // Adds entry under key, ahead of the ones already there; returns how many
    // entries the key holds now.
    int add(const std::string& key, WampHandlerEntry entry);
    // Copies of the entries under key, newest first.
    std::vector<WampHandlerEntry> entries(const std::string& key) const;
    int count(const std::string& key) const;
    void clear();

    // Starts task in the execution mode of entry; false when its owner is gone.
    static bool start(const WampHandlerEntry& entry, std::function<void()> task);

private:
    std::map<std::string, std::vector<WampHandlerEntry>> m_entries; // each list newest last
};

} // namespace Corvanta::WAMP
