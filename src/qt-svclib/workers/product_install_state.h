#pragma once
// Installation state a security-product worker keeps for its product.

#include <QString>

namespace Corvanta::Common {

struct ProductInstallState {
    bool succeeded = false;      // the last installation succeeded
    bool installAllowed = true;  // installation does nothing (reports false) while clear
    QString controlOutput;       // output of the product's control commands during the last installation
    bool rebootPending = false;  // the installation needs a reboot to finish
};

} // namespace Corvanta::Common
