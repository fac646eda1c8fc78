// A record's input: reads from its socket into its input buffer, bounded,
// and what of it there is to hand out.
#pragma once

#include <cstddef>

#include "conn/conn_list.hpp"

// Nothing is buffered and the socket has nothing more right now.
inline constexpr long INPUT_WAIT = -2;

// The most bytes a record's input buffer holds.
inline constexpr size_t INPUT_BOUND = 256 * 1024;

// Reads what the socket has now into the input buffer, up to INPUT_BOUND
// bytes in all, and notes end of stream, a read error, or that the bound
// stopped the read.  Never blocks.
void fill_input(Conn* rec);

// What the buffered input holds, without reading: the number of bytes
// buffered; 0 at end of stream and -1 after a read error, once the bytes
// before it are gone; INPUT_WAIT when none has arrived yet.
long buffered_input(const Conn* rec);

// Whether the record has something to hand out now: unread bytes, bytes
// still in the socket, or the end of its input.  The one readiness rule of
// the loop and the relay.
bool input_ready(const Conn* rec);

// Gives back input memory the record does not need while it waits.
void settle_input(Conn* rec);
