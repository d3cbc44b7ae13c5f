#pragma once
// The copies of server documents the scripting worker keeps (the job lists in
// "jsoninput", the schedule configurations in "policy"): the document as
// indented JSON (compact where indenting a deeply nested piece would multiply
// its size) with its secret values masked.

#include <functional>

class QJsonObject;
class QString;
namespace Corvanta::Common {
class JsonObjectText;
}

// Writes `document` to `path` (a new private file put in place whole) as
// indented JSON with the values of secret members masked, a member at a time
// and the elements of an array member one by one: a long job list is never
// held a second time, whole, as text or parsed. As the masking of a whole
// payload does, a document that mentions both "scriptVariables" and "SECURE"
// is written as the secure-payload text instead. A copy is indented for its
// first megabyte and compact beyond (a long list of small values grows
// several times over once indented). `cut`, when given, is asked before each
// piece: once it answers true (the agent stops) the write ends and leaves
// nothing. False when the file could not be written (nothing is left of it
// then).
bool writeMaskedCopy(const QJsonObject& document, const QString& path, const std::function<bool()>& cut = {});
// The same for a document read a piece at a time (a job list): its list
// member element by element as the cursor hands them over, never held
// parsed whole.
bool writeMaskedCopy(const Corvanta::Common::JsonObjectText& document, const QString& path,
                     const std::function<bool()>& cut = {});
