// The TLS port's server context: the certificate chain and key it
// presents, the protocol versions and cipher suites it allows, its ticket
// keys and its choice of application protocol.  The library does the
// handshakes, records and tickets; this file only sets it up.
#pragma once

#include <cstddef>
#include <ctime>
#include <openssl/types.h>

// What the log and the metrics page say of a loaded certificate.
struct TlsCertificate {
    char subject[256]; // the leaf's subject, RFC 2253 form, control bytes escaped
    time_t not_after;  // the leaf's expiry, seconds since the Unix epoch
};

// The most bytes a certificate or key file may hold.
inline constexpr long TLS_FILE_MAX = 1024 * 1024;

// Sends the library's allocations through the allocation helpers, so that
// exhaustion ends the process as everywhere else.  Called in main before
// anything else of the library.
void tls_library_init();

// Makes a server context that presents the chain in cert_file (PEM, leaf
// first) with the private key in key_file (PEM: RSA, ECDSA P-256 or P-384,
// Ed25519), and fills *leaf.  Returns it, or null with the file at fault
// in *at_fault and what is wrong with it in message.  An expired
// certificate loads.
SSL_CTX* tls_context_new(const char* cert_file, const char* key_file, TlsCertificate* leaf,
                         const char** at_fault, char* message, size_t size);

// Releases a context tls_context_new made and no one installed.
void tls_context_free(SSL_CTX* ctx);

// Makes ctx (taken over) the context of every handshake from now on.  The
// one it replaces is released; connections that began on it keep it until
// they close.
void tls_context_install(SSL_CTX* ctx, const TlsCertificate& leaf);

// The context of new handshakes, or null while none is installed.
SSL_CTX* tls_context();

// The installed context's certificate, or null.
const TlsCertificate* tls_certificate();

// Gives the installed context new ticket keys, so that tickets issued
// before no longer resume a session.
void tls_rotate_ticket_keys();

// Whole days from now until leaf expires, rounded down; once it has
// expired, minus the whole days since (at least 1).
long tls_days_left(const TlsCertificate& leaf, time_t now);
