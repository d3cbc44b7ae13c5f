#pragma once
// A job uid as bytes, exactly as the server sent it.
//
// The JSON reader keeps a "\ud800" escape that no other escape pairs with as
// that one UTF-16 unit, so two uids that differ only there are two uids in
// Qt's text. QString::toStdString (and toUtf8) turns every such unit into
// the same "?", which would make them one job wherever a uid is kept as
// bytes (the run ledger, the report store). uidBytes writes valid text as
// UTF-8 (the same bytes toStdString gives) and each unpaired surrogate as
// the three bytes its code point would take (ED A0 80 to ED BF BF), which no
// valid UTF-8 holds; uidText reads that back. The pair is exact both ways.

#include <QString>

#include <string>

namespace Corvanta::Common {

std::string uidBytes(const QString& uid);
QString uidText(const std::string& bytes);

// Whether the bytes are valid UTF-8: a uid of valid text, no unpaired
// surrogate in it. Such bytes are the uid's text for any writer of UTF-8;
// the others only uidJson (or Qt's writer, given uidText) writes exactly.
bool uidIsUtf8(const std::string& bytes);
// The uid as a JSON string, quotes and all, that reads back as the server's
// text: valid text as it is (quote, backslash and control characters
// escaped), each unpaired surrogate as its "\uXXXX" escape.
std::string uidJson(const std::string& bytes);

} // namespace Corvanta::Common
