// The transport of a TLS port's client: its bytes pass through a TLS
// session of the library, driven by the same readiness as every socket;
// and the role of such a client while its handshake is under way.
#pragma once

#include <openssl/types.h>

#include "conn/conn_list.hpp"

// The TLS port's number, for the answer to plain HTTP sent to it; set at
// start-up.
extern int tls_answer_port;

// Starts a server session of ctx on rec's socket: rec takes the TLS
// transport and the handshake's role, bounded by handshake_ms, and once
// the handshake is done established(rec) gives it the role of a client
// of the plain port.  Returns 0, or -1 (rec unchanged: the caller closes
// it).
int tls_attach(Conn* rec, SSL_CTX* ctx, long handshake_ms, void (*established)(Conn* rec));

// A pass of the loop begins: the handshakes have their share of it again.
void tls_pass_begins();

// The library's session of rec, or null when rec has none: for the tests
// and the fuzz target, which feed it bytes of their own.
SSL* tls_session(const Conn* rec);

// What the log says at start of how the records reach the sockets.
const char* tls_record_path();

// The answer to a plain HTTP request on the TLS port, formatted into buf;
// returns its length, or -1 when it does not fit.
int format_plain_on_tls_answer(char* buf, size_t size, int port);
