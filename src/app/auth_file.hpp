// The password file: "user:hash" a line, "#" comments and blank lines, as
// htpasswd writes it.  Only hashes that are safe today are taken: bcrypt
// ($2y$, $2b$), yescrypt ($y$), SHA-512 and SHA-256 crypt ($6$, $5$).
// Every fault is reported as "FILE:LINE: what is wrong", the form of the
// configuration file, and a file with any fault is refused as a whole, so
// a reload with a broken file keeps the one before.  Parsing is pure: text
// in, entries and messages out.
#pragma once

#include <cstddef>
#include <string_view>

// The longest user name and stored hash taken; a longer one is a fault.
inline constexpr size_t AUTH_USER_MAX = 255;
inline constexpr size_t AUTH_HASH_MAX = 255;

// Larger files are refused before they are read.
inline constexpr size_t AUTH_FILE_MAX = 16u << 20;

struct AuthUser {
    char* name; // never empty, no control characters
    char* hash; // one of the accepted kinds, checked in form
    int line;
};

// Sorted by name once parsed, for auth_file_find.
struct AuthFile {
    AuthUser* users;
    size_t count;
    size_t cap;
};

struct AuthFileError {
    int line;   // 0 for a fault of the whole file
    char* text; // "FILE:LINE: what is wrong", no newline
};

// In line order once parsed.
struct AuthFileErrors {
    AuthFileError* items;
    size_t count;
    size_t cap;
};

// Parses text, read from file_name (used in the messages only), appending
// its users to *out and its faults to *errors.  Returns the number of
// faults; with any, *out must not be used (free it).
size_t parse_auth_file(std::string_view text, const char* file_name, AuthFile* out,
                       AuthFileErrors* errors);

// Reads path and parses it as parse_auth_file does; a file that cannot be
// read, or is larger than AUTH_FILE_MAX, is one fault of line 0.
size_t read_auth_file(const char* path, AuthFile* out, AuthFileErrors* errors);

// The user called name, or null.
const AuthUser* auth_file_find(const AuthFile& file, std::string_view name);

// Free the entries and messages and leave empty records.
void auth_file_free(AuthFile* file);
void auth_file_errors_free(AuthFileErrors* errors);
