#pragma once
// Wires the distress machinery to the server: signal files go to the data
// directory's "jsonoutput" folder and every saved signal is posted to
// "/ws/agent/signal" through the HTTP worker.

#include <functional>
#include <memory>

class ApplicationContext;

// Sets the signal folder and installs the notifier. The notifier takes a
// signal only when the HTTP worker exists and the job was queued; otherwise
// the signal stays pending on disk and is offered again later.
void configure_distress_signal(std::shared_ptr<ApplicationContext> context);
// Identity fields of every signal, from the settings.
void setDistressIdentity();
// Expiry action of the monitoring worker's watchdog: logs, waits two
// minutes and aborts. The wait and the abort are injectable for tests.
void watchdogExpired();
void setWatchdogExpiryActions(std::function<void()> wait, std::function<void()> abortProcess);
