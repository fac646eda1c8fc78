// A client's request line: checked, rewritten, and answered or forwarded.
#pragma once

#include "conn/conn_list.hpp"

// Handles the request line of a ready CLIENT record.  On return the record
// is closed (a page was sent, or nothing could be read), still waiting for
// the rest of its line, or waiting for its origin connect (pending_fd).
void handle_request(Conn* rec);

// Finishes the origin connect of a CLIENT record once pending_fd is
// writable or failed: the 404 page and a close, or a SERVER record linked
// as its peer that has been sent the rewritten line, the client record now
// an IGNORE.
void complete_request(Conn* rec);
