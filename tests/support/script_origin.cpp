/*
 * Runs Python origin scripts as background programs for as long as their object lives. The
 * constructor picks a port, starts the script and probes the port until a connection succeeds; the
 * destructor stops the process group. TlsSite first makes the certificate and the file to serve,
 * and starts its origin only when the certificate and the site folder were made.
 */
#include "support/script_origin.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/process.hpp"
#include "support/sockets.hpp"

bool make_test_certificate(const std::string& dir)
{
    // -nodes leaves the key without a passphrase, so a server can load it unattended; the
    // subjectAltName covers clients that connect by name or by address.
    ProgramRun run = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                  "-days", "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                                  dir + "/key.pem", "-out", dir + "/cert.pem"},
                                 {}, 30);
    EXPECT_EQ(run.status, 0) << "openssl req: " << run.err;
    return run.status == 0 && access((dir + "/cert.pem").c_str(), R_OK) == 0 &&
           access((dir + "/key.pem").c_str(), R_OK) == 0;
}

ScriptOrigin::ScriptOrigin(const std::string& script, const std::vector<std::string>& args)
{
    port_ = free_port();
    std::vector<std::string> argv = {"python3", QUILLMERE_SOURCE_DIR "/tests/support/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(std::to_string(port_));
    program_ = start_program(argv, make_temp_dir() + "/" + script + ".out");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (program_.pid > 0 && std::chrono::steady_clock::now() < deadline) {
        int fd = connect_loopback(port_);
        if (fd >= 0) {
            close(fd);
            ready_ = true;
            return;
        }
        // A script that ended early is reaped here, so its pid is dropped to keep stop_program
        // from signalling a number that may be reused.
        if (waitpid(program_.pid, nullptr, WNOHANG) == program_.pid) {
            program_.pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << script << " did not start listening on port " << port_ << ":\n" << output();
}

ScriptOrigin::~ScriptOrigin()
{
    stop_program(program_, 15, 5);
}

std::string ScriptOrigin::output() const
{
    return read_file(program_.output_path);
}

TlsSite::TlsSite(const std::string& name, const std::string& body) : dir(make_temp_dir())
{
    std::string site = dir + "/site";
    // When either step fails, origin stays null: ready() is then false and port() must not be
    // called.
    if (!make_test_certificate(dir) || mkdir(site.c_str(), 0755) != 0)
        return;
    write_file(site + "/" + name, body);
    origin = std::make_unique<ScriptOrigin>(
        "tls_origin.py", std::vector<std::string>{dir + "/cert.pem", dir + "/key.pem", site});
}
