#include "agent-common/globals.h"
#include "agent-common/atomic_copy.h"
#include "agent-common/private_files.h"
#include "agent-common/resources/common_resources.h"

#include "agent-common/q437codec.h"
#include "agent-common/translations/system_language.h"
#include "agent-common/translations/vemra_translations.h"
#include "logging/vr_log.h"


#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <cstdio>
#include <cstdlib>
#include <mutex>

// Outside any namespace: Q_INIT_RESOURCE names a global function.
static void registerTranslationResources()
{
    // The built-in translation file sits in this static library; registering
    // it explicitly keeps the linker from dropping it.
    Corvanta::Common::registerCommonResources();
}

namespace {

const char* const kTranslationFile = "i18n_agent.json";

std::atomic<Globals*> g_globals{nullptr};

QString programDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

} // namespace

Globals* Globals::GetInstance()
{
    Globals* g = g_globals.load(std::memory_order_acquire);
    if (!g) {
        std::fputs("ERROR: attempt to access uninitialized GetInstance\n", stdout);
        std::fflush(stdout);
    }
    return g;
}

void Globals::setInstance(Globals* instance) { g_globals.store(instance, std::memory_order_release); }

Globals::Globals(std::string agentKind, std::string executableDir) : agentKind_(std::move(agentKind))
{
    registerTranslationResources();

    const std::string language = Corvanta::Common::systemLanguageCode();
    VRLOG_INFO("System locale: {}", language);

    const QString directory = executableDir.empty() ? programDirectory() : QString::fromStdString(executableDir);
    const QString target = directory + QLatin1Char('/') + QLatin1String(kTranslationFile);
    VRLOG_DEBUG("{} location: {}", kTranslationFile, target);

    if (QFileInfo(target).isFile()) {
        VRLOG_INFO("{} already exist in agent executable location: {}", kTranslationFile,
                   QFileInfo(target).absoluteFilePath());
    } else {
        VRLOG_INFO("{} not found in agent executable location, try to copy from resources", kTranslationFile);
        const QString resource = Corvanta::Common::TranslationsResourcePath;
        if (Corvanta::Common::copyFileAtomically(resource, target, 0644)) {
            VRLOG_INFO("{} copied to the location: {}, exist: {}", kTranslationFile, target,
                       QFileInfo::exists(target));
        } else {
            VRLOG_ERROR("Failed to copy i18n_agent.json from resources to agent executable location");
        }
    }

    VRLOG_INFO("{} will be loaded from location: {}", kTranslationFile, QFileInfo(target).absoluteFilePath());
    VRLOG_INFO("Language key for localization: {}", language);

    std::string bytes;
    Corvanta::Common::readOwnFile(QFile::encodeName(target).toStdString(), 16 * 1024 * 1024, bytes);
    translations = VemraTranslations::fillFromFile(bytes, language, "en");

    const char* debug = std::getenv("VR_DEBUG");
    debugMode_ = debug && *debug;

    if (!codec)
        codec = Q437Codec::install();
}

QTextCodec* Globals::oemCodec() const
{
    // Elsewhere the OEM code page is a system setting; this platform has none,
    // so the value is empty and the first registered codec matches.
    const QString value;
    const QList<QByteArray> names = QTextCodec::availableCodecs();
    if (names.isEmpty())
        return QTextCodec::codecForLocale();
    const QRegularExpression pattern(QStringLiteral("^.*%1.*$").arg(value));
    for (const QByteArray& name : names)
        if (pattern.match(QString::fromLatin1(name)).hasMatch())
            return QTextCodec::codecForName(name);
    if (value == QLatin1String("437") && codec)
        return codec;
    return QTextCodec::codecForLocale();
}
