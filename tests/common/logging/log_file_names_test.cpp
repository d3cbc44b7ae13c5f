#include "logging/log_file_names.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using namespace Corvanta::Common;

TEST(LogFileNames, RotatedNamesOfAProgramMatchItsExpression)
{
    const std::regex rotated(std::string(PatcherProcessName) + RotatedLogFileRegex);
    const struct {
        const char* name;
        bool matches;
    } cases[] = {
        {"CorvantaPatcher_20250101T10.20.30.5.log", true},
        {"CorvantaPatcher_20250101T10.20.30.123.log", true},
        {"CorvantaPatcher.log", false},                         // the current log
        {"CorvantaPatcher_20250101T10.20.30.1234.log", false}, // four digits in the last field
        {"CorvantaPatcher_20250101T10.20.30.5xlog", false},     // the dot before the extension is literal
        {"CorvantaPatcherRestarter_20250101T10.20.30.5.log", false},
        {"CorvantaAgent_20250101T10.20.30.5.log", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::regex_match(c.name, rotated), c.matches) << c.name;
}
