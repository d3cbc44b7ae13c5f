#include "qt-svclib/services/service_wiring.h"

#include <cxxabi.h>

#include <cstdlib>

namespace Corvanta::Services {

namespace detail {

std::string typeName(const std::type_info& type)
{
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : type.name();
    std::free(readable);
    return name;
}

} // namespace detail

void ServiceWiring::addOffer(const QString& key, const std::type_info& type, const std::shared_ptr<void>& service,
                             const void* worker)
{
    for (OfferEntry& entry : offers_) {
        if (entry.key == key && entry.type == std::type_index(type)) {
            entry.target = service;
            entry.worker = worker;
            return;
        }
    }
    offers_.push_back({key, std::type_index(type), detail::typeName(type), service, worker});
}

std::shared_ptr<detail::NeedCell> ServiceWiring::addNeed(const QString& consumer, const QString& provider,
                                                         const std::type_info& type)
{
    auto cell = std::make_shared<detail::NeedCell>();
    cell->consumer = consumer;
    cell->provider = provider;
    cell->type = type;
    cell->service = detail::typeName(type);
    needs_.push_back(cell);
    return cell;
}

std::vector<std::string> ServiceWiring::wire(const std::function<bool(const QString& key)>& created,
                                             const std::set<QString>& tableKeys)
{
    std::vector<std::string> errors;
    for (const std::shared_ptr<detail::NeedCell>& cell : needs_) {
        cell->target.reset();
        cell->worker = nullptr;
        cell->resolved = false;
        const std::string need = cell->consumer.toStdString() + " needs " + cell->service + " from " +
                                 cell->provider.toStdString();
        if (!tableKeys.count(cell->provider)) {
            errors.push_back(need + ", which is no row of the worker table");
            continue;
        }
        if (!created || !created(cell->provider))
            continue; // not created: a normal, empty answer
        for (const OfferEntry& offer : offers_) {
            if (offer.key == cell->provider && offer.type == cell->type && !offer.target.expired()) {
                cell->target = offer.target;
                cell->worker = offer.worker;
                cell->resolved = true;
                break;
            }
        }
        if (!cell->resolved)
            errors.push_back(need + ", which does not offer it");
    }
    return errors;
}

std::vector<ServiceWiring::Edge> ServiceWiring::needs() const
{
    std::vector<Edge> out;
    for (const auto& cell : needs_)
        out.push_back({cell->consumer, cell->provider, cell->service, cell->resolved && !cell->target.expired(),
                       cell->worker});
    return out;
}

std::vector<ServiceWiring::Offer> ServiceWiring::offers() const
{
    std::vector<Offer> out;
    for (const OfferEntry& entry : offers_)
        out.push_back({entry.key, entry.service, entry.worker});
    return out;
}

} // namespace Corvanta::Services
