// The TLS server context.  Owns the installed SSL_CTX and its
// certificate's description; writes nothing else.
//
// The files are read here, not by the library's file loaders, so that a
// fault names its file and its cause (a missing file, a key that is not
// PEM, a key of another certificate) instead of a library error code.
// The key's bytes are wiped once parsed.
//
// The context allows TLS 1.2 and 1.3 with the library's default suites,
// less those with RSA key exchange, pre-shared keys or SHA-1 MACs, at the
// library's default security level.  Sessions resume by ticket only: no
// session cache grows with the clients.  ALPN selects http/1.1; a client
// that offers only other protocols fails its handshake with the
// no_application_protocol alert.  SNI is accepted and ignored, and no
// client certificate is asked for.
#include "net/tls_context.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/xmalloc.hpp"

namespace {

constexpr char CIPHERS[] = "DEFAULT:!kRSA:!PSK:!SHA1";
// The ALPN list the port serves, in wire form.
constexpr unsigned char SERVED_PROTOCOLS[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Two ticket keys' worth: name, HMAC secret and AES key.
constexpr size_t TICKET_KEYS_SIZE = 80;

SSL_CTX* installed = nullptr;
TlsCertificate installed_leaf = {};

void* library_malloc(size_t size, const char*, int)
{
    return xmalloc(size);
}

void* library_realloc(void* block, size_t size, const char*, int)
{
    return xrealloc(block, size);
}

void library_free(void* block, const char*, int)
{
    free(block);
}

// Puts what and the library's reason, when it has one, into message.
void fault(char* message, size_t size, const char* what)
{
    unsigned long err = ERR_peek_last_error();
    const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
    if (reason != nullptr)
        snprintf(message, size, "%s (%s)", what, reason);
    else
        snprintf(message, size, "%s", what);
    ERR_clear_error();
}

// The file's contents in a new block of *len bytes and a NUL, or null with
// the fault in message.  Never waits: only a regular file is read.
char* read_whole(const char* name, size_t* len, char* message, size_t size)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st = {};
    const char* wrong = nullptr;
    if (fd < 0 || fstat(fd, &st) != 0)
        wrong = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        wrong = "not a regular file";
    else if (st.st_size > TLS_FILE_MAX)
        wrong = "larger than 1 MiB";
    char* text = nullptr;
    size_t got = 0;
    if (wrong == nullptr) {
        auto want = static_cast<size_t>(st.st_size);
        text = static_cast<char*>(xmalloc(want + 1));
        while (got < want) {
            ssize_t n = read(fd, text + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                wrong = strerror(errno);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    if (fd >= 0)
        close(fd);
    if (wrong != nullptr) {
        if (text != nullptr) {
            OPENSSL_cleanse(text, got);
            free(text);
        }
        snprintf(message, size, "unable to read: %s", wrong);
        return nullptr;
    }
    text[got] = '\0';
    *len = got;
    return text;
}

// Whether the last error is the end of the PEM blocks rather than a fault.
bool pem_ended()
{
    unsigned long err = ERR_peek_last_error();
    return ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
}

void describe(X509* leaf, TlsCertificate* out)
{
    *out = {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr) {
        X509_NAME_print_ex(bio, X509_get_subject_name(leaf), 0, XN_FLAG_RFC2253);
        int n = BIO_read(bio, out->subject, sizeof out->subject - 1);
        out->subject[n > 0 ? n : 0] = '\0';
        BIO_free(bio);
    }
    struct tm when = {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &when) == 1)
        out->not_after = timegm(&when);
}

// Reads the chain into ctx.  Returns the leaf (owned by ctx), or null with
// the fault in message.
X509* load_chain(SSL_CTX* ctx, const char* name, char* message, size_t size)
{
    size_t len = 0;
    char* text = read_whole(name, &len, message, size);
    if (text == nullptr)
        return nullptr;
    BIO* bio = BIO_new_mem_buf(text, static_cast<int>(len));
    X509* leaf = bio != nullptr ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr) : nullptr;
    bool ok = false;
    if (leaf == nullptr) {
        fault(message, size, pem_ended() ? "no PEM certificate in it" : "not a PEM certificate");
    } else if (SSL_CTX_use_certificate(ctx, leaf) != 1) {
        fault(message, size, "certificate refused");
    } else {
        ok = true;
        ERR_clear_error();
        for (int n = 2;; n++) {
            X509* link = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (link == nullptr) {
                if (!pem_ended()) {
                    char what[64];
                    snprintf(what, sizeof what, "certificate %d of the chain does not parse", n);
                    fault(message, size, what);
                    ok = false;
                }
                ERR_clear_error();
                break;
            }
            // add0 takes link only when it succeeds.
            if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {
                X509_free(link);
                char what[64];
                snprintf(what, sizeof what, "certificate %d of the chain refused", n);
                fault(message, size, what);
                ok = false;
                break;
            }
        }
    }
    BIO_free(bio);
    free(text);
    X509_free(leaf);
    // The context holds its own reference to the leaf.
    return ok ? SSL_CTX_get0_certificate(ctx) : nullptr;
}

// Whether the key is of a kind the port offers; else what it is, in what.
bool served_key_kind(EVP_PKEY* key, char* what, size_t size)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519: return true;
    case EVP_PKEY_EC: {
        std::array<char, 64> group = {};
        size_t len = 0;
        if (EVP_PKEY_get_group_name(key, group.data(), group.size(), &len) == 1 &&
            (strcmp(group.data(), "prime256v1") == 0 || strcmp(group.data(), "secp384r1") == 0))
            return true;
        snprintf(what, size, "an ECDSA key on the curve %s", len > 0 ? group.data() : "?");
        return false;
    }
    default: break;
    }
    const char* type = EVP_PKEY_get0_type_name(key);
    snprintf(what, size, "a %s key", type != nullptr ? type : "?");
    return false;
}

// Reads the key into ctx and checks it against leaf; 0, or -1 with the
// fault in message.
int load_key(SSL_CTX* ctx, X509* leaf, const char* name, const char* cert_name, char* message,
             size_t size)
{
    size_t len = 0;
    char* text = read_whole(name, &len, message, size);
    if (text == nullptr)
        return -1;
    bool encrypted = strstr(text, "ENCRYPTED") != nullptr;
    bool has_key_block = strstr(text, "PRIVATE KEY-----") != nullptr;
    BIO* bio = BIO_new_mem_buf(text, static_cast<int>(len));
    // No passphrase is ever asked for: the proxy starts unattended.
    auto no_passphrase = [](char*, int, int, void*) { return -1; };
    EVP_PKEY* key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(text, len);
    free(text);
    int result = -1;
    std::array<char, 96> what = {};
    if (key == nullptr) {
        if (encrypted)
            fault(message, size,
                  "an encrypted key; store it without a passphrase (openssl pkey -in KEY -out "
                  "NEW)");
        else
            fault(message, size,
                  has_key_block ? "not a PEM private key" : "no PEM private key in it");
    } else if (!served_key_kind(key, what.data(), what.size())) {
        char text_what[160];
        snprintf(text_what, sizeof text_what, "%s; RSA, ECDSA P-256 or P-384, or Ed25519 only",
                 what.data());
        ERR_clear_error();
        fault(message, size, text_what);
    } else if (X509_check_private_key(leaf, key) != 1) {
        ERR_clear_error();
        char text_what[1100];
        snprintf(text_what, sizeof text_what, "does not match the certificate in %.1024s",
                 cert_name);
        fault(message, size, text_what);
    } else if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        fault(message, size, "key refused");
    } else {
        result = 0;
    }
    EVP_PKEY_free(key);
    return result;
}

int select_protocol(SSL*, const unsigned char** out, unsigned char* out_len,
                    const unsigned char* offered, unsigned int offered_len, void*)
{
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_len, SERVED_PROTOCOLS, sizeof SERVED_PROTOCOLS, offered,
                              offered_len) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

int new_ticket_keys(SSL_CTX* ctx)
{
    std::array<unsigned char, TICKET_KEYS_SIZE> keys;
    if (RAND_bytes(keys.data(), static_cast<int>(keys.size())) != 1)
        return -1;
    long set = SSL_CTX_set_tlsext_ticket_keys(ctx, keys.data(), static_cast<long>(keys.size()));
    OPENSSL_cleanse(keys.data(), keys.size());
    return set == 1 ? 0 : -1;
}

SSL_CTX* configured_context()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        return nullptr;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, CIPHERS) != 1 || new_ticket_keys(ctx) != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // A write the socket took in part is finished later from another
    // place in the output buffer.  A session's record buffers go back
    // while they are empty, so that a kept client waiting for its next
    // request holds a few KiB, not the 80 KiB of its buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_alpn_select_cb(ctx, select_protocol, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

} // namespace

void tls_library_init()
{
    CRYPTO_set_mem_functions(library_malloc, library_realloc, library_free);
}

SSL_CTX* tls_context_new(const char* cert_file, const char* key_file, TlsCertificate* leaf,
                         const char** at_fault, char* message, size_t size)
{
    ERR_clear_error();
    *at_fault = cert_file;
    SSL_CTX* ctx = configured_context();
    if (ctx == nullptr) {
        fault(message, size, "no TLS context could be made");
        return nullptr;
    }
    X509* cert = load_chain(ctx, cert_file, message, size);
    if (cert != nullptr)
        *at_fault = key_file;
    if (cert == nullptr || load_key(ctx, cert, key_file, cert_file, message, size) != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    describe(cert, leaf);
    return ctx;
}

void tls_context_free(SSL_CTX* ctx)
{
    SSL_CTX_free(ctx);
}

void tls_context_install(SSL_CTX* ctx, const TlsCertificate& leaf)
{
    // Each SSL made from the old context holds a reference of its own.
    SSL_CTX_free(installed);
    installed = ctx;
    installed_leaf = leaf;
}

SSL_CTX* tls_context()
{
    return installed;
}

const TlsCertificate* tls_certificate()
{
    return installed != nullptr ? &installed_leaf : nullptr;
}

void tls_rotate_ticket_keys()
{
    if (installed != nullptr)
        new_ticket_keys(installed);
}

long tls_days_left(const TlsCertificate& leaf, time_t now)
{
    long long seconds = static_cast<long long>(leaf.not_after) - static_cast<long long>(now);
    if (seconds >= 0)
        return static_cast<long>(seconds / 86400);
    // Whole days since, as a person counts them: a leaf that ran out a day
    // and a minute ago expired one day ago, not two.
    return -static_cast<long>(std::max(1LL, -seconds / 86400));
}
