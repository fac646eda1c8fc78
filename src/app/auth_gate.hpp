// Proxy authentication at run time: the auth_ settings of the settings
// file put to work, and the gate every request head passes when a
// password file is set.  Writes the gate's settings, the request gate hook
// and, through auth_check, the password file in use.
//
// A request whose credentials were seen to be good goes on at once; one
// whose credentials need a check waits, its head unread, until the check's
// result comes through the readiness set (auth_gate_collect).  A record
// that closes meanwhile takes its check back (request_gate_cancel).
#pragma once

#include <string_view>

#include "app/auth_file.hpp"
#include "app/config_file.hpp"
#include "conn/conn_list.hpp"
#include "http/handle_request.hpp"

// Reads the password file the settings name, if any, into *users (empty
// first); its faults are appended to errors.  Returns their number.
size_t auth_settings_read(const FileSettings& file, AuthFile* users, ConfigErrors* errors);

// Makes the settings and the password file read with them (taken from
// *users) the ones in use.  Without auth_file every request passes.
void auth_settings_apply(FileSettings& file, AuthFile* users);

// Starts the checks' workers and watches their results.  Returns 0, or -1.
int auth_gate_start();

// Resumes the requests whose checks have finished.
void auth_gate_collect();

// Whether the gate asks for credentials (a password file is in use).
bool auth_gate_on();

// Whether rec's client must give credentials: a password file is in use
// and the client is outside auth_exempt.
bool auth_gate_asks(const Conn* rec);

// Judges a name and password that a client of rec's exchange gave outside
// HTTP, exactly as the same credentials in a request head: GATE_PASS (the
// user is noted), GATE_PARKED (the exchange is CHECKING; the record is
// queued again once it is CHECK_GRANTED or CHECK_REFUSED), GATE_BUSY, or
// GATE_ASK for credentials refused.
GateVerdict auth_gate_check_pair(Conn* rec, std::string_view user, std::string_view password);
