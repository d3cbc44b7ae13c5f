#pragma once
// Service-control double: records each call ("start", "stop", "disable",
// "uninstall <program>") in memory and, when given a file, appends it there
// too (for a child process whose calls the parent reads).

#include "app/unix-agent/service_control.h"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

class RecordingServiceControl : public ServiceControl {
public:
    explicit RecordingServiceControl(std::string file = {}) : file_(std::move(file)) {}

    void startService() override { record("start"); }
    void stopService() override { record("stop"); }
    void disableService() override { record("disable"); }
    void launchUninstaller(const QString& programPath) override { record("uninstall " + programPath.toStdString()); }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        if (!file_.empty()) {
            std::ofstream out(file_, std::ios::app);
            out << call << "\n";
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::string file_;
};

// Installs a recording double for the scope.
class ScopedServiceControl {
public:
    explicit ScopedServiceControl(std::string file = {})
        : control_(std::make_shared<RecordingServiceControl>(std::move(file)))
    {
        ServiceControl::setInstance(control_);
    }
    ~ScopedServiceControl() { ServiceControl::setInstance(nullptr); }
    RecordingServiceControl* operator->() const { return control_.get(); }

private:
    std::shared_ptr<RecordingServiceControl> control_;
};
