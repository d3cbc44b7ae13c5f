#pragma once
// Reading JSON text into Qt's JSON classes without the memory Qt loses.
//
// QJsonDocument::fromJson of Qt 5.15 keeps only the last value of a key that
// an object names twice, and never frees the earlier value when that value is
// an array or an object. A peer that repeats such keys would make the agent
// lose memory with every message. parseJsonDocument reads a text that
// repeats a key through nlohmann-json first (which keeps the last value too)
// and hands Qt the text without the repetition; every other text goes to Qt
// as it is.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace Corvanta::Common {

// As QJsonDocument::fromJson: the same document for every text Qt reads (a
// key named twice keeps its last value), an error for every other. A text
// that repeats a key and is not well-formed, and a text nested more than
// 1024 levels deep, get their error here without Qt reading them.
QJsonDocument parseJsonDocument(const QByteArray& text, QJsonParseError* error = nullptr);

// True when an object of the text may name a key twice: a key repeated as
// written, or any key written with an escape (compared after its escapes
// only by the slow path). The text need not be well-formed JSON.
bool mayRepeatObjectKey(const QByteArray& text);

} // namespace Corvanta::Common
