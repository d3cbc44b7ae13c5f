#pragma once
// The interface texts of the tray application's own dialogs: one map from
// "/section/key" to text for the user's language, English filling the gaps.

#include <QByteArray>
#include <QList>
#include <QString>

#include <map>
#include <memory>

namespace Corvanta::Common {

class Translations {
public:
    // The text of a path; the path itself when the map has none.
    QString text(const QString& path) const;
    bool contains(const QString& path) const { return texts_.count(path) != 0; }
    std::size_t size() const { return texts_.size(); }
    bool empty() const { return texts_.empty(); }
    // Adds the text unless the path already has one.
    void insert(const QString& path, const QString& text) { texts_.emplace(path, text); }

private:
    std::map<QString, QString> texts_;
};

// Builds the map from the document for the languages in order of preference.
// Never throws; a document that cannot be processed gives an empty map.
std::shared_ptr<Translations> makeTranslations(const QByteArray& document, const QList<QByteArray>& languages);

// The language code of a locale name: the part before the first "_",
// lower-cased and trimmed ("de_DE" -> "de").
QByteArray languageCodeOf(const QString& localeName);

// The texts of the built-in document for the default locale, then English.
std::shared_ptr<Translations> trayTranslations();

} // namespace Corvanta::Common
