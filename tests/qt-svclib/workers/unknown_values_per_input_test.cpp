// Every reader of one server answer or call that warns of each value it does
// not know (an assigned tag id, a patch library name, a streamer key): an
// input of many distinct unknown values writes a few lines (each distinct
// value once, the first ten; the rest counted in one line), an input of a
// few still names each of them once. The agent's own patch record files are
// read the same way: every OS patch is stored as of library "UNKNOWN".

#include "qt-svclib/patchmanagement/pm_available_patches.h"
#include "qt-svclib/patchmanagement/pm_patch_log.h"
#include "qt-svclib/workers/customfields/cf_worker_fixture.h"
#include "qt-svclib/workers/ospatch/ospatch_unsent_data.h"
#include "qt-svclib/workers/vlpeer/vl_peer_worker.h"
#include "qt-svclib/workers/wamp/fake_invocation.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace Corvanta::Test;

namespace {

class UnknownValuesPerInputTest : public CFWorkerFixture {
protected:
    LogCapture* log_ = nullptr; // the capture of the row being read
};

// The lines of `log` that hold `needle` not followed by a digit (the line of
// value 1 is not that of value 10).
std::size_t linesHolding(const std::string& log, const std::string& needle)
{
    std::size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(needle);
        n += at != std::string::npos && !std::isdigit(static_cast<unsigned char>(line[at + needle.size()])) ? 1 : 0;
    }
    return n;
}

// The number a count line "<n><tail>" gives; 0 without one.
std::size_t counted(const std::string& log, const std::string& tail)
{
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto end = line.find(tail);
        if (end != std::string::npos) {
            const auto start = line.find_last_of(' ', end - 1) + 1;
            return std::stoul(line.substr(start, end - start));
        }
    }
    return 0;
}

// Patch records of the values' libraries, one per value (a repeat is the
// same record again).
nlohmann::json patchRecords(const std::vector<std::size_t>& values)
{
    nlohmann::json records = nlohmann::json::array();
    records.push_back({{"identifier", "known"}, {"libraryName", "CATALOG"}});
    for (const std::size_t i : values)
        records.push_back({{"identifier", "id" + std::to_string(i)},
                           {"title", "t" + std::to_string(i)},
                           {"libraryName", "LIB" + std::to_string(i)}});
    return records;
}

// Whether the values are each there twice (the test's repeated inputs).
bool repeated(const std::vector<std::size_t>& values)
{
    return values.size() > 1 && values.front() == values.back();
}

TEST_F(UnknownValuesPerInputTest, AnInputOfManyUnknownValuesWritesAFewLines)
{
    using nlohmann::json;
    const struct {
        const char* name;
        // The value `i` of an input, as the text its line names.
        std::function<std::string(std::size_t i)> value;
        // Reads one input holding `values` (unknown ones, repeats possible).
        std::function<void(const std::vector<std::size_t>& values)> read;
        // The line that names value `i`.
        std::function<std::string(std::size_t i)> line;
        // What every line of that kind holds, and the count line's end.
        std::string head;
        std::string countTail;
        bool repeats; // whether the input can hold a value twice
    } rows[] = {
        {"assigned tag ids not in the available tags", [](std::size_t i) { return std::to_string(1000 + i); },
         [&](const std::vector<std::size_t>& values) {
             json ids = json::array({3}); // a known one among them
             for (const std::size_t i : values)
                 ids.push_back(1000 + i);
             net->documents[QStringLiteral("/ws/agent/itam-tags/ids")] = QByteArray::fromStdString(ids.dump());
             ASSERT_TRUE(worker->applyConfigPush(QStringLiteral(".fetch:ITAMTAGS_CONFIG")));
             const auto assigned = worker->cachedAssignedDeviceTags();
             ASSERT_EQ(static_cast<std::size_t>(assigned.size()), values.size() + 1);
             EXPECT_EQ(assigned.at(0).name, QStringLiteral("web"));
         },
         [](std::size_t i) { return "tag id " + std::to_string(1000 + i) + " not found in available tags"; },
         " not found in available tags", " more unknown tag ids of this answer are not named", true},
        {"products' patches of unknown libraries", [](std::size_t i) { return "LIB" + std::to_string(i); },
         [&](const std::vector<std::size_t>& values) {
             json products = json::array();
             products.push_back({{"productUid", "known"}, {"patches", {{{"libraryName", "CATALOG"}}}}});
             for (const std::size_t i : values)
                 products.push_back({{"productUid", "p" + std::to_string(i)},
                                     {"patches",
                                      {{{"uid", "u" + std::to_string(i)},
                                        {"title", "t" + std::to_string(i)},
                                        {"libraryName", "LIB" + std::to_string(i)}}}}});
             Corvanta::Common::PatchManagement::PMAvailablePatches catalogue;
             catalogue.parseAvailablePatches(json({{"products", products}}).dump());
             EXPECT_EQ(catalogue.products.size(), values.size() + 1);
             // Every such product is one of a library not handled: one line
             // for them all.
             EXPECT_EQ(linesHolding(log_->text(), "Invalid patching library 0 in product"), values.empty() ? 0u : 1u);
         },
         [](std::size_t i) {
             return "Invalid library name in patch for product: 't" + std::to_string(i) + "' with UID: 'u" +
                    std::to_string(i) + "'";
         },
         "Invalid library name in patch for product", " more unknown library names of this answer are not named",
         true},
        {"the patch record file's records of unknown libraries",
         [](std::size_t i) { return "LIB" + std::to_string(i); },
         [&](const std::vector<std::size_t>& values) {
             const std::string path = root.path() + "/records.json";
             std::ofstream(path) << json({{"data", patchRecords(values)}}).dump();
             EXPECT_EQ(Corvanta::Common::PatchManagement::readPatchLogRecords(path).size(),
                       values.size() / (1 + repeated(values)) + 1);
         },
         [](std::size_t i) {
             return "Invalid library name LIB" + std::to_string(i) + " in patch from product: 't" + std::to_string(i) +
                    "'";
         },
         " in patch from product: '", " more unknown library names of these patch records are not named", true},
        {"the unsent OS patch data's records of unknown libraries",
         [](std::size_t i) { return "LIB" + std::to_string(i); },
         [&](const std::vector<std::size_t>& values) {
             const std::string path = root.path() + "/unsent.json";
             json entries = json::array();
             for (json& row : patchRecords(values))
                 entries.push_back({{"row", std::move(row)}, {"action", "insert"}, {"changed", true}});
             std::ofstream(path) << json({{"patchData", entries}, {"history", json::array()}}).dump();
             Corvanta::Common::PatchManagement::UnsentPatchData unsent;
             EXPECT_EQ(Corvanta::Common::PatchManagement::readUnsentPatchData(path, unsent, nullptr),
                       Corvanta::Common::PatchManagement::UnsentRead::Read);
             EXPECT_EQ(unsent.patchData.size(), values.size() / (1 + repeated(values)) + 1);
         },
         [](std::size_t i) {
             return "Invalid library name LIB" + std::to_string(i) + " in patch from product: 't" + std::to_string(i) +
                    "'";
         },
         " in patch from product: '", " more unknown library names of these patch records are not named", true},
        {"a call's unknown streamer keys", [](std::size_t i) { return "streamer_k" + std::to_string(i); },
         [&](const std::vector<std::size_t>& values) {
             json kwargs = {{"key", "k"}};
             for (const std::size_t i : values)
                 kwargs["streamer_k" + std::to_string(i)] = "v";
             auto wire = std::make_shared<WireRecorder>();
             const auto helper = VLPeerWorker::helperFromInvocation(
                 std::make_shared<Corvanta::WAMP::Invocation>(
                     makeInvocation(json::object(), json::array({"first", "https://rp"}), kwargs, wire)),
                 QStringLiteral("x86_64"));
             EXPECT_TRUE(helper.url.isEmpty());
         },
         [](std::size_t i) { return "Unknown streamer key name: streamer_k" + std::to_string(i); },
         "Unknown streamer key name: ", " more unknown streamer key names of this call are not named",
         false},
    };
    const struct {
        std::size_t distinct;
        bool repeated;
    } sizes[] = {{3, true}, {10, false}, {11, false}, {5000, false}};

    for (const auto& r : rows) {
        for (const auto& s : sizes) {
            if (s.repeated && !r.repeats)
                continue;
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(s.distinct) + " distinct values" +
                         (s.repeated ? ", repeated" : ""));
            std::vector<std::size_t> values;
            for (std::size_t i = 0; i < s.distinct; ++i)
                values.push_back(i);
            if (s.repeated)
                values.insert(values.end(), values.rbegin(), values.rend());

            LogCapture log;
            log_ = &log;
            r.read(values);
            log_ = nullptr;
            const std::string text = log.text();
            const std::size_t named = std::min<std::size_t>(s.distinct, 10);
            std::size_t namedOnce = 0;
            for (std::size_t i = 0; i < s.distinct; ++i) {
                const std::size_t n = linesHolding(text, r.line(i));
                EXPECT_LE(n, 1u) << r.value(i) << " named " << n << " times";
                namedOnce += n;
            }
            EXPECT_EQ(namedOnce, named) << text.substr(0, 2000);
            EXPECT_EQ(linesHolding(text, r.head), named) << text.substr(0, 2000);
            EXPECT_EQ(linesHolding(text, r.countTail), s.distinct > 10 ? 1u : 0u) << text.substr(0, 2000);
            EXPECT_EQ(counted(text, r.countTail), s.distinct - named);
            if (s.distinct > 10) {
                EXPECT_EQ(severityOf(text, r.countTail), severityOf(text, r.head));
            }
            // An input of thousands of values writes a few lines.
            EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 30) << text.substr(0, 3000);
        }
    }
}

} // namespace
