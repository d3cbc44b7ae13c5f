#pragma once
// Numbers read from a tool's output or a document, scaled by a unit.
//
// A tool or a server decides which digits arrive: a size of
// 55555555555555555 in KB multiplied as a 64-bit integer goes past its range,
// which is undefined behaviour, not a large number. Every reader that scales
// a number it read (kB to bytes, Mbit/s to bit/s, a cache size by its unit)
// does it here: a product outside the type's range is no value, and the
// caller writes its "unreadable" value for it, as for text that is no number.

#include <QString>

#include <cstdint>
#include <optional>

namespace Corvanta::Common {

// a * b, or nothing when the product is outside the range of std::int64_t.
std::optional<std::int64_t> scaledWithin(std::int64_t a, std::int64_t b);
std::optional<std::uint64_t> scaledWithin(std::uint64_t a, std::uint64_t b);

// The decimal integer `text` (surrounding blanks allowed) times `unit`, or
// nothing when the text is no integer of the 64-bit range or the product
// leaves that range.
std::optional<std::int64_t> scaledNumber(const QString& text, std::int64_t unit);

// A document's number (a JSON number is a double to Qt) as a 64-bit
// integer, its fraction dropped, or nothing when it is outside that range
// (or no number): a plain cast of such a value is undefined behaviour.
std::optional<std::int64_t> wholeNumber(double value);

} // namespace Corvanta::Common
