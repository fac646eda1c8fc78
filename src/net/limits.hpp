// How long the proxy waits for an origin before the client gets the
// unreachable page.  Both bounds live here so that the waits a client can
// meet are read in one place.
#pragma once

// A name lookup that fails or has not completed 5 s after it began
// completes as failed.  A dead or unreachable name server is the most
// common way a proxy seems to hang; 5 s covers a lost datagram and its
// retry against a working server, and a browser's user has long given up
// waiting for a page by the time a longer wait would pay off.
inline constexpr int LOOKUP_LIMIT_MS = 5000;

// A connect that has not completed 10 s after it began counts as failed
// for that address, and the next address is tried.  An address that drops
// handshake packets would otherwise hold the client until the idle limit;
// 10 s leaves room for a slow link's retransmitted handshake while keeping
// a name with two dead addresses well inside half a minute.
inline constexpr int CONNECT_LIMIT_MS = 10000;
