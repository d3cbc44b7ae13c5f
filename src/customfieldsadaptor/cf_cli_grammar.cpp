// corvanta-cli's argument grammar: command word, name word, an optional
// modifier directly after the command, the rest words, and piped input.

#include "customfieldsadaptor/cf_cli.h"

#include <QFile>
#include <QTextCodec>

#include <cstdio>

namespace CFAdaptor {

namespace {

const OutFormat kText = OutFormat::Text;

CommandResult wrongCount(const QStringList& rest)
{
    return {1, QStringLiteral("Wrong params count: %1 / %2").arg(rest.size()).arg(rest.join(QLatin1Char(' ')))};
}

CommandResult unknownCommand()
{
    return {-1, QString()};
}

bool wantsPipedInput(const QString& modifier)
{
    return modifier.startsWith(QLatin1String("stdin")) || modifier.startsWith(QLatin1String("pipe"));
}

} // namespace

CommandResult parseCLIArgumentsAndSTDIN(const QStringList& arguments)
{
    QFile input;
    return parseCLIArgumentsAndSTDIN(arguments, input);
}

CommandResult parseCLIArgumentsAndSTDIN(const QStringList& arguments, QIODevice& input)
{
    QStringList rest = arguments.mid(1);
    const QString command = rest.isEmpty() ? QString() : rest.takeFirst();
    QString name = rest.isEmpty() ? QString() : rest.takeFirst().toLower();

    QString modifier;
    if (name.startsWith(QLatin1String("--"))) {
        modifier = name;
        if (modifier == QLatin1String("--ids"))
            modifier = QStringLiteral("keys");
        else if (modifier == QLatin1String("--names"))
            modifier = QStringLiteral("values");
        modifier.remove(QStringLiteral("--"));
        name = rest.isEmpty() ? QString() : rest.takeFirst().toLower();
    }

    const bool piped = wantsPipedInput(modifier);
    QString inputText;
    if (piped) {
        QTextCodec* codec = QTextCodec::codecForLocale();
        const int eq = modifier.lastIndexOf(QLatin1Char('='));
        if (eq >= 0) {
            const QString codecName = modifier.mid(eq + 1);
            codec = QTextCodec::codecForName(codecName.toLatin1());
            if (!codec)
                return {1, QStringLiteral("Unknown stdin codec: %1").arg(codecName)};
        }
        // The whole of standard input, up to its end.
        if (!input.isOpen()) {
            if (auto* file = qobject_cast<QFile*>(&input))
                file->open(stdin, QIODevice::ReadOnly | QIODevice::Text);
            else
                input.open(QIODevice::ReadOnly | QIODevice::Text);
        }
        inputText = codec->toUnicode(input.readAll());
    }

    if (command == QLatin1String("help")) {
        printHelp();
        return {0, QString()};
    }
    if (command == QLatin1String("codecs")) {
        printCodecs();
        return {0, QString()};
    }
    if (command == QLatin1String("get") && !name.isEmpty()) {
        if (rest.isEmpty())
            return ipcGetCF(name, kText);
        if (rest.size() == 1)
            return ipcIGetByTemplateNameCF(name, rest.at(0), kText);
        if (rest.size() == 2)
            return ipcIGetByDocumentNameCF(name, rest.at(0), rest.at(1), kText);
        return wrongCount(rest);
    }
    if (command == QLatin1String("set") && !name.isEmpty())
        return ipcSetCF(name, piped ? inputText : rest.join(QLatin1Char(' ')), kText);
    if (command == QLatin1String("clear") && !name.isEmpty())
        return ipcClearCF(name, kText);
    if (command == QLatin1String("options"))
        return ipcOptionsCF(name, kText);
    if (command == QLatin1String("org-set") && !name.isEmpty()) {
        if (piped) {
            if (rest.size() == 1)
                return ipcISetByTemplateNameCF(name, rest.at(0), inputText, kText);
            if (rest.size() == 2)
                return ipcISetByDocumentNameCF(name, rest.at(0), rest.at(1), inputText, kText);
            return wrongCount(rest);
        }
        if (rest.size() == 2)
            return ipcISetByTemplateNameCF(name, rest.at(0), rest.at(1), kText);
        if (rest.size() == 3)
            return ipcISetByDocumentNameCF(name, rest.at(0), rest.at(1), rest.at(2), kText);
        return wrongCount(rest);
    }
    if (command == QLatin1String("org-clear") && !name.isEmpty()) {
        if (rest.size() == 1)
            return ipcIClearByTemplateNameCF(name, rest.at(0), kText);
        if (rest.size() == 2)
            return ipcIClearByDocumentNameCF(name, rest.at(0), rest.at(1), kText);
        return wrongCount(rest);
    }
    if (command == QLatin1String("org-options")) {
        if (rest.size() == 1)
            return ipcIOptionsByTemplateNameCF(name, rest.at(0), kText);
        if (rest.size() == 2)
            return ipcIOptionsByDocumentNameCF(name, rest.at(0), rest.at(1), kText);
        return wrongCount(rest);
    }
    if (command == QLatin1String("templates"))
        return ipcTemplatesCF(kText, modifier);
    if (command == QLatin1String("documents"))
        return ipcDocumentsCF(name, kText, modifier);
    if (command == QLatin1String("tag-get"))
        return ipcTagGet(kText);
    if (command == QLatin1String("tag-options"))
        return ipcTagGetAll(kText);
    if (command == QLatin1String("tag-set"))
        return ipcTagSet(name, kText);
    if (command == QLatin1String("tag-clear"))
        return ipcTagClear(name, kText);
    return unknownCommand();
}

} // namespace CFAdaptor
