#pragma once
// The local crash reporter: initialised once per process with a release, an
// environment and a database folder; keeps tags, a user object and the latest
// breadcrumbs; writes message events as JSON files into the database folder;
// and records fatal signals (segmentation faults, aborts, ...) of the process
// as crash reports there. Nothing is uploaded.
//
// A fatal signal runs the crash handler program when one is given: it reads
// the crashed process's details from /proc and writes the crash report. When
// there is no handler, or it fails, the signal handler writes a shorter
// report itself. Either way the report is "crash-<seconds>-<pid>.json".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Corvanta::Common {

struct CrashReporterOptions {
    std::string dsn;          // kept with the reports; nothing is sent there
    std::string environment;
    std::string release;
    std::string databasePath; // where events and crash reports go; empty: nothing is written
    std::string handlerPath;  // the crash handler program; empty: the process writes its own report
};

struct CrashBreadcrumb {
    std::string message;
    std::string category;
    std::string level; // "debug", "info", "warning", "error" or "fatal"
};

struct CrashEvent {
    int level = 0; // -1 debug, 0 info, 1 warning, 2 error, 3 fatal
    std::string logger;
    std::string message;
    std::vector<std::string> stackTrace; // frames of the capturing thread, innermost first
};

class ICrashReporter {
public:
    virtual ~ICrashReporter() = default;
    // Takes effect once; later calls change nothing and answer false.
    virtual bool init(const CrashReporterOptions& options) = 0;
    virtual void setTag(const std::string& key, const std::string& value) = 0;
    virtual void setUser(const nlohmann::ordered_json& user) = 0;
    virtual void addBreadcrumb(const CrashBreadcrumb& crumb) = 0;
    // Writes the event with the current tags, user and breadcrumbs; returns
    // its id, empty when nothing was written.
    virtual std::string captureEvent(const CrashEvent& event) = 0;
    // Removes the fatal-signal handler; events are no longer written.
    virtual void shutdown() = 0;
};

class CrashReporter final : public ICrashReporter {
public:
    CrashReporter();
    ~CrashReporter() override;
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    bool init(const CrashReporterOptions& options) override;
    void setTag(const std::string& key, const std::string& value) override;
    void setUser(const nlohmann::ordered_json& user) override;
    void addBreadcrumb(const CrashBreadcrumb& crumb) override;
    std::string captureEvent(const CrashEvent& event) override;
    void shutdown() override;

    // The most breadcrumbs kept; older ones are dropped first.
    static constexpr std::size_t kMaxBreadcrumbs = 100;
    // The most events and crash reports a report folder keeps.
    static constexpr std::uint64_t kMaxReports = 200;
    // Keeps the folder's events and crash reports ("event-*.json",
    // "crash-*.json": nothing else counts or goes) within kMaxReports, the
    // newest kept. init and every captured event do so; the start of the
    // agent too, for the crash reports of earlier runs. A missing folder is
    // left missing.
    static void trimReports(const std::string& databasePath);
    // The report folder of a data directory.
    static std::string reportFolder(const std::string& dataDirectory);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "debug", "info", "warning", "error", "fatal"; any other level is "info".
const char* crashLevelName(int level);
// The calling thread's stack, innermost frame first, without this function.
std::vector<std::string> currentStackTrace();

} // namespace Corvanta::Common
