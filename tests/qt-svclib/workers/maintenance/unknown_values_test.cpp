// Every reader of a maintenance document that warns of the names it does
// not know: a list of many unknown names writes a few lines (each distinct
// name once, the first ten; the rest counted in one line), a list of a few
// still names each of them once.

#include "maintenance_worker_fixture.h"

#include "qt-svclib/maintenance_mode/maintenance_mode_policy.h"
#include "qt-svclib/maintenance_mode/mm_config_settings.h"
#include "qt-svclib/maintenance_mode/mm_config_update.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace Corvanta::Test;
using namespace Corvanta::Common::MaintenanceMode;
using nlohmann::json;

namespace {

class UnknownValuesTest : public MaintenanceWorkerFixture {};

// The names warned of, in the order warned, and the count line's number
// (0 without one).
struct Warned {
    std::vector<std::string> names;
    std::size_t counted = 0;
    std::size_t countLines = 0;
};

Warned warned(const std::string& log)
{
    Warned out;
    std::istringstream lines(log);
    const std::string head = "Unknown value '";
    const std::string tail = " more unknown values of this configuration are not named";
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(head);
        if (at != std::string::npos && line.size() > at + head.size() && line.back() == '\'') {
            out.names.push_back(line.substr(at + head.size(), line.size() - at - head.size() - 1));
            continue;
        }
        const auto end = line.find(tail);
        if (end != std::string::npos) {
            const auto start = line.find_last_of(' ', end - 1) + 1;
            out.counted = std::stoul(line.substr(start, end - start));
            ++out.countLines;
        }
    }
    return out;
}

TEST_F(UnknownValuesTest, ADocumentOfManyUnknownNamesWritesAFewLines)
{
    const std::string window = R"({"type":"SCHEDULED","uid":"w","action":"SCHEDULED","creationTime":)" +
                               std::to_string(T0 - 60) + R"(,"startTime":)" + std::to_string(T0 - 60) +
                               R"(,"endTime":)" + std::to_string(T0 + 3600);
    const std::string update = R"({"state":"IN_MAINTENANCE","startTime":)" + std::to_string(T0 - 60);
    // Each reader, given the names as a JSON list (`list`) and as the texts
    // it holds (`names`), one known name among them.
    const struct {
        const char* name;
        const char* known;
        std::function<void(const std::string& list, const std::vector<std::string>& names)> read;
    } readers[] = {
        {"the worker's configuration answer", "ALERTS",
         [&](const std::string& list, const std::vector<std::string>&) {
             worker->GetServerConfig();
             ASSERT_TRUE(answerFetch(window + R"(,"disabledOptions":)" + list + "}"));
         }},
        {"a window's options", "ALERTS",
         [&](const std::string& list, const std::vector<std::string>&) {
             MaintenanceConfigSettings().fromJson(json::parse(window + R"(,"disabledOptions":)" + list + "}"));
         }},
        {"an update's sources as a list", "SCHEDULED",
         [&](const std::string& list, const std::vector<std::string>&) {
             MaintenanceConfigUpdate().fromJson(json::parse(update + R"(,"sources":)" + list + "}"));
         }},
        {"an update's sources as one text", "SCHEDULED",
         [&](const std::string&, const std::vector<std::string>& names) {
             std::string text;
             for (const auto& n : names)
                 text += (text.empty() ? "" : "|") + n;
             MaintenanceConfigUpdate().fromJson(json::parse(update + R"(,"sources":)" + json(text).dump() + "}"));
         }},
        {"the policy's disabledOptions", "ALERTS",
         [&](const std::string& list, const std::vector<std::string>&) {
             MaintenanceModePolicy().fromJson(json::parse(R"({"enabled":true,"disabledOptions":)" + list + "}"));
         }},
        {"the policy's disabledFeatures", "ALERTS",
         [&](const std::string& list, const std::vector<std::string>&) {
             MaintenanceModePolicy().fromJson(json::parse(R"({"enabled":true,"disabledFeatures":)" + list + "}"));
         }},
    };
    // Distinct unknown names around the bound and far past it; `repeated`
    // sends each twice and the known name between.
    const struct {
        std::size_t distinct;
        bool repeated;
    } sizes[] = {{3, true}, {10, false}, {11, false}, {200000, false}};

    makeWorker();
    for (const auto& r : readers) {
        for (const auto& s : sizes) {
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(s.distinct) + " distinct names" +
                         (s.repeated ? ", repeated" : ""));
            std::vector<std::string> names;
            std::vector<std::string> unknown;
            for (std::size_t i = 0; i < s.distinct; ++i)
                unknown.push_back("u" + std::to_string(i));
            names = unknown;
            names.insert(names.begin() + 1, r.known);
            if (s.repeated)
                names.insert(names.end(), unknown.rbegin(), unknown.rend());
            const std::string list = json(names).dump();

            LogCapture log;
            r.read(list, names);
            const std::string text = log.text();
            const Warned w = warned(text);
            const std::size_t named = std::min<std::size_t>(s.distinct, 10);
            EXPECT_EQ(w.names, std::vector<std::string>(unknown.begin(), unknown.begin() + named))
                << text.substr(0, 2000);
            EXPECT_EQ(w.countLines, s.distinct > 10 ? 1u : 0u) << text.substr(0, 2000);
            EXPECT_EQ(w.counted, s.distinct - named);
            // A list of a megabyte and more writes a few hundred bytes.
            EXPECT_LT(text.size(), 8192u) << "for a list of " << list.size() << " bytes";
        }
    }
}

} // namespace
