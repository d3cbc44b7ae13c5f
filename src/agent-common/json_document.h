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

#include <nlohmann/json_fwd.hpp>

NLOHMANN_JSON_NAMESPACE_BEGIN
template <typename BasicJsonType>
struct json_sax;
NLOHMANN_JSON_NAMESPACE_END

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace Corvanta::Common {

// The one intake of JSON text: every document from the server and every
// local JSON input is read by parseJsonDocument (Qt) or by the readers below
// (nlohmann-json). Each refuses a text that nests containers deeper than
// this before any value exists: nlohmann-json reads any depth, but its
// copies, its writer and the agent's own visitors recurse, and a value
// nested 100,000 deep overruns a worker thread's stack.
constexpr std::size_t kMaximumJsonNesting = 1024;
// And a text larger than this (its values would take several times as
// much memory again).
constexpr std::size_t kMaximumJsonBytes = 64 * 1024 * 1024;

// True when the text opens more than kMaximumJsonNesting containers at once
// (brackets inside strings do not count). The text need not be well-formed.
bool jsonNestsTooDeep(std::string_view text);

// As nlohmann::json::parse(text): a parse_error for a malformed text, and
// one (id 101) for a text nested too deeply or too large.
nlohmann::json parseJson(std::string_view text, bool ignoreComments = false);
nlohmann::ordered_json parseOrderedJson(std::string_view text);
// The same for a stream, read whole first.
nlohmann::json parseJson(std::istream& in);

// As nlohmann::json::parse(text, nullptr, false): a discarded value for a
// malformed, too deeply nested or too large text. The refusal is logged here, naming
// `what`, once per distinct text (a server that keeps answering the same
// document is not logged at every fetch).
nlohmann::json readJson(std::string_view text, std::string_view what);
nlohmann::ordered_json readOrderedJson(std::string_view text, std::string_view what);

// As readJson, for a reader that keeps only part of a document: the text's
// values go to `events` as they are read, and no document is built (a
// reader that skips what it does not use holds a small share of what the
// whole document would cost). False for a malformed, too deeply nested or
// too large text, refused and logged as readJson does (the same line, once
// per distinct text; `events` then saw a part of the text at most), and
// when `events` ended the reading itself.
bool readJsonEvents(std::string_view text, std::string_view what, nlohmann::json_sax<nlohmann::json>& events);

// parseJson of a file read within `maximumBytes` (readFileWithin): a
// missing or refused file gets a parse_error (id 101) naming why, as a text
// too large does, before any of it is read.
nlohmann::json parseJsonFile(const std::string& path, std::size_t maximumBytes = kMaximumJsonBytes);
// readJson of a file that an earlier run, an engine or a tool left: read
// within `maximumBytes` (readFileWithin: a link, a special file or a larger
// file is refused before any of it is read). A missing file gives a
// discarded value silently (and *missing true when asked); a refused one is
// logged ("<what> refused: <why>"), once per distinct refusal, as readJson
// logs a refused text.
nlohmann::json readJsonFile(const std::string& path, std::string_view what,
                            std::size_t maximumBytes = kMaximumJsonBytes, bool* missing = nullptr);

// What a log line shows of a document from outside: its compact text, cut
// after `maximumBytes` bytes (whole UTF-8 sequences kept) and then marked
// "... [truncated]". Only that much is ever written out: a large document is
// not serialised whole to be cut afterwards, and a line of one element of a
// large document no longer carries all of it.
constexpr std::size_t kLogExcerptBytes = 4096;
std::string jsonExcerpt(const nlohmann::json& value, std::size_t maximumBytes = kLogExcerptBytes);
std::string jsonExcerpt(const nlohmann::ordered_json& value, std::size_t maximumBytes = kLogExcerptBytes);
// The same cut of a text received from outside.
std::string textExcerpt(std::string_view text, std::size_t maximumBytes = kLogExcerptBytes);

// As QJsonDocument::fromJson: the same document for every text Qt reads (a
// key named twice keeps its last value), an error for every other; except
// that a member whose name holds an escape of an unpaired surrogate is
// left out (a warning names the first ten of a text, bounded), and the
// rest of the text is read without it. A text
// that repeats a key and is not well-formed, and a text nested more than
// 1024 levels deep or larger than kMaximumJsonBytes, get their error here
// without Qt reading them.
QJsonDocument parseJsonDocument(const QByteArray& text, QJsonParseError* error = nullptr);

// The text without its members whose name holds an escape of an unpaired
// surrogate ("\ud800"; no store, log or UTF-8 writer can keep such a name),
// each with one comma that joined it, logged as parseJsonDocument logs them;
// nothing when it holds none. Every reader of this file reads the text so;
// a reader of its own (a stream of events over a server document) calls it
// first.
std::optional<std::string> withoutUnreadableMembers(std::string_view text);

// True when an object of the text may name a key twice: a key repeated as
// written or once its escapes are read, or one whose escapes are no JSON.
// The text need not be well-formed JSON.
bool mayRepeatObjectKey(const QByteArray& text);

} // namespace Corvanta::Common
