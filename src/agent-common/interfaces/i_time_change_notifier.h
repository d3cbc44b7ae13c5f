#pragma once
// Lets a module learn that the agent's idea of the current time moved (the
// machine's clock was changed, or a new server offset was obtained).

#include <functional>

namespace Corvanta::Common::Interfaces {

class ITimeChangeNotifier {
public:
    // Stores callback under key, replacing an earlier one with the same key.
    // Callbacks run after each new time offset, in key order.
    virtual void subscribe(const char* key, const std::function<void()>& callback) = 0;
    virtual ~ITimeChangeNotifier() = default;
};

} // namespace Corvanta::Common::Interfaces
