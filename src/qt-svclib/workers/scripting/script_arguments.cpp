#include "qt-svclib/workers/scripting/script_arguments.h"

QStringList splitScriptArguments(const QString& arguments)
{
    QStringList out;
    QString current;
    QChar quote; // null: outside quotes
    for (int i = 0; i < arguments.size(); ++i) {
        const QChar c = arguments.at(i);
        const bool escaped = i > 0 && arguments.at(i - 1) == QLatin1Char('\\');
        if (quote.isNull()) {
            if (c.isSpace()) {
                if (!current.isEmpty())
                    out.append(current);
                current.clear();
            } else if ((c == QLatin1Char('"') || c == QLatin1Char('\'')) && !escaped) {
                quote = c;
            } else {
                current.append(c);
            }
        } else if (c == quote && !escaped) {
            quote = QChar();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        out.append(current);
    return out;
}
