// Test certificates through the openssl command, so that the files are
// what a user would make with it.
#include "support/tls_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

#include "support/process.hpp"
#include "support/programs.hpp"

namespace {

// Runs one openssl subcommand; args[0] is its name, also used in the failure message, so args must
// not be empty. A failure is recorded against the test without stopping it, and the false returned
// lets callers skip the steps that depend on this one.
bool run_openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun run = run_program(argv, {}, 60);
    EXPECT_EQ(run.status, 0) << "openssl " << args[0] << ": " << run.err;
    return run.status == 0;
}

bool make_key(const std::string& path, const std::string& kind)
{
    std::vector<std::string> args = {"genpkey", "-out", path};
    if (kind == "RSA") {
        args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    } else if (kind == "Ed25519") {
        args.insert(args.end(), {"-algorithm", "ED25519"});
    } else {
        // Any other kind is taken as a curve name: "P-384" becomes ec_paramgen_curve:P-384. A name
        // openssl does not know fails the run.
        args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + kind});
    }
    return run_openssl(args);
}

} // namespace

// For the name "lab" this gives lab-ca.key and a self-signed lab-ca.pem with the subject "lab test
// CA", valid for 2 days. The key is made first because the certificate is signed with it.
bool make_test_ca(const std::string& dir, const std::string& name)
{
    std::string base = dir + "/" + name + "-ca";
    // The key usage a strict check (Python's, X509_STRICT) asks of a CA.
    return make_key(base + ".key", "P-256") &&
           run_openssl({"req", "-x509", "-new", "-key", base + ".key", "-subj",
                        "/CN=" + name + " test CA", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign", "-days", "2", "-out",
                        base + ".pem"});
}

// The CA's two files must already be in dir under the names make_test_ca gives them. Beside the
// key and the certificate, LEAF.ext and LEAF.csr are left there.
bool make_test_leaf(const std::string& dir, const std::string& ca, const std::string& leaf,
                    const std::string& kind, int days)
{
    std::string base = dir + "/" + leaf;
    std::string ca_base = dir + "/" + ca + "-ca";
    write_file(base + ".ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                              "basicConstraints=critical,CA:FALSE\n"
                              "keyUsage=critical,digitalSignature\n"
                              "extendedKeyUsage=serverAuth\n"
                              "subjectKeyIdentifier=hash\n"
                              "authorityKeyIdentifier=keyid\n");
    // Each step needs the file of the one before: key, request, signed certificate. The && stops
    // at the first failure, and -CAcreateserial makes the CA's serial file if there is none yet.
    return make_key(base + ".key", kind) &&
           run_openssl({"req", "-new", "-key", base + ".key", "-subj", "/CN=" + leaf, "-out",
                        base + ".csr"}) &&
           run_openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_base + ".pem", "-CAkey",
                        ca_base + ".key", "-CAcreateserial", "-days", std::to_string(days),
                        "-extfile", base + ".ext", "-out", base + ".pem"}) &&
           access((base + ".pem").c_str(), R_OK) == 0;
}

// Members are initialised in the order they are declared, so dir is set before made uses it. The
// leaf is tried only once the CA exists; a test should check made before it relies on the files.
TestTlsPort::TestTlsPort()
    : dir(make_temp_dir()), made(make_test_ca(dir, "lab") && make_test_leaf(dir, "lab", "proxy")),
      port(free_port())
{}

std::string TestTlsPort::ca() const
{
    return dir + "/lab-ca.pem";
}

std::string TestTlsPort::lines() const
{
    // Each setting ends with a newline, so a test can join this with further settings lines. The
    // certificate and key are those of the leaf "proxy" made in the constructor.
    return "tls_port " + std::to_string(port) + "\ntls_cert " + dir + "/proxy.pem\ntls_key " + dir +
           "/proxy.key\n";
}

std::string TestTlsPort::url() const
{
    return "https://127.0.0.1:" + std::to_string(port);
}
