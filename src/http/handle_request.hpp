// A client's request: the request line checked, rewritten, and answered or
// forwarded; or, for a CONNECT line, a tunnel to the host and port it
// names.
#pragma once

#include <sys/socket.h>

#include "conn/conn_list.hpp"
#include "http/connect_line.hpp"

// What the settings say about requests.
struct RequestPolicy {
    const char* stathost;           // empty: the statistics page is never served
    const PortList* tunnel_ports;   // empty: CONNECT lines are bad requests
    bool (*may_connect)(const Conn* rec, const sockaddr* addr); // the destination rules
};

// Gets a newly admitted CLIENT record ready for its request line.
void prepare_client(Conn* rec);

// Handles what a ready CLIENT record has sent: its request line, and for a
// tunnel the rest of its head.  On return the record is closed (a page was
// sent, or nothing could be read), still waiting for more of its head, or
// waiting for its origin (origin_pending).
void handle_request(Conn* rec, const RequestPolicy& policy);

enum RequestProgress {
    REQUEST_WAITING,    // nothing new yet
    REQUEST_CONNECTING, // a connect to the next address is under way on pending_fd
    REQUEST_PAIRED,     // rec->peer is the new SERVER record; rec is an IGNORE
    REQUEST_ENDED,      // a page was sent and the record closed
};

// Moves a CLIENT record that waits for its origin on, once the origin
// attempt has news: the next connect; or the 502 or 504 page naming the
// cause (nothing reached),
// the 403 page (every address refused) or the 503 page (no descriptors),
// and a close (the 504 page too when the attempt's bound ran out); or a SERVER record linked as its peer that has been sent
// the rewritten line and whatever of the head the client has sent (for a
// tunnel the client gets "200 Connection established" instead).
RequestProgress advance_request(Conn* rec);


// For the idle rule, just before it closes rec: a client that has been
// sent nothing of an answer to its request gets the 504 page.
void answer_idle(Conn* rec);
