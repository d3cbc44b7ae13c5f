// Every reader of a file the agent keeps or is handed, with a FIFO where the
// file should be: none opens it for its content (a FIFO without a writer
// would hold the reader, and with it a worker's start or stop, for good).
// The agent's own files have the FIFO moved aside and go on as with no
// file; a file that need not be the agent's is refused and left in place.

#include "agent-common/atomic_copy.h"
#include "agent-common/commonutils_system.h"
#include "agent-common/storage/agent_db_config.h"
#include "agent-common/storage/run_ledger.h"
#include "qt-shared/utils.h"
#include "qt-svclib/monitors/softwareinventorymonitor.h"
#include "qt-svclib/workers/net/ssl_certificates.h"
#include "qt-svclib/workers/ospatch/ospatch_unsent_data.h"
#include "qt-svclib/workers/scripting/running_jobs_record.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Corvanta::Test::TempDir;

namespace {

bool isFifo(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Runs the reader; when it has not returned within the bound (it opened the
// FIFO and waits), a writer comes and goes so that it does, and the row
// fails.
bool endsWithinBound(const std::function<bool()>& reader, const std::string& fifo, bool& result)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread thread([&] {
        const bool r = reader();
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
        ended.notify_all();
    });
    bool inTime = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        inTime = ended.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    }
    while (!inTime) {
        for (const std::string& p : {fifo, fifo + ".aside"}) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; }))
            break;
    }
    thread.join();
    return inTime;
}

} // namespace

TEST(OwnFileReaders, AFifoAtTheFilesPathHoldsNoReader)
{
    TempDir dir;
    struct Row {
        const char* name;
        std::string path;
        bool own; // the agent's own file: the FIFO is moved aside
        // Runs the reader; true when it came out as with no file.
        std::function<bool()> read;
    };
    const std::string data = dir.path();
    Corvanta::Test::makeDirs(dir.file("storage"));
    Corvanta::Test::makeDirs(dir.file("jsonoutput"));
    const std::string copyTarget = dir.file("copy");
    const Row rows[] = {
        {"running jobs record", dir.file("storage/scripting-running-jobs.json"), true,
         [&] {
             RunningJobsRecord record(QString::fromStdString(dir.file("storage/scripting-running-jobs.json")));
             record.load();
             return record.entries().isEmpty();
         }},
        {"software inventory state", dir.file("jsonoutput/softwareInventory.json"), true,
         [&] {
             SoftwareInventoryMonitor monitor(data, SoftwareInventoryMonitor::Callbacks{});
             return !monitor.loadState();
         }},
        {"unsent OS patch data", dir.file("storage/unsent-os.json"), true,
         [&] {
             Corvanta::Common::PatchManagement::UnsentPatchData unsent;
             std::string why;
             return Corvanta::Common::PatchManagement::readUnsentPatchData(dir.file("storage/unsent-os.json"), unsent,
                                                                           &why) ==
                    Corvanta::Common::PatchManagement::UnsentRead::None;
         }},
        {"agent settings database", dir.file("storage/agent.db"), true,
         [&] {
             const lumivane::agent::storage::AgentDbConfig db(dir.file("storage/agent.db"));
             return db.isOpen();
         }},
        {"run ledger", dir.file("storage/run-ledger.bin"), true,
         [&] {
             std::string why;
             const auto ledger = Corvanta::Common::RunLedger::open(dir.file("storage/run-ledger.bin"), 16, &why);
             return ledger != nullptr;
         }},
        {"whole-file read", dir.file("storage/state.json"), true,
         [&] { return Utils::readFile(QString::fromStdString(dir.file("storage/state.json"))).isEmpty(); }},
        {"digest of a deployed file", dir.file("deployed.sh"), true,
         [&] {
             return Utils::fileHash(QString::fromStdString(dir.file("deployed.sh")), QCryptographicHash::Sha256)
                 .isEmpty();
         }},
        {"digest of a download", dir.file("download.bin"), false,
         [&] { return CommonUtils::sha256OfFile(dir.file("download.bin")).empty(); }},
        {"source of a copy", dir.file("source.bin"), false,
         [&] {
             return !Corvanta::Common::copyFileAtomically(QString::fromStdString(dir.file("source.bin")),
                                                          QString::fromStdString(copyTarget)) &&
                    !QFile::exists(QString::fromStdString(copyTarget));
         }},
        {"CA certificates file", dir.file("ca.pem"), false,
         [&] { return Corvanta::Common::Net::addCaCertificatesFromFile(QString::fromStdString(dir.file("ca.pem"))).openFailed; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(::mkfifo(row.path.c_str(), 0600), 0) << row.path;
        bool asWithNoFile = false;
        EXPECT_TRUE(endsWithinBound(row.read, row.path, asWithNoFile)) << "the reader waited on the FIFO";
        EXPECT_TRUE(asWithNoFile);
        if (row.own) {
            EXPECT_TRUE(isFifo(row.path + ".aside")) << "not moved aside";
            EXPECT_FALSE(isFifo(row.path));
        } else {
            EXPECT_TRUE(isFifo(row.path)) << "a file that need not be the agent's was moved";
        }
    }
}
