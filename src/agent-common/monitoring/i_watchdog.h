#pragma once
// A named watch on a party that promises to report in once per period. The
// worker base class holds one (it may be empty) and drives it through these
// operations; the watch itself runs elsewhere.

#include <QString>

namespace Corvanta::Common::Monitoring {

class IWatchdog {
public:
    virtual ~IWatchdog() = default;
    // Begins watching on the watch's own thread.
    virtual void start() = 0;
    // The watched party is alive: the period starts again.
    virtual void notify() = 0;
    // Ends the watch for good.
    virtual void end() = 0;
    virtual QString name() const = 0;
};

} // namespace Corvanta::Common::Monitoring
