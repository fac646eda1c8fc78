// Origins written as Python scripts in tests/support (an HTTPS origin, a
// WebSocket echo), started on a loopback port and ended by their pid, and
// the test certificate the HTTPS origin presents.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/programs.hpp"

// Makes a self-signed certificate for localhost and 127.0.0.1 with
// openssl, as dir/cert.pem with its key in dir/key.pem.  Returns whether
// both were written; a failed test says why when not.
bool make_test_certificate(const std::string& dir);

class ScriptOrigin {
public:
    // Runs python3 tests/support/script with args and then a free port on
    // 127.0.0.1, and waits up to 10 s until that port accepts connections.
    // Its standard output and error go to a file in a new folder.
    ScriptOrigin(const std::string& script, const std::vector<std::string>& args);
    ~ScriptOrigin();
    ScriptOrigin(const ScriptOrigin&) = delete;
    ScriptOrigin& operator=(const ScriptOrigin&) = delete;

    bool ready() const
    {
        return ready_;
    }
    int port() const
    {
        return port_;
    }
    // What the script has written so far.
    std::string output() const;

private:
    Background program_;
    int port_ = 0;
    bool ready_ = false;
};

// An HTTPS origin (tls_origin.py) serving one file, name with body, with
// the test certificate made in a new folder dir.
struct TlsSite {
    std::string dir;
    std::unique_ptr<ScriptOrigin> origin;
    TlsSite(const std::string& name, const std::string& body);
    bool ready() const
    {
        return origin != nullptr && origin->ready();
    }
    int port() const
    {
        return origin->port();
    }
};
