#pragma once
// The serializer's entry points: serialize_from<Source, Target> reads a
// record from a document, serialize_to<Document, Record> writes one into a
// document. Each record type provides explicit specializations in its own
// serialize_* header.

namespace Corvanta::Common::Serialize {

template <typename Source, typename Target>
void serialize_from(const Source& source, Target& target);

template <typename Document, typename Record>
void serialize_to(Document& document, const Record& record);

} // namespace Corvanta::Common::Serialize
