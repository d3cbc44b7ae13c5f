#include "agent-common/resources/common_resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE declares the bundle's init function in the enclosing
// namespace, so it must be used at global scope. Referring to it also links
// the bundle's unit, whose own start-up object registers the bundle before
// main and unregisters it at exit.
static void initCommonBundle() { Q_INIT_RESOURCE(corvanta_common); }

namespace Corvanta::Common {

const QString CaBundleFileName = QStringLiteral("corvanta-curl-ca-bundle.crt");
const QString CaBundleResourcePath = QStringLiteral(":/distfiles/corvanta-curl-ca-bundle.crt");
const QString TranslationsFileName = QStringLiteral("i18n_agent.json");
const QString TranslationsResourcePath = QStringLiteral(":/translations/i18n_agent.json");
const QString CliFileName = QStringLiteral("corvanta-cli");
const QString CliResourcePath = QStringLiteral(":/corvanta-cli");
const QString CrashHandlerFileName = QStringLiteral("crashpad_handler");
const QString CrashHandlerResourcePath = QStringLiteral(":/crashpad_handler");

void registerCommonResources() { initCommonBundle(); }

} // namespace Corvanta::Common
