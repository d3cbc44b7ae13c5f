#include "translations.h"

#include "agent-common/json_document.h"
#include "logging/vr_log.h"
#include "tray_resources.h"

#include <QFile>
#include <QLocale>

#include <nlohmann/json.hpp>

#include <exception>
#include <vector>

namespace Corvanta::Common {

QString Translations::text(const QString& path) const
{
    const auto it = texts_.find(path);
    return it == texts_.end() ? path : it->second;
}

namespace {

// A section member that is not text fails the whole document.
struct NonTextValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

std::shared_ptr<Translations> makeTranslations(const QByteArray& document, const QList<QByteArray>& languages)
{
    auto result = std::make_shared<Translations>();
    try {
        Translations working;
        const nlohmann::json root = Corvanta::Common::parseJson(std::string_view(document.constData(), static_cast<std::size_t>(document.size())));
        for (const QByteArray& language : languages) {
            if (!root.is_object())
                break;
            const auto lang = root.find(language.toStdString());
            if (lang == root.end() || !lang->is_object() || lang->empty())
                continue;
            std::vector<QString> prefixes;
            for (auto section = lang->begin(); section != lang->end(); ++section) {
                if (section.key() == "*")
                    continue;
                const QString prefix = QLatin1Char('/') + QString::fromStdString(section.key()) + QLatin1Char('/');
                prefixes.push_back(prefix);
                if (!section->is_object())
                    throw NonTextValue("section " + section.key() + " is not an object");
                for (auto key = section->begin(); key != section->end(); ++key) {
                    if (!key->is_string())
                        throw NonTextValue("non-string value at " + section.key() + "/" + key.key());
                    working.insert(prefix + QString::fromStdString(key.key()),
                                   QString::fromStdString(key->get<std::string>()));
                }
            }
            const auto defaults = lang->find("*");
            if (defaults == lang->end() || !defaults->is_object() || defaults->empty())
                continue;
            for (const QString& prefix : prefixes)
                for (auto key = defaults->begin(); key != defaults->end(); ++key)
                    working.insert(prefix + QString::fromStdString(key.key()),
                                   key->is_string() ? QString::fromStdString(key->get<std::string>()) : QString());
        }
        *result = std::move(working);
    } catch (const std::exception& e) {
        VRLOG_WARN("Unable to process translations: exception {}", std::string(e.what()));
        VRLOG_DEBUG("Translations: {}", document.toStdString());
    } catch (...) {
        VRLOG_WARN("Unable to process translations: unknown exception");
        VRLOG_DEBUG("Translations: {}", document.toStdString());
    }
    return result;
}

QByteArray languageCodeOf(const QString& localeName)
{
    return localeName.section(QLatin1Char('_'), 0, 0).toLower().trimmed().toUtf8();
}

std::shared_ptr<Translations> trayTranslations()
{
    Corvanta::Tray::registerTrayResources();
    QByteArray document;
    QFile file(QStringLiteral("://i18n/i18n.json"));
    if (file.open(QIODevice::ReadOnly))
        document = file.readAll();
    return makeTranslations(document, {languageCodeOf(QLocale::system().name()), QByteArrayLiteral("en")});
}

} // namespace Corvanta::Common
