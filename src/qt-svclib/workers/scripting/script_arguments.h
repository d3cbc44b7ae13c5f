#pragma once
// The argument string of a script action split into arguments: white space
// separates, single or double quotes group (the quotes are dropped, a quote
// after a backslash is ordinary, an unclosed quote runs to the end), text
// around a quoted section joins it, and empty arguments are dropped.

#include <QString>
#include <QStringList>

QStringList splitScriptArguments(const QString& arguments);
