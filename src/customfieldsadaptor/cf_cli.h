#pragma once
// corvanta-cli's own layer over the client operations: the argument grammar
// and the fixed usage and codec texts.

#include "customfieldsadaptor/cf_client.h"

#include <QStringList>

class QIODevice;

namespace CFAdaptor {

// Writes the usage text to standard output.
void printHelp();
// Writes the explanation of the piped-input codec and the available codecs.
void printCodecs();

// Parses the arguments (program name first), reads standard input when the
// "--stdin"/"--pipe" modifier asks for it, runs one operation and returns
// its result; code -1 is an unknown command.
CommandResult parseCLIArgumentsAndSTDIN(const QStringList& arguments);
// The same with the piped input taken from `input` (opened when needed).
CommandResult parseCLIArgumentsAndSTDIN(const QStringList& arguments, QIODevice& input);

} // namespace CFAdaptor
