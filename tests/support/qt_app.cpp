#include "support/qt_app.h"

namespace Corvanta::Test {
namespace {
int g_argc = 1;
char g_name[] = "corvanta-test";
char* g_argv[] = {g_name, nullptr};
} // namespace

ScopedCoreApplication::ScopedCoreApplication()
{
    if (!QCoreApplication::instance())
        owned_ = std::make_unique<QCoreApplication>(g_argc, g_argv);
}

ScopedCoreApplication::~ScopedCoreApplication()
{
    // What the test's objects handed to deleteLater() is deleted here, as a
    // running event loop would have done; the application itself drops such
    // events undelivered.
    if (QCoreApplication::instance())
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QCoreApplication* ScopedCoreApplication::app() const
{
    return QCoreApplication::instance();
}

void processEventsFor(int ms)
{
    spinUntil([] { return false; }, ms);
}

} // namespace Corvanta::Test
