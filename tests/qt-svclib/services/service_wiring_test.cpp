// The wiring of the services between workers: a need of a created worker
// that offers the interface holds that worker (without owning it), a need of
// a worker that is not created stays empty, and a created worker that does
// not offer what is needed, or a key no row has, is a wiring error.

#include "qt-svclib/services/service_wiring.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using Corvanta::Services::Need;
using Corvanta::Services::ServiceWiring;

namespace {

class IGreeting {
public:
    virtual ~IGreeting() = default;
    virtual QString greet() = 0;
};
class IFarewell {
public:
    virtual ~IFarewell() = default;
    virtual QString leave() = 0;
};

// Stands for a worker: polymorphic, offering one interface or two.
class Greeter : public IGreeting {
public:
    QString greet() override { return QStringLiteral("hello"); }
};
class Both : public IGreeting, public IFarewell {
public:
    QString greet() override { return QStringLiteral("hi"); }
    QString leave() override { return QStringLiteral("bye"); }
};

const std::set<QString> kTable{"WORKER_A", "WORKER_B", "WORKER_C"};

TEST(ServiceWiring, ANeedHoldsTheOfferingWorkerWithoutOwningIt)
{
    ServiceWiring wiring;
    auto both = std::make_shared<Both>();
    wiring.offer<IGreeting>("WORKER_B", both);
    wiring.offer<IFarewell>("WORKER_B", both);
    const Need<IFarewell> farewell = wiring.need<IFarewell>("WORKER_A", "WORKER_B");
    const Need<IGreeting> greeting = wiring.need<IGreeting>("WORKER_A", "WORKER_B");
    EXPECT_FALSE(farewell.get()) << "nothing before the wiring";

    const std::set<QString> created{"WORKER_A", "WORKER_B"};
    EXPECT_TRUE(wiring.wire([&](const QString& k) { return created.count(k) > 0; }, kTable).empty());
    ASSERT_TRUE(farewell.get());
    EXPECT_EQ(farewell.get()->leave(), "bye") << "the second base of the worker, not its first";
    EXPECT_EQ(greeting.get()->greet(), "hi");
    EXPECT_EQ(farewell.provider(), "WORKER_B");
    for (const auto& edge : wiring.needs()) {
        EXPECT_TRUE(edge.resolved) << edge.service;
        EXPECT_EQ(edge.worker, static_cast<const void*>(both.get()));
    }

    both.reset();
    EXPECT_FALSE(farewell.get()) << "the manager owns the workers, not their users";
}

TEST(ServiceWiring, WhatIsWrongAndWhatIsNormal)
{
    ServiceWiring wiring;
    auto greeter = std::make_shared<Greeter>();
    wiring.offer<IGreeting>("WORKER_B", greeter);
    const Need<IFarewell> notOffered = wiring.need<IFarewell>("WORKER_A", "WORKER_B");
    const Need<IGreeting> notCreated = wiring.need<IGreeting>("WORKER_A", "WORKER_C");
    const Need<IGreeting> noRow = wiring.need<IGreeting>("WORKER_A", "WORKER_Z");
    const Need<IGreeting> fine = wiring.need<IGreeting>("daemon", "WORKER_B");

    const std::set<QString> created{"WORKER_A", "WORKER_B"};
    const std::vector<std::string> errors = wiring.wire([&](const QString& k) { return created.count(k) > 0; }, kTable);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("WORKER_A needs"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("IFarewell from WORKER_B, which does not offer it"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("IGreeting from WORKER_Z, which is no row of the worker table"), std::string::npos)
        << errors[1];
    EXPECT_FALSE(notOffered.get());
    EXPECT_FALSE(notCreated.get()) << "a worker that is not created is an empty, normal answer";
    EXPECT_FALSE(noRow.get());
    ASSERT_TRUE(fine.get());
    EXPECT_EQ(fine.get()->greet(), "hello");
}

TEST(ServiceWiring, AWorkerCreatedWithoutItsOfferIsAnErrorAndAWorkerBuiltAloneCanBeGivenItsNeed)
{
    ServiceWiring wiring;
    const Need<IGreeting> need = wiring.need<IGreeting>("WORKER_A", "WORKER_B");
    // WORKER_B runs, but its factory declared nothing.
    const auto errors = wiring.wire([](const QString&) { return true; }, kTable);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(need.get());

    // A worker's own unit tests hand it the service directly.
    const Need<IGreeting> bound = Need<IGreeting>::bound(std::make_shared<Greeter>(), "WORKER_B");
    ASSERT_TRUE(bound.get());
    EXPECT_EQ(bound.get()->greet(), "hello");
    EXPECT_FALSE(Need<IGreeting>().get()) << "an undeclared need is empty";
}

} // namespace
