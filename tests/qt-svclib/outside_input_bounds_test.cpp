// Each reader of a document the agent did not write itself just now (a file
// an earlier run, the engine or the server's download left; an element of a
// server answer it logs) stays within its bound: a file past the reader's
// bound is refused before it is read, and a log line shows only the first
// bytes of the document it names.

#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/json_document.h"
#include "agent-common/updates/component.h"
#include "agentlib/core/managed_jobs/managed_actionset_job.h"
#include "agentlib/scripting/scriptinglibmanager.h"
#include "agentlib/serialize/serialize_schedule.h"
#include "logging/vr_log.h"
#include "qt-svclib/monitors/softwareinventorymonitor.h"
#include "qt-svclib/patchmanagement/pm_available_patches.h"
#include "qt-svclib/patchmanagement/pm_patch_log.h"
#include "qt-svclib/patchmanagement/pm_patch_mgmt_log_record.h"
#include "qt-svclib/patchmanagement/shared/system_command_executer.h"
#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"
#include "qt-svclib/workers/ospatch/ospatch_unsent_data.h"
#include "qt-svclib/workers/ospatch/ospatchworker_p.h"
#include "qt-svclib/workers/ospatch/pm_utilities.h"
#include "support/log_capture.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Corvanta::Common::PatchManagement;
using ::testing::HasSubstr;

namespace {

// Past the reader's bound (64 MiB) by half as much again.
constexpr off_t kPastTheBound = 96LL * 1024 * 1024;

// A file of that size that takes no room on the disk: read, it is zeros.
void sparseFile(const std::string& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

long statusKib(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string name = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, name.size(), name) == 0)
            return std::stol(line.substr(name.size()));
    return -1;
}

// How far the process's peak resident size rose while `read` ran.
long peakRiseKib(const std::function<void()>& read)
{
    // Writing 5 sets the peak back to the size resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKib("VmHWM");
    read();
    return statusKib("VmHWM") - before;
}

class NoServer : public Corvanta::Common::Interfaces::IInternetAccess {
public:
    bool DownloadFile(const std::string&, const std::string&, const std::string&) override { return false; }
    bool DownloadFile(const std::string&, const std::string&, const std::string&,
                      Corvanta::Common::Interfaces::HttpResponse& response, bool) override
    {
        response.httpCode = 404;
        return false;
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 404; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool& success) override
    {
        success = false;
        return -1;
    }
};

class OutsideInputBounds : public ::testing::Test {
protected:
    Corvanta::Test::ScopedSettings settings;
    Corvanta::Test::TempDir dir;
};

// One row per reader of a file that an earlier run, the engine or a download
// left. Before, each read the whole file into memory and only then found it
// too large for the reader.
TEST_F(OutsideInputBounds, AFilePastItsReadersBoundIsRefusedBeforeItIsRead)
{
    struct Row {
        const char* name;
        std::string file; // relative to the folder
        std::function<void(const std::string& folder, const std::string& path)> read;
    };
    const std::vector<Row> rows = {
        {"patch records", "records.json",
         [](const std::string&, const std::string& path) { EXPECT_TRUE(readPatchLogRecords(path).empty()); }},
        {"patch history", "history.json",
         [](const std::string&, const std::string& path) {
             std::vector<PMPatchMgmtLogRecord> records;
             EXPECT_FALSE(readHistoryRecords(records, path));
             EXPECT_TRUE(records.empty());
         }},
        {"patch journal", "journal.json",
         [](const std::string&, const std::string& path) { EXPECT_TRUE(readJournal(path).empty()); }},
        {"unsent patch data", "unsent.json",
         [](const std::string&, const std::string& path) {
             UnsentPatchData data;
             std::string error;
             EXPECT_EQ(readUnsentPatchData(path, data, &error), UnsentRead::Unreadable);
             EXPECT_THAT(error, HasSubstr("more than the"));
         }},
        {"engine output", "Trelm-list-output.json",
         [](const std::string& folder, const std::string&) {
             auto cancel = std::make_shared<std::atomic<bool>>(false);
             TrelmPatchManagementSDK sdk(std::make_shared<SystemCommandExecuter>(), nullptr, folder, cancel);
             EXPECT_ANY_THROW(sdk.loadListOutput(1700000000));
         }},
        {"software inventory state", "jsonoutput/softwareInventory.json",
         [](const std::string& folder, const std::string&) {
             ::SoftwareInventoryMonitor monitor(folder);
             EXPECT_FALSE(monitor.loadState());
         }},
        {"cached library script", "scripts/4711",
         [](const std::string& folder, const std::string& path) {
             Corvanta::AgentLib::Scripting::ScriptingLibManager library(folder + "/scripts",
                                                                         std::make_shared<NoServer>());
             const auto script = library.getScript("4711", "", 0);
             EXPECT_TRUE(script.code.empty());
             // An unreadable cached copy is dropped so that the next fetch
             // does not meet it again.
             EXPECT_NE(::access(path.c_str(), F_OK), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file(row.file);
        Corvanta::Test::makeDirs(path.substr(0, path.rfind('/')));
        sparseFile(path, kPastTheBound);
        const long rise = peakRiseKib([&] { row.read(dir.path(), path); });
        // Reading it would have taken at least its 96 MiB.
        EXPECT_LT(rise, 16 * 1024) << "KiB";
        ::unlink(path.c_str());
    }
}

// One row per line that names an element of a server document. Before,
// each wrote the whole element (cut by the logger only at 512,000 bytes),
// and some did so once per item of the document.
TEST_F(OutsideInputBounds, ALineNamingAServerDocumentShowsOnlyItsFirstBytes)
{
    const std::string large(1024 * 1024, 'x');
    struct Row {
        const char* name;
        const char* line; // the line's own text, kept
        std::function<void()> run;
    };
    const std::vector<Row> rows = {
        {"component size", "Failed to parse size_in_mb_ from - ",
         [&] {
             Corvanta::Common::Updates::Component c("agent", nlohmann::json{{"version", "1.0"}, {"size_64", {{"pad", large}}}},
                                                    true, false);
         }},
        {"component", "Failed to parse component from - ",
         [&] { Corvanta::Common::Updates::Component c("agent", nlohmann::json{{"pad", large}}, true, false); }},
        {"component text", "Failed to parse component from - ",
         [&] { Corvanta::Common::Updates::Component c("agent", "{\"pad\": \"" + large + "\"}", true, false); }},
        {"schedule member", "While parsing ScheduleEx from Json message: ",
         [&] {
             std::int32_t field = 0;
             Corvanta::Common::Serialize::readOptionalInt(nlohmann::json{{"scheduleHour", "x"}, {"pad", large}},
                                                         "scheduleHour", field);
         }},
        {"patch signature", "Server is sending data in old format: ",
         [&] {
             const nlohmann::json document = {
                 {"products",
                  {{{"productName", "p"},
                    {"patches", {{{"title", large}, {"libraryName", "ROZARA"}, {"signatures", {7}}}}}}}}};
             PMAvailablePatches().parseAvailablePatches(document.dump());
         }},
        {"patch record", "Invalid record. Check title, patchName, identifier, patchNum ",
         [&] {
             PMPatchMgmtLogRecord record;
             EXPECT_FALSE(parsePatchLogRecord(record, nlohmann::json{{"title", large}}));
         }},
        {"job type", "Trying to parse a job json that should be ACTIONSET but is ",
         [&] {
             EXPECT_EQ(Corvanta::AgentLib::Core::ManagedActionSetJob::createFromJson(nlohmann::json{{"jobType", large}}),
                       nullptr);
         }},
        {"unknown job type", "Unrecognized jobType given ",
         [&] {
             EXPECT_EQ(Corvanta::AgentLib::Core::ManagedJob::createFromJson(nlohmann::json{{"jobType", {large}}}),
                       nullptr);
         }},
        {"refused document", "component entry refused (",
         [&] { Corvanta::Common::readJson("{\"pad\": \"" + large, "component entry"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Corvanta::Test::LogCapture log;
        row.run();
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr(row.line));
        EXPECT_THAT(text, HasSubstr(vrlog_detail::kTruncatedMarker));
        EXPECT_LT(text.size(), 3 * Corvanta::Common::kLogExcerptBytes) << "bytes logged";
    }
}

} // namespace
