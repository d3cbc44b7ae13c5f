#include "agent-common/process/counting_command_runner.h"

#include "support/fake_command_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using Corvanta::Common::CommandOptions;
using Corvanta::Common::CountingCommandRunner;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::FakeCommandRunner;

TEST(CountingCommandRunner, CountsAndNamesEveryRunAndPassesItOn)
{
    auto inner = std::make_shared<FakeCommandRunner>();
    inner->on("lsblk", {"-nb", "-P"}, FakeAnswer::output("TYPE=\"disk\"\n"));
    inner->onProgram("free", FakeAnswer::exit(3, "partial"));
    CountingCommandRunner counter(inner);

    const auto listing = counter.run("lsblk", {"-nb", "-P"}, 1000, CommandOptions{});
    EXPECT_EQ(listing.standardOutput, "TYPE=\"disk\"\n");
    const auto free = counter.run("free", {"-b"}, 1000, CommandOptions{});
    EXPECT_EQ(free.exitCode, 3);
    // A program that could not start still counts: the runner was asked to start it.
    EXPECT_TRUE(counter.run("missing", {}, 1000, CommandOptions{}).failedToStart);

    EXPECT_EQ(counter.count(), 3u);
    EXPECT_EQ(counter.commands(), (std::vector<QString>{"lsblk -nb -P", "free -b", "missing"}));
    EXPECT_EQ(inner->calls().size(), 3u);
    counter.reset();
    EXPECT_EQ(counter.count(), 0u);

    // Runs from several threads at once are all counted.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                counter.run("free", {"-b"}, 1000, CommandOptions{});
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter.count(), 100u);
}
