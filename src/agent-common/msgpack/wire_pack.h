#pragma once
// The bytes of a MessagePack object as they go on the wire.
//
// The library's own packer writes a 64-bit float that holds a whole number
// as an integer, so a value built as float64 (every number of a Qt JSON
// document, see qt_msgpack.h) would reach the peer as an integer whenever it
// happens to be whole. Here a float64 object keeps the 9-byte float64 form;
// everything else is written exactly as the library writes it.

#include <msgpack/object_fwd_decl.hpp>
#include <msgpack/sbuffer_decl.hpp>

#include <vector>

namespace Corvanta::Common::WirePack {

void pack(msgpack::sbuffer& out, const msgpack::object& value);
// A message given as its fields: one array of them.
void pack(msgpack::sbuffer& out, const std::vector<msgpack::object>& fields);

} // namespace Corvanta::Common::WirePack
