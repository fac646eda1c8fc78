// A client's requests: each head read whole, judged, and answered by the
// proxy itself or sent on to its origin; or, for a CONNECT line, a tunnel
// to the host and port it names.
#pragma once

#include <sys/socket.h>

#include "conn/conn_list.hpp"
#include "http/connect_line.hpp"
#include "http/message_head.hpp"
#include "http/roles.hpp"
#include "net/routes.hpp"

// The gate a complete request head passes before anything of it is
// judged (the credentials check): it goes on, gets the page the gate
// formatted (kept connections stay open for the retry), the 503 page, or
// waits, its head left unread, until the gate queues the record again.
enum GateVerdict {
    GATE_PASS,
    GATE_ASK, // page and page_len: the whole answer
    GATE_BUSY,
    GATE_PARKED,
};

struct GateAnswer {
    GateVerdict verdict;
    const char* page;
    int page_len;
};

using RequestGate = GateAnswer (*)(Conn* client, const MessageHead& head);

// Null: every request passes.
extern RequestGate request_gate;

// Takes back the check a client's head waits for (the gate parked it);
// called as the client closes.  Set with request_gate.
extern void (*request_gate_cancel)(Conn* client);

// Whether a turn of an HTTP record (a client, or the origin of its
// request) would find something to do now: new bytes in a head, body
// bytes, the end of a stream.  A client reads its next request only once
// the answer before it has left.
bool http_ready(const Conn* rec);

// Whether rec is a kept client connection that has had its answers and
// waits for its next request, with nothing of it read yet.
bool awaits_request(const Conn* rec);

// One turn of a ready HTTP record.  A client reading its head: the head
// once it is whole, checked and answered (a page, closing the connection
// when it must) or sent on its way to the origin (origin_pending); the
// request or answer bodies of a pair, framed; a tunnel's bytes.
void http_turn(Conn* rec, const RequestPolicy& policy);

// Moves a CLIENT record that waits for its origin on, once the origin
// attempt has news: the next connect; or the 502 or 504 page naming the
// cause (nothing reached), the 403 page (every address refused) or the 503
// page (no descriptors); or a SERVER record linked as its peer that has
// been sent the request head and whatever of the body the client has sent
// (for a tunnel the client gets "200 Connection established" instead).
// Says what the loop must watch: the new connect on pending_fd, or the
// origin socket, now the peer's.
WatchChange advance_request(Conn* rec);

// For the idle rule, just before it closes rec: a client that has been
// sent nothing of an answer to its request gets the 504 page.
void answer_idle(Conn* rec);
