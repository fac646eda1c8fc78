// A client's request line: checked, rewritten, and answered or forwarded.
#pragma once

#include "conn/conn_list.hpp"

// What the settings say about requests.
struct RequestPolicy {
    const char* stathost; // empty: the statistics page is never served
};

// Gets a newly admitted CLIENT record ready for its request line.
void prepare_client(Conn* rec);

// Handles the request line of a ready CLIENT record.  On return the record
// is closed (a page was sent, or nothing could be read), still waiting for
// the rest of its line, or waiting for its origin connect (pending_fd).
void handle_request(Conn* rec, const RequestPolicy& policy);

// Finishes the origin connect of a CLIENT record once pending_fd has
// reported events: the 404 page and a close, or a SERVER record linked as
// its peer that has been sent the rewritten line and whatever of the head
// the client has sent, the client record now an IGNORE.  Returns the new
// SERVER record, or null.
Conn* complete_request(Conn* rec, uint32_t events);
