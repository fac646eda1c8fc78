// Output that never blocks: what a socket does not take now waits in the
// record's pending-output buffer until the socket is writable.
#pragma once

#include <cstddef>

#include "conn/conn_list.hpp"

// Sends n bytes to rec's socket after any output already pending.  A socket
// that fails (its peer has gone) drops the bytes; the failure shows later
// as end of stream or an error on its own reads.
void send_out(Conn* rec, const char* bytes, size_t n);

// Writes pending output now that the socket is writable.
void flush_out(Conn* rec);

inline bool has_output(const Conn* rec) { return !buf_empty(rec->out); }
