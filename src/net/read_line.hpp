// Bounded chunk reads from a record's socket through its input buffer.
#pragma once

#include <cstddef>

#include "conn/conn_list.hpp"

// The limits: a request line is one chunk of at most 8190 bytes, relayed
// data moves in chunks of at most 1459.
inline constexpr int REQUEST_LINE_MAX = 8191;
inline constexpr int RELAY_CHUNK_MAX = 1460;

// No complete chunk is buffered and the socket has nothing more right now.
inline constexpr long CHUNK_WAIT = -2;

// The most bytes a record's input buffer holds.
inline constexpr size_t INPUT_BOUND = 256 * 1024;

// Sets how the record's input is cut from now on.
void set_cut(Conn* rec, CutMode cut, int chunk_max);

// Reads what the socket has now into the input buffer, up to INPUT_BOUND
// bytes in all, and notes end of stream, a read error, or that the bound
// stopped the read.  Never blocks.
void fill_input(Conn* rec);

// The next chunk of the buffered input for the limit max, without reading:
// its length; 0 at end of stream; -1 after a read error, once the bytes
// before it are gone; CHUNK_WAIT when none is complete yet.  With
// partial_ok the bytes buffered when the socket had no more are a chunk.
// Bytes that came before an end of stream or a read error are always one.
long peek_chunk(const Conn* rec, int max, bool partial_ok);

// The next chunk as the record's cut mode makes it (CUT_NONE: every
// buffered byte).  Returns as peek_chunk.
long next_chunk(const Conn* rec);

// Whether the record has something to hand out now: unread bytes, a chunk
// by its cut mode, or the end of its input.  The one readiness rule of the
// loop and the relay.
bool chunk_ready(const Conn* rec);

// Hands out the next chunk into buf (room for max bytes), NUL-terminated,
// reading the socket first when none is buffered.  Returns as peek_chunk.
long read_line(Conn* rec, char* buf, int max, bool partial_ok);

// Gives back input memory the record does not need while it waits.
void settle_input(Conn* rec);
