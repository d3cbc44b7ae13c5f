#pragma once
// Prompt texts the agent shows on the machine, in the user's language. The
// translation file "i18n_agent.json" holds modules, each with language codes,
// each with labels and their texts; a text is looked up by the key
// "/" + module + "/" + label. A module without the wanted language takes the
// fallback language as a whole; single labels are never filled in from it,
// and a key without a text answers itself.

#include <QMap>
#include <QString>

#include <memory>
#include <mutex>
#include <string>

class VemraTranslations {
public:
    using Map = QMap<QString, QString>;

    // A new instance filled from the bytes of a translation file; never null,
    // empty when the bytes cannot be used.
    static std::shared_ptr<VemraTranslations> fillFromFile(const std::string& bytes, const std::string& language,
                                                           const std::string& fallback);
    // Fills `out` (the first text stored under a key stays); true when it
    // ends non-empty. Any parse error or non-text label fails the whole load.
    static bool parseTranslations(const std::string& bytes, const std::string& language,
                                  const std::string& fallback, Map& out);

    QString translate(const QString& key) const;
    QString translate(const QString& module, const QString& label) const;
    // Replaces the whole map when the bytes parse; otherwise keeps it.
    bool update(const std::string& bytes, const std::string& language, const std::string& fallback);
    // Installs the translation file of a zip package: the package is expanded
    // in the folder that holds it, its "i18n_agent.json" replaces the one in
    // targetDirectory and is loaded in the system language (fallback "en").
    // The package's folder is removed with everything in it afterwards, so
    // the package must sit in a folder of its own.
    bool updateFromPackage(const std::string& package, const std::string& targetDirectory);
    bool isEmpty() const;

private:
    mutable std::mutex mutex_;
    Map map_;
};
