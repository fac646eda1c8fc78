// pip against a package index of the tests' own: simple_index.py writes
// lanternfish 1.0 and its dependency gillnet (two versions on offer) as a
// simple index, for python3 -m http.server to serve.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/programs.hpp"

// Writes the index into the folder dir.
ProgramRun make_pip_index(const std::string& dir);

// pip installs lanternfish from the index served on 127.0.0.1:index_port
// into target, through proxy_url (credentials may be in it), isolated from
// the user's own settings and caches, within two minutes; env is added to
// its environment.
ProgramRun pip_install(int index_port, const std::string& proxy_url, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& env = {});
