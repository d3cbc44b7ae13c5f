#pragma once
// The process-wide logger of the agent, the updater and the tray application.
// Boost.Log underneath; this header stays free of Boost so that the many units
// that log do not pay for its templates.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

enum VrSeverity : int {
    VR_SEV_TRACE = 0,
    VR_SEV_DEBUG = 1,
    VR_SEV_INFO = 2,
    VR_SEV_WARNING = 3,
    VR_SEV_ERROR = 4,
    VR_SEV_FATAL = 5,
};

class AgentLogger {
public:
    enum Layout : int { TimeOfDay = 0, DateTime = 1 };
    enum Naming : int { SingleFile = 0, RenameOnRotation = 1, TimestampedFiles = 2 };

    static AgentLogger& instance();

    void init(const std::string& logDirectory, const std::string& baseName, bool verbose, const std::string& version,
              int threshold, bool autoFlush, int rotationSize, int maxFiles, std::uint32_t maxTotalSize, int layout,
              int naming, bool banners);

    void addConsoleSink(int threshold);
    void addConsoleSink() { addConsoleSink(0); }

    void setThreadIdentity(const std::string& name);
    std::string identityTag(const char* name);
    std::string currentIdentity();
    void setThreadAttribute(const std::string& text);
    void muteThreadTag(const std::string& tag);
    void unmuteThreadTag(const std::string& tag);
    std::string currentLogFile();
    // The file the logger writes into, as it was when the logger opened it:
    // its device and inode, so that what later takes its name is not taken
    // for it. `known` is false while no file is open.
    struct OpenFile {
        bool known = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    OpenFile currentLogFileIdentity();

    void disable();
    void enable();
    void stop();

    bool ready() const { return ready_.load(std::memory_order_relaxed); }
    bool verbose() const { return verbose_.load(std::memory_order_relaxed); }
    bool internalEnvironment() const { return internal_.load(std::memory_order_relaxed); }
    void setVerbose(bool on);
    void setInternalEnvironment(bool on);

    // Static shortcuts used by the log macros.
    static bool isVerbose() { return instance().verbose(); }
    static bool isInternal() { return instance().internalEnvironment(); }

    // Writes one finished message (already formatted and cut) as a record of the
    // given severity with the source location tag in front. Throws on sink
    // failures; the log statements catch everything.
    void writeRecord(int severity, const char* file, unsigned line, const std::string& message);
    // Writes a record without the location tag (plain debug form).
    void writeUntagged(int severity, const std::string& message);
    bool coreEnabled() const;

    ~AgentLogger();
    AgentLogger(const AgentLogger&) = delete;
    AgentLogger& operator=(const AgentLogger&) = delete;

private:
    AgentLogger();
    void rebuildFilter();
    void setReadyFlag(bool on);

    struct Impl;
    Impl* impl_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> verbose_{false};
    std::atomic<bool> internal_{false};
    std::vector<std::string> mutedTags_;
};

// The calling thread's "TAG   :N" text, fixed on its first formatted line.
std::string threadTag();
int parseSeverity(const std::string& text);
std::string formatFileLine(const std::string& file, unsigned line);
std::string formatSourceLocation(const char* file, std::size_t length, unsigned line);
std::string errorCodeText(std::uint64_t code);
std::string errorCodeText32(std::uint32_t code);
std::string formatCompactTimestamp();
char severityLetter(int severity);

void addConsoleSink(int threshold);
void disableLogging();
void flushLogFile();

// Logs "-->name" on entry and "<--name" on exit while verbose is set.
class FunctionTraceScope {
public:
    FunctionTraceScope(const char* function, const char* file, unsigned line);
    ~FunctionTraceScope();
    FunctionTraceScope(const FunctionTraceScope&) = delete;
    FunctionTraceScope& operator=(const FunctionTraceScope&) = delete;

private:
    const char* function_;
};
