#include "agent-common/delegate.h"

#include <gtest/gtest.h>

#include <string>

using Corvanta::Common::Delegate;

namespace {

std::string g_trace;

struct Recorder {
    explicit Recorder(char tag) : tag(tag) {}
    void first() { g_trace += tag; }
    void second() { g_trace += static_cast<char>(tag - 'a' + 'A'); }
    char tag;
};

void plain() { g_trace += '!'; }

TEST(Delegate, CallsInOrderAndRemovesTheFirstMatchingTarget)
{
    g_trace.clear();
    Delegate<void()> listeners;
    Recorder a('a');
    Recorder b('b');
    listeners.add(&a, &Recorder::first);
    listeners.add(&b, &Recorder::first);
    listeners.add(&plain);
    listeners.add(&a, &Recorder::second);
    listeners.add(&a, &Recorder::first);
    listeners();
    EXPECT_EQ(g_trace, "ab!Aa");

    g_trace.clear();
    EXPECT_TRUE(listeners.remove(&a, &Recorder::first)); // only the first of the two
    EXPECT_FALSE(listeners.remove(&b, &Recorder::second));
    EXPECT_TRUE(listeners.remove(&plain));
    listeners();
    EXPECT_EQ(g_trace, "bAa");
    EXPECT_EQ(listeners.size(), 3u);
}

struct SelfRemover {
    Delegate<void()>* owner = nullptr;
    int calls = 0;
    void fire()
    {
        ++calls;
        owner->remove(this, &SelfRemover::fire);
    }
};

TEST(Delegate, ACallbackMayRemoveItself)
{
    Delegate<void()> listeners;
    SelfRemover r;
    r.owner = &listeners;
    listeners.add(&r, &SelfRemover::fire);
    listeners();
    listeners();
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(listeners.size(), 0u);
}

} // namespace
