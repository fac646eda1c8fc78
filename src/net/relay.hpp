// The relay between the two ends of a proxied pair.
#pragma once

#include <cstddef>

#include "conn/conn_list.hpp"

// The most bytes one call of relay_chunk moves, so that every other ready
// record is still served in the same pass.
inline constexpr size_t RELAY_BUDGET = 256 * 1024;

// The line sent to the origin just before the empty line that ends the
// client's request head, so the origin closes after one response.
inline constexpr char CONNECTION_CLOSE[] = "Connection: close\r\n";

// Moves the complete chunks waiting on rec (a SERVER or IGNORE record) to
// its peer in one write, up to RELAY_BUDGET; each refreshes both records'
// last_activity and adds twice its size to bytes.  At end of stream or a
// read error both records are closed.
void relay_chunk(Conn* rec);

// Whether rec's input may be cut where its socket had no more to give.
// The client's request head waits for complete chunks, so that its empty
// line is seen as one chunk.
bool relay_partial_ok(const Conn* rec);

// Advances a request head by one chunk from the client.  Returns true when
// the chunk is the empty line that ends the head.
bool head_ends_at(HeadState& head, const char* chunk, size_t n);
