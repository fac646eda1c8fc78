// Certificates and keys made with openssl at test time: a test CA and the
// server certificates it signs, for 127.0.0.1 and localhost.
#pragma once

#include <string>

// Makes a CA, dir/NAME-ca.pem with its key dir/NAME-ca.key.  Returns
// whether openssl made both.
bool make_test_ca(const std::string& dir, const std::string& name);

// Makes the key dir/LEAF.key of the kind given ("P-256", "P-384",
// "P-521", "RSA", "Ed25519") and the certificate dir/LEAF.pem for it,
// with the subject CN=LEAF, signed by the CA name and valid for days
// (-1: expired a day ago).  Returns whether openssl made
// both.
bool make_test_leaf(const std::string& dir, const std::string& ca, const std::string& leaf,
                    const std::string& kind = "P-256", int days = 2);

// A TLS port for a test: a test CA ("lab"), the proxy's certificate for
// 127.0.0.1 that it signs, a free port, and the settings lines of them.
struct TestTlsPort {
    std::string dir;
    bool made;
    int port;
    TestTlsPort();
    std::string ca() const; // the CA file a client trusts
    std::string lines() const;
    std::string url() const; // https://127.0.0.1:port
};
