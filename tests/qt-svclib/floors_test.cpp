// The floors of the service library stay one-way: the modules the workers
// use (the services between workers, the policy conditions, the payloads,
// the file-transfer automation, the common action library, the server-link
// settings and clock, the maintenance-window store) include nothing from
// the workers' folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST(ServiceLibraryFloors, ModulesBelowTheWorkersIncludeNoWorker)
{
    const std::filesystem::path library = std::filesystem::path(CORVANTA_SOURCE_DIR) / "src" / "qt-svclib";
    const std::regex workerInclude(R"(^\s*#\s*include\s*["<]qt-svclib/workers/)");
    std::vector<std::string> offending;
    int files = 0;
    for (const char* floor : {"services", "policy", "payloads", "filetransferautomation", "scripting", "network",
                              "maintenance_mode"}) {
        ASSERT_TRUE(std::filesystem::is_directory(library / floor)) << floor;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(library / floor)) {
            if (!entry.is_regular_file())
                continue;
            ++files;
            std::ifstream in(entry.path());
            int number = 0;
            for (std::string line; std::getline(in, line);) {
                ++number;
                if (std::regex_search(line, workerInclude))
                    offending.push_back(entry.path().string() + ":" + std::to_string(number) + ": " + line);
            }
        }
    }
    EXPECT_GT(files, 20);
    for (const std::string& line : offending)
        ADD_FAILURE() << line;
}

} // namespace
