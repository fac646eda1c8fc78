// The time bounds records live under.  The defaults are the built-in
// limits; the settings may change them at start-up and on reload, and each
// bound is read where it is armed, so a change applies to what is armed
// from then on.
#pragma once

struct Timeouts {
    long idle_ms = 60000;            // a pair, or a client, that moves nothing this long is closed
    long tunnel_idle_ms = 60000;     // the same for a tunnel; 0: a quiet tunnel is never closed
    long keepalive_ms = 60000;       // a kept client connection waiting for its next request
    long connect_ms = 10000;         // one connect to one address
    long lookup_ms = 5000;           // one name lookup
    long attempt_ms = 30000;         // every lookup and connect made for one request, together
    long socks_handshake_ms = 10000; // each step of a SOCKS client's handshake
    long tls_handshake_ms = 10000;   // a TLS client that has not finished its handshake
};

inline Timeouts timeouts;
