#pragma once

namespace Corvanta::Tray {

// Registers the tray's resource bundle (texts and pictures); repeated calls
// do nothing.
void registerTrayResources();

} // namespace Corvanta::Tray
