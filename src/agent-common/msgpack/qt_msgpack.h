#pragma once
// MessagePack for Qt values: the one conversion between JSON values of Qt
// and MessagePack that workers use for their remote-call documents.
//
// Encoding: objects become maps with their keys in ascending order (the
// order QJsonObject keeps), every number a 64-bit float, strings, booleans,
// null and arrays their MessagePack counterparts.
// Decoding: maps with text keys become objects (other keys are written as
// their text form), integers and floats numbers, binary data a string of
// its bytes as Latin-1, extension values null.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

#include <msgpack/object_fwd_decl.hpp>


namespace Corvanta::Common::QtMsgPack {

QByteArray pack(const QJsonValue& value);
QByteArray pack(const QJsonObject& object);

// The first value of the bytes; false (and out left null) when they hold no
// complete MessagePack value.
bool unpack(const QByteArray& bytes, QJsonValue& out);
QJsonValue toJson(const msgpack::object& value);

} // namespace Corvanta::Common::QtMsgPack
