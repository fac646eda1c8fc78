// The TLS port's settings at run time: its port, the certificate and key
// it presents, and how long a handshake may take.  Writes tls_port, the
// installed TLS context (net/tls_context), timeouts.tls_handshake_ms and
// TlsStats's certificate expiry.
//
// The pair is read at start-up, before the user switch, and again on each
// reload as that user; a pair that does not load then is logged and the
// one in use stays.  Every reload gives the sessions new ticket keys.
#pragma once

#include <openssl/types.h>

#include "app/config_file.hpp"
#include "net/tls_context.hpp"

// The TLS listener's port, or 0 when there is none; set at start-up only.
extern int tls_port;

// A certificate chain and key read and not yet in use.
struct TlsPair {
    SSL_CTX* ctx;
    TlsCertificate leaf;
};

// Reads the pair the settings name, if any, into *pair (empty first); its
// fault, or a TLS port that another listener of Config has too, is
// appended to errors.  Returns the number of faults.
size_t tls_settings_read(const FileSettings& file, TlsPair* pair, ConfigErrors* errors);

// Start-up: makes the TLS port, the handshake bound and the pair (taken
// from *pair) the ones in use.
void tls_settings_apply(const FileSettings& file, TlsPair* pair);

// Reload: the handshake bound from file, and the pair read again.  A
// pair that does not load is logged and the one in use stays.  Writes the
// log line of the certificate served from now on.
void tls_settings_reload(const FileSettings& file);

// Logs the certificate in use: its subject and the days it has left, or
// that it has expired.
void log_tls_certificate();

// Frees a pair that was read and not applied.
void tls_pair_free(TlsPair* pair);
