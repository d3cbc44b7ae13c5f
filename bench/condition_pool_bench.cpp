// Cost of the script-result condition pool: 200 conditions, each running a
// short shell script every 60 s, ticked once a second like the alerting
// worker does. Prints the process's own CPU time (the pool's threads; the
// scripts' processes are counted apart) and its memory growth over the
// window. Writes only into a temporary folder.
//
// Usage: condition_pool_bench [seconds=60] [conditions=200]

#include "qt-shared/utils.h"
#include "agentlib/conditions/runner_pool.h"
#include "agentlib/core/action_output.h"
#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/scripting/script.h"
#include "qt-svclib/workers/alerting/mac_process_executor.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace Corvanta::AgentLib;
using namespace Corvanta::AgentLib::AsyncConditionScripts;

namespace {

double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long rssKb() { return static_cast<long>(Utils::residentMemoryBytes() / 1024); }

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;

    char folderTemplate[] = "/tmp/condition-bench-XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (!folder) {
        std::perror("mkdtemp");
        return 1;
    }

    runner_pool pool(nullptr, folder);
    pool.fetchScript = [](const std::string& id, const std::string&) {
        Scripting::Script script;
        script.scriptId = id;
        script.code = "echo ok\n";
        script.language = "sh";
        script.name = "bench";
        return script;
    };
    std::vector<std::shared_ptr<Condition>> conditions;
    for (int i = 0; i < count; ++i) {
        const nlohmann::json doc = {{"conditionUid", SCRIPT_STATUS_CONDITION_UID},
                                    {"conditionName", "bench"},
                                    {"enabled", true},
                                    {"resetIfNotPresentSeconds", 30},
                                    {"parameters",
                                     {{"script", {{"scriptId", "77"}}},
                                      {"result", {{"code", 0}, {"condition", "EQ"}}},
                                      {"output", {{"pattern", "ok"}, {"location", "CONTAINS"}}}}}};
        auto condition = std::make_shared<Condition>("bench-" + std::to_string(i), doc);
        condition->m_ScriptResultCondition->info->runEvery = 60000;
        condition->m_ScriptResultCondition->info->timeout = 30000;
        conditions.push_back(condition);
    }
    pool.configure(conditions, [&pool](const std::string& key) {
        return std::make_shared<mac_process_executor>(key, &pool);
    });

    std::size_t handed = 0;
    const auto take = [&handed](const condition_status&, std::vector<condition_status::OutputPtr>& outputs) {
        handed += outputs.size();
    };
    std::set<std::string> dormant, garbage;
    pool.update_status(dormant, garbage, take, take, take); // starts the threads

    // Two windows: the first holds the start of every thread and its first
    // run; the second is the steady state.
    for (const char* window : {"start-up", "steady"}) {
        const double cpuStart = cpuSeconds(RUSAGE_SELF);
        const double childStart = cpuSeconds(RUSAGE_CHILDREN);
        const long rssStart = rssKb();
        std::uint64_t runsStart = 0;
        for (int i = 0; i < count; ++i) {
            if (const auto status = pool.find("bench-" + std::to_string(i)))
                runsStart += status->m_completed;
        }
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            pool.update_status(dormant, garbage, take, take, take);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
        const double children = cpuSeconds(RUSAGE_CHILDREN) - childStart;
        const long rssEnd = rssKb();
        std::uint64_t runs = 0;
        for (int i = 0; i < count; ++i) {
            if (const auto status = pool.find("bench-" + std::to_string(i)))
                runs += status->m_completed;
        }
        std::printf("[%s] conditions %d, window %.1f s, completed runs %llu, outputs handed over %zu, dormant %zu\n",
                    window, count, wall, static_cast<unsigned long long>(runs - runsStart), handed, dormant.size());
        std::printf("[%s] agent process CPU %.3f s = %.3f%% of one core (limit 1%%); scripts' processes %.3f s\n",
                    window, cpu, 100.0 * cpu / wall, children);
        std::printf("[%s] resident memory %ld kB -> %ld kB, growth %.2f MB (limit 10 MB)\n", window, rssStart, rssEnd,
                    (rssEnd - rssStart) / 1024.0);
        std::fflush(stdout);
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return 0;
}
