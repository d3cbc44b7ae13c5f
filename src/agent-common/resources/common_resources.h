#pragma once
// Files built into the programs as Qt resources.
//
// The common bundle (CA bundle, translation table) belongs to this library and
// registers itself before main. A static library only links units that are
// referenced, so readers open these files through the names below (or call
// registerCommonResources() once): that reference is what brings the bundle
// into a program.

#include <QString>

namespace Corvanta::Common {

// The build machine's root certificates in PEM text.
extern const QString CaBundleFileName;     // "corvanta-curl-ca-bundle.crt"
extern const QString CaBundleResourcePath; // ":/distfiles/corvanta-curl-ca-bundle.crt"

// The agent's translation table (modules -> languages -> labels).
extern const QString TranslationsFileName;     // "i18n_agent.json"
extern const QString TranslationsResourcePath; // ":/translations/i18n_agent.json"

// The command-line tool, byte for byte. Only the agent program carries this
// bundle (it installs the tool into the data directory for scripts).
extern const QString CliFileName;     // "corvanta-cli"
extern const QString CliResourcePath; // ":/corvanta-cli"

// The crash handler program, byte for byte. Only the agent program carries
// this bundle; the distress monitor copies it into the data directory.
extern const QString CrashHandlerFileName;     // "crashpad_handler"
extern const QString CrashHandlerResourcePath; // ":/crashpad_handler"

// Registers the common bundle (idempotent). Done at start-up already; for
// code that builds resource paths itself.
void registerCommonResources();

} // namespace Corvanta::Common
