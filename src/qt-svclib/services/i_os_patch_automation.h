#pragma once
// What the scripting worker asks of the OS patch worker when an action set
// requests a patch scan or apply. The request only marks the work for the
// patch worker's next heartbeat.

#include <QString>

class IOsPatchAutomation {
public:
    virtual ~IOsPatchAutomation() = default;
    // True when the module may run and the scan (apply) was marked; false
    // with the refusal text in output otherwise. Any thread.
    virtual bool requestAutomationScan(QString& output) = 0;
    virtual bool requestAutomationApply(QString& output) = 0;
};
