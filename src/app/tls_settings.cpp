// The TLS settings put to work.  The port is taken at start-up only, as
// the plain one is; the pair and the handshake bound on every reload.
#include "app/tls_settings.hpp"

#include <cstdio>
#include <ctime>

#include "app/config.hpp"
#include "conn/timeouts.hpp"
#include "log/log.hpp"
#include "log/tls_stats.hpp"

int tls_port = 0;

namespace {

constexpr long BUILT_IN_HANDSHAKE_MS = Timeouts{}.tls_handshake_ms;

bool wants_tls(const FileSettings& file)
{
    return (file.given & SET_TLS_PORT) != 0;
}

void take_handshake_bound(const FileSettings& file)
{
    timeouts.tls_handshake_ms =
        (file.given & SET_TLS_HANDSHAKE) != 0 ? file.tls_handshake_ms : BUILT_IN_HANDSHAKE_MS;
}

void install(TlsPair* pair)
{
    tls_context_install(pair->ctx, pair->leaf);
    TlsStats.certificate_expiry = pair->leaf.not_after;
    *pair = {};
}

struct PairFault {
    const char* file;
    char what[1200];
};

SSL_CTX* read_pair(const FileSettings& file, TlsCertificate* leaf, PairFault* fault)
{
    return tls_context_new(file.tls_cert, file.tls_key, leaf, &fault->file, fault->what,
                           sizeof fault->what);
}

} // namespace

size_t tls_settings_read(const FileSettings& file, TlsPair* pair, ConfigErrors* errors)
{
    *pair = {};
    if (!wants_tls(file))
        return 0;
    // With SO_REUSEPORT two listeners could bind one port and share its
    // clients between two protocols.
    if (file.tls_port == Config.port || file.tls_port == Config.socks_port) {
        char message[96];
        snprintf(message, sizeof message, "tls_port %d is also the %s port", file.tls_port,
                 file.tls_port == Config.port ? "HTTP" : "SOCKS");
        config_error(errors, config_file_name, 0, message);
        return 1;
    }
    PairFault fault;
    pair->ctx = read_pair(file, &pair->leaf, &fault);
    if (pair->ctx != nullptr)
        return 0;
    config_error(errors, fault.file, 0, fault.what);
    return 1;
}

void tls_settings_apply(const FileSettings& file, TlsPair* pair)
{
    take_handshake_bound(file);
    if (!wants_tls(file))
        return;
    tls_port = file.tls_port;
    TlsStats.on = true;
    install(pair);
}

void tls_settings_reload(const FileSettings& file)
{
    take_handshake_bound(file);
    if (tls_port == 0 || !wants_tls(file))
        return;
    TlsPair pair = {};
    PairFault fault;
    pair.ctx = read_pair(file, &pair.leaf, &fault);
    if (pair.ctx == nullptr) {
        log_message(log_file, "%s: %s", fault.file, fault.what);
        if (switched_user != nullptr)
            log_message(log_file,
                        "the TLS port keeps the certificate and key it had (a reload reads them "
                        "as %s)",
                        switched_user);
        else
            log_message(log_file, "the TLS port keeps the certificate and key it had");
        // The sessions are cut loose all the same.
        tls_rotate_ticket_keys();
        return;
    }
    install(&pair);
    log_tls_certificate();
}

void log_tls_certificate()
{
    const TlsCertificate* leaf = tls_certificate();
    if (leaf == nullptr)
        return;
    long days = tls_days_left(*leaf, time(nullptr));
    if (days < 0)
        log_message(log_file, "TLS certificate \"%s\" expired %ld %s ago: clients will refuse it",
                    leaf->subject, -days, days == -1 ? "day" : "days");
    else
        log_message(log_file, "TLS certificate \"%s\": %ld %s left", leaf->subject, days,
                    days == 1 ? "day" : "days");
}

void tls_pair_free(TlsPair* pair)
{
    tls_context_free(pair->ctx);
    *pair = {};
}
