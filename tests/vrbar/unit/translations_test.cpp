// Interface texts: the language chosen, English and the "*" defaults filling
// gaps, broken documents, and the shipped document's completeness.

#include "translations.h"
#include "tray_resources.h"

#include <gtest/gtest.h>

#include <QFile>

#include <nlohmann/json.hpp>

#include <set>

using Corvanta::Common::makeTranslations;
using Corvanta::Common::Translations;

namespace {

QByteArray shippedDocument()
{
    Corvanta::Tray::registerTrayResources();
    QFile file(QStringLiteral("://i18n/i18n.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

std::string t(const std::shared_ptr<Translations>& tr, const char* path)
{
    return tr->text(QString::fromUtf8(path)).toStdString();
}

} // namespace

TEST(TrayTranslations, LocalesPickTheirTextsAndFallBack)
{
    const QByteArray doc = shippedDocument();
    const auto de = makeTranslations(doc, {"de", "en"});
    EXPECT_EQ(t(de, "/help/title"), "Hilfsanfrage senden");
    EXPECT_EQ(t(de, "/quit/sendButton"), "Send"); // only through the English "*" section
    EXPECT_EQ(t(de, "/quit/question"), "Möchten Sie das Programm wirklich beenden?");

    const auto ja = makeTranslations(doc, {"ja", "en"});
    EXPECT_EQ(t(ja, "/help/yesButton"), "はい"); // Japanese "*", not English
    EXPECT_EQ(t(ja, "/help/title"), "サポートリクエストを送信する");

    const auto en = makeTranslations(doc, {"en", "en"});
    EXPECT_EQ(t(en, "/help/subjectHint"), "Subject of your request");
    EXPECT_TRUE(en->contains("/quit/subjectHint"));
    EXPECT_EQ(t(en, "/quit/subjectHint"), ""); // the null of "*"
    EXPECT_EQ(t(en, "/quit/subjectCaption"), " ");
    EXPECT_EQ(t(en, "/messagebox_timeout_err/caption"), "Timeout error");
    EXPECT_EQ(en->size(), makeTranslations(doc, {"en"})->size());

    const auto zh = makeTranslations(doc, {"zh", "en"});
    EXPECT_EQ(t(zh, "/help/title"), "Send support request");
    EXPECT_EQ(zh->size(), en->size());
    EXPECT_EQ(t(zh, "/myform/title"), "/myform/title"); // an unknown form answers its paths
}

TEST(TrayTranslations, InsertionOrderRules)
{
    const QByteArray doc = R"({
      "en": {"*": {"a": "star-en", "b": null, "n": 5},
             "s1": {"a": "s1-en", "only-en": "E"},
             "s2": {"x": "s2-en"}},
      "xx": {"*": {"a": "star-xx"},
             "s1": {"b": "s1-xx"}}
    })";
    const auto tr = makeTranslations(doc, {"xx", "en"});
    EXPECT_EQ(t(tr, "/s1/b"), "s1-xx");      // preferred language first
    EXPECT_EQ(t(tr, "/s1/a"), "star-xx");    // its own "*" before English
    EXPECT_EQ(t(tr, "/s1/only-en"), "E");    // English fills the gaps
    EXPECT_EQ(t(tr, "/s2/a"), "star-en");    // xx's "*" only fills xx's sections
    EXPECT_EQ(t(tr, "/s2/b"), "");
    EXPECT_EQ(t(tr, "/s2/n"), "");           // non-text in "*" is empty text
    EXPECT_EQ(t(tr, "/s2/x"), "s2-en");
}

TEST(TrayTranslations, BrokenDocumentsGiveAnEmptyMap)
{
    const QByteArray cases[] = {
        "{ not json",
        "",
        R"({"en": {"help": {"title": 5}}})",
        R"({"en": {"help": {"title": "ok", "x": {"nested": 1}}}})",
        R"({"en": {"help": "not a section"}})",
    };
    for (const QByteArray& doc : cases) {
        const auto tr = makeTranslations(doc, {"en"});
        ASSERT_TRUE(tr) << doc.toStdString();
        EXPECT_TRUE(tr->empty()) << doc.toStdString();
        EXPECT_EQ(t(tr, "/help/title"), "/help/title");
    }
    EXPECT_TRUE(makeTranslations(R"(["en"])", {"en"})->empty());
    EXPECT_TRUE(makeTranslations(R"({"en": {}})", {"en"})->empty());
}

TEST(TrayTranslations, LanguageCodeOfLocaleNames)
{
    using Corvanta::Common::languageCodeOf;
    EXPECT_EQ(languageCodeOf("de_DE"), "de");
    EXPECT_EQ(languageCodeOf("nb_NO"), "nb");
    EXPECT_EQ(languageCodeOf("C"), "c");
    EXPECT_EQ(languageCodeOf(" PT_br"), "pt");
}

TEST(TrayTranslations, ShippedDocumentHasEveryLanguageSectionAndKey)
{
    const nlohmann::json doc = nlohmann::json::parse(shippedDocument().toStdString());
    const std::vector<std::string> languages{"en", "de", "fr", "ru", "da", "es", "it", "nl",
                                             "nb", "nn", "no", "pl", "pt", "sv", "ja"};
    ASSERT_EQ(doc.size(), languages.size());
    const std::set<std::string> jaGaps{"forgetDetails", "noButton", "okButton", "rememberDetails", "retryButton",
                                       "yesButton"};
    const nlohmann::json& en = doc.at("en");
    for (const std::string& lang : languages) {
        SCOPED_TRACE(lang);
        const nlohmann::json& l = doc.at(lang);
        EXPECT_EQ(l.contains("*"), lang == "en" || lang == "ja");
        int same = 0, total = 0;
        for (auto section = en.begin(); section != en.end(); ++section) {
            if (section.key() == "*")
                continue;
            ASSERT_TRUE(l.contains(section.key())) << section.key();
            for (auto key = section->begin(); key != section->end(); ++key) {
                const bool gap = lang == "ja" && section.key() == "help" && jaGaps.count(key.key());
                EXPECT_EQ(l.at(section.key()).contains(key.key()), !gap) << section.key() << "/" << key.key();
                if (gap || !l.at(section.key()).contains(key.key()))
                    continue;
                ASSERT_TRUE(l.at(section.key()).at(key.key()).is_string());
                ++total;
                same += l.at(section.key()).at(key.key()) == *key;
            }
            EXPECT_EQ(l.at(section.key()).size() + (lang == "ja" && section.key() == "help" ? jaGaps.size() : 0),
                      section->size());
        }
        if (lang != "en") {
            EXPECT_LT(same * 3, total) << "mostly English texts";
        }
    }
    ASSERT_TRUE(doc.at("ja").contains("*"));
    for (const std::string& k : jaGaps) {
        EXPECT_TRUE(doc.at("ja").at("*").contains(k)) << k;
    }
}

TEST(TrayTranslations, ShippedTitlesPerLanguage)
{
    const QByteArray doc = shippedDocument();
    const std::pair<const char*, const char*> titles[] = {
        {"en", "Send support request"}, {"de", "Hilfsanfrage senden"},
        {"fr", "Envoyer une demande d'assistance"}, {"ru", "Отправить запрос в поддержку"},
        {"da", "Indsend supportanmodning"}, {"es", "Enviar una solicitud a Soporte"},
        {"it", "Invia richiesta di supporto"}, {"nl", "Ondersteuningsverzoek verzenden"},
        {"nb", "Send støtteforespørsel"}, {"nn", "Send støtteforespørsel"}, {"no", "Send støtteforespørsel"},
        {"pl", "Wyślij prośbę o wsparcie"}, {"pt", "Enviar solicitação de suporte"},
        {"sv", "Skicka begäran om support"}, {"ja", "サポートリクエストを送信する"}};
    for (const auto& [lang, title] : titles)
        EXPECT_EQ(t(makeTranslations(doc, {lang, "en"}), "/help/title"), title) << lang;
}
