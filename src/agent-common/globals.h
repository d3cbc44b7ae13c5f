#pragma once
// The start-up values of a program: its kind, where its data and logs live,
// whether it runs as root, debug mode, the prompt translations, the code page
// 437 codec and a link to the worker manager. The entry point creates the one
// instance early (before the log files, the settings store and the workers)
// and hands it to setInstance; everything else reaches it through
// GetInstance. It lives until the process exits.
//
// The texts and workerManager are written during start-up only, before the
// workers run, and read freely afterwards; the debug and root flags may be
// read and written from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class BaseWorker;
class QString;
class QTextCodec;
class VemraTranslations;
template <typename Key, typename Worker>
class WorkerManager;

class Globals {
public:
    // Loads the translations from "i18n_agent.json" in `executableDir` (the
    // running program's directory when empty), copying the built-in file
    // there first when it is missing; reads VR_DEBUG; registers the code page
    // 437 codec.
    explicit Globals(std::string agentKind, std::string executableDir = std::string());
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    // The instance set by the entry point; before that, a line on standard
    // output and nullptr.
    static Globals* GetInstance();
    static void setInstance(Globals* instance);

    bool isDebug() const { return debugMode_.load(std::memory_order_acquire); }
    void setDebug(bool on) { debugMode_.store(on, std::memory_order_release); }
    void enableDebug() { setDebug(true); }
    bool isRunningAsRoot() const { return runningAsRoot_.load(std::memory_order_acquire); }
    void setRunningAsRoot(bool root) { runningAsRoot_.store(root, std::memory_order_release); }
    std::string agentKindText() const { return agentKind_; }
    std::int32_t clockOffset() const { return clockOffsetSeconds_.load(); }
    void setClockOffset(std::int32_t seconds) { clockOffsetSeconds_.store(seconds); }
    // The codec of the system's OEM code page. This platform has no such
    // setting, so it is the codec of the first name Qt's registry lists.
    QTextCodec* oemCodec() const;

    std::shared_ptr<VemraTranslations> translations; // never null after construction
    WorkerManager<QString, BaseWorker>* workerManager = nullptr; // not owned; set by the service core
    std::string dataPath;  // "/opt/CorvantaAgent/programdata" for the agent (rooted)
    std::string logsPath;  // dataPath + "/logs" unless the log set-up changes it
    std::string logName;   // base name of the log file; empty: the log set-up's default
    QTextCodec* codec = nullptr; // code page 437; owned by Qt's codec registry

private:
    std::string agentKind_;
    std::atomic<bool> debugMode_{false};
    std::atomic<bool> runningAsRoot_{false};
    std::atomic<std::int32_t> clockOffsetSeconds_{0};
};
