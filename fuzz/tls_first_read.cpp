// The TLS port's first reads on any bytes: a record of the port, its
// session fed the input through a memory BIO in place of its socket, read
// as the loop serves it until it has nothing more.  Whatever the bytes,
// the record ends either waiting for more or failed (closed), never
// established, and its close releases the session and disarms its timer.
#include <cstdio>
#include <cstdlib>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/conn_list.hpp"
#include "conn/timers.hpp"
#include "fuzz_target.hpp"
#include "net/input.hpp"
#include "net/tls_context.hpp"
#include "net/tls_transport.hpp"

namespace {

// A self-signed P-256 pair in files of a temporary folder, made once.
SSL_CTX* make_context()
{
    char dir[] = "/tmp/tls_first_read.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return nullptr;
    std::string cert = std::string(dir) + "/cert.pem";
    std::string key = std::string(dir) + "/key.pem";
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
    f = fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
    TlsCertificate leaf;
    const char* at_fault = nullptr;
    char what[512];
    SSL_CTX* ctx = tls_context_new(cert.c_str(), key.c_str(), &leaf, &at_fault, what, sizeof what);
    unlink(cert.c_str());
    unlink(key.c_str());
    rmdir(dir);
    return ctx;
}

bool established = false;

void on_established(Conn*)
{
    established = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SSL_CTX* ctx = make_context();
    FUZZ_CHECK(ctx != nullptr);
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);
    size_t armed = timers_armed();
    Conn* rec = add_conn(CLIENT, ends[0]);
    established = false;
    FUZZ_CHECK(tls_attach(rec, ctx, 10000, on_established) == 0);
    // The input is all the client ever sends; an empty BIO then asks the
    // session to wait, as a socket with nothing more would.
    BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
    BIO_set_mem_eof_return(in, -1);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(tls_session(rec), in, out);

    // The handshake's role until it is done (it never is here: the input
    // cannot answer the proxy's own random), then reads as the input
    // layer makes them.
    for (int turn = 0; turn < 64 && !rec->dead && !rec->io.eof && !rec->io.error; turn++) {
        tls_pass_begins();
        rec->io.more = 1;
        if (!established) {
            rec->role->on_read(rec);
            if (!rec->dead && !established && !rec->io.more)
                break;
            continue;
        }
        fill_input(rec);
        long got = buffered_input(rec);
        if (got > 0)
            buf_consume(rec->io.in, static_cast<size_t>(got));
        else if (got == INPUT_WAIT && !rec->io.more)
            break;
    }
    FUZZ_CHECK(!established);
    close_conn(rec);
    FUZZ_CHECK(rec->transport_state == nullptr);
    FUZZ_CHECK(timers_armed() == armed);
    collect_garbage();
    close(ends[1]);
    return 0;
}
