#include "agent-common/translations/vemra_translations.h"

#include "agent-common/atomic_copy.h"
#include "agent-common/json_document.h"
#include "agent-common/translations/system_language.h"
#include "agent-common/ziputils.h"
#include "logging/vr_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>
#include "agent-common/private_files.h"

namespace {

void logFailure(const char* what, const std::string& bytes)
{
    if (what)
        VRLOG_ERROR("Unable to process translations: exception {}", what);
    else
        VRLOG_ERROR("Unable to process translations: unknown exception");
    VRLOG_DEBUG("Translations: {}", bytes);
}

bool missingOrEmpty(const nlohmann::json& module, const std::string& language)
{
    const auto it = module.find(language);
    return it == module.end() || it->is_null() || ((it->is_object() || it->is_array()) && it->empty());
}

} // namespace

bool VemraTranslations::parseTranslations(const std::string& bytes, const std::string& language,
                                          const std::string& fallback, Map& out)
{
    try {
        const nlohmann::json doc = Corvanta::Common::parseJson(bytes);
        for (const auto& module : doc.items()) {
            VRLOG_DEBUG("Module: {}", module.key());
            const nlohmann::json& value = module.value();
            if (!value.is_object())
                continue;
            const std::string& chosen = missingOrEmpty(value, language) ? fallback : language;
            const auto it = value.find(chosen);
            if (it == value.end())
                continue;
            const QString prefix = QStringLiteral("/") + QString::fromStdString(module.key()) + QStringLiteral("/");
            for (const auto& label : it->items()) {
                VRLOG_DEBUG("Label: {}", label.key());
                const QString key = prefix + QString::fromStdString(label.key());
                const QString text = QString::fromStdString(label.value().get<std::string>());
                if (!out.contains(key))
                    out.insert(key, text);
            }
        }
    } catch (const std::exception& e) {
        logFailure(e.what(), bytes);
        return false;
    } catch (...) {
        logFailure(nullptr, bytes);
        return false;
    }
    if (out.isEmpty()) {
        VRLOG_ERROR("Translations are empty");
        return false;
    }
    return true;
}

std::shared_ptr<VemraTranslations> VemraTranslations::fillFromFile(const std::string& bytes,
                                                                   const std::string& language,
                                                                   const std::string& fallback)
{
    auto translations = std::make_shared<VemraTranslations>();
    bool parses = false;
    try {
        const nlohmann::json check = Corvanta::Common::parseJson(bytes);
        parses = !check.is_discarded();
    } catch (const std::exception& e) {
        logFailure(e.what(), bytes);
    } catch (...) {
        logFailure(nullptr, bytes);
    }
    if (parses) {
        Map map;
        if (parseTranslations(bytes, language, fallback, map)) {
            std::lock_guard<std::mutex> lock(translations->mutex_);
            translations->map_.swap(map);
            VRLOG_INFO("Translation map filled from file");
        } else {
            VRLOG_ERROR("ERROR: translation map not filled from file");
        }
    }
    if (translations->isEmpty())
        VRLOG_ERROR("Translations are empty");
    return translations;
}

QString VemraTranslations::translate(const QString& key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.constFind(key);
    return it == map_.constEnd() ? key : it.value();
}

QString VemraTranslations::translate(const QString& module, const QString& label) const
{
    return translate(QStringLiteral("/") + module + QStringLiteral("/") + label);
}

bool VemraTranslations::update(const std::string& bytes, const std::string& language, const std::string& fallback)
{
    Map map;
    if (!parseTranslations(bytes, language, fallback, map)) {
        VRLOG_ERROR("ERROR: Translation map not updated");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        map_.swap(map);
    }
    VRLOG_DEBUG("Translation map updated");
    return true;
}

bool VemraTranslations::updateFromPackage(const std::string& package, const std::string& targetDirectory)
{
    const QString packagePath = QString::fromStdString(package);
    if (!QFileInfo::exists(packagePath)) {
        VRLOG_ERROR("File {} not exist", package);
        return false;
    }
    const QString packageDir = QFileInfo(packagePath).absolutePath();
    if (!Corvanta::Common::unzipFile(package, packageDir.toStdString(), false)) {
        QDir(packageDir).removeRecursively();
        return false;
    }
    const QString fileName = QStringLiteral("i18n_agent.json");
    const QString target = QString::fromStdString(targetDirectory) + QLatin1Char('/') + fileName;
    const QString source = packageDir + QLatin1Char('/') + fileName;
    // Replaced whole: the old table stays until the new one is in place.
    if (!Corvanta::Common::copyFileAtomically(source, target)) {
        VRLOG_ERROR("Failed to copy file from {} to {}", source, target);
        return false;
    }

    const std::string language = Corvanta::Common::systemLanguageCode();
    VRLOG_INFO("System locale: {}", language);
    std::string text;
    if (Corvanta::Common::readOwnFile(QFile::encodeName(target).toStdString(), 16 * 1024 * 1024, text) ==
        Corvanta::Common::FileRead::Read)
        update(text, language, "en");
    QDir(packageDir).removeRecursively();
    return true;
}

bool VemraTranslations::isEmpty() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.isEmpty();
}
