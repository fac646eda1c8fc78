// The Via field: this proxy's entry ("1.1 NAME"), added to every request
// it sends to an origin or a parent and to every answer it relays, and the
// test of a request that has already come through a proxy of that name
// (a forwarding loop).  Owns the name; the settings set it.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/head_output.hpp"
#include "http/message_head.hpp"

// The longest name taken; a host name is at most 255 bytes.
inline constexpr size_t VIA_NAME_MAX = 255;

// Sets the name (a token of at most VIA_NAME_MAX bytes, else the call
// changes nothing and returns -1); an empty name turns Via off both ways.
int set_via_name(std::string_view name);

// The name in use; empty when Via is off.
std::string_view via_name();

// Writes "Via: 1.1 NAME" and CR LF into out, after whatever Via fields
// the head already holds; nothing when Via is off.
void put_via(HeadOutput& out);

// Whether one of head's Via fields holds an entry received by name: "1.1
// NAME" or "HTTP/1.1 NAME", compared without regard to case, with or
// without a comment after it.
bool via_names(const MessageHead& head, std::string_view name);

// Whether a request has come through this proxy before: Via is on and
// names it.
bool via_loop(const MessageHead& head);
