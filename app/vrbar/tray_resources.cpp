#include "tray_resources.h"

#include <QtGlobal>

#include <mutex>

static void initTrayBundle()
{
    Q_INIT_RESOURCE(vrbar);
}

namespace Corvanta::Tray {

void registerTrayResources()
{
    static std::once_flag once;
    std::call_once(once, initTrayBundle);
}

} // namespace Corvanta::Tray
