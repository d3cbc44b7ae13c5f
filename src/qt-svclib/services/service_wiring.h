#pragma once
// Services between workers. What one worker offers the others is a small
// interface in this folder; a worker never calls another worker's class.
// Each row's factory in the daemon's worker table says, on the wiring held
// by the worker-creation context, which interfaces its worker offers
// (offer) and which it needs from which worker key (need). Once every row is
// created, wire() resolves each need:
//
//  - the named worker was created and offers the interface: the need holds
//    it (weakly: the worker manager owns the workers);
//  - the named worker was not created (its feature is off, the mode or the
//    build does not serve it): the need stays empty, a normal answer that
//    the needing worker handles at run time;
//  - the named worker was created but does not offer the interface, or no
//    row of the table has that key: a wiring error, which the start
//    sequence logs and tests fail on.
//
// Needs are resolved once, in the main thread, before any worker thread
// starts; from then on they are only read, from any thread.

#include <QString>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <type_traits>
#include <vector>

namespace Corvanta::Services {

namespace detail {
struct NeedCell {
    QString consumer;
    QString provider;
    std::type_index type = typeid(void);
    std::string service;         // the interface's name, for log lines
    std::weak_ptr<void> target;  // the interface part of the offering worker
    std::shared_ptr<void> held;  // only for a need bound without a wiring
    const void* worker = nullptr; // the offering worker (most derived object)
    bool resolved = false;
};
std::string typeName(const std::type_info& type);
} // namespace detail

// One worker's typed reference to a service another worker offers.
template <typename I>
class Need {
public:
    Need() = default;

    // The service; empty while its worker is not created (or no wiring
    // declared this need).
    std::shared_ptr<I> get() const
    {
        if (!cell_)
            return nullptr;
        if (cell_->held)
            return std::static_pointer_cast<I>(cell_->held);
        return std::static_pointer_cast<I>(cell_->target.lock());
    }
    // The worker key the service comes from; empty when not declared.
    QString provider() const { return cell_ ? cell_->provider : QString(); }

    // A need that answers with `service`, for a worker built alone (its own
    // unit tests); the need keeps the service alive.
    static Need bound(std::shared_ptr<I> service, const QString& provider = QString())
    {
        auto cell = std::make_shared<detail::NeedCell>();
        cell->provider = provider;
        cell->type = typeid(I);
        cell->held = std::shared_ptr<void>(service, static_cast<void*>(service.get()));
        cell->resolved = true;
        return Need(std::move(cell));
    }

private:
    explicit Need(std::shared_ptr<detail::NeedCell> cell) : cell_(std::move(cell)) {}
    std::shared_ptr<const detail::NeedCell> cell_;
    friend class ServiceWiring;
};

class ServiceWiring {
public:
    // The worker under `key` offers the interface I.
    template <typename I, typename W>
    void offer(const QString& key, const std::shared_ptr<W>& worker)
    {
        static_assert(std::is_base_of<I, W>::value, "a worker offers only interfaces it implements");
        std::shared_ptr<I> service = worker;
        addOffer(key, typeid(I), std::shared_ptr<void>(service, static_cast<void*>(service.get())),
                 dynamic_cast<const void*>(worker.get()));
    }

    // `consumer` (a worker key, or the daemon's own name) needs I from the
    // worker under `provider`.
    template <typename I>
    Need<I> need(const QString& consumer, const char* provider)
    {
        return Need<I>(addNeed(consumer, QString::fromLatin1(provider), typeid(I)));
    }

    // Resolves every need declared so far. `created` tells whether a worker
    // runs under a key; `tableKeys` are the keys of every row of the table.
    // Returns the wiring errors, one text each (empty: sound).
    std::vector<std::string> wire(const std::function<bool(const QString& key)>& created,
                                  const std::set<QString>& tableKeys);

    // What was declared, for the wiring test and the start-up log.
    struct Edge {
        QString consumer;
        QString provider;
        std::string service;
        bool resolved = false;        // after wire(): the need holds a live worker
        const void* worker = nullptr; // that worker (its most derived object)
    };
    std::vector<Edge> needs() const;
    struct Offer {
        QString key;
        std::string service;
        const void* worker = nullptr;
    };
    std::vector<Offer> offers() const;

private:
    struct OfferEntry {
        QString key;
        std::type_index type;
        std::string service;
        std::weak_ptr<void> target;
        const void* worker;
    };
    void addOffer(const QString& key, const std::type_info& type, const std::shared_ptr<void>& service,
                  const void* worker);
    std::shared_ptr<detail::NeedCell> addNeed(const QString& consumer, const QString& provider,
                                              const std::type_info& type);

    std::vector<OfferEntry> offers_;
    std::vector<std::shared_ptr<detail::NeedCell>> needs_;
};

} // namespace Corvanta::Services
