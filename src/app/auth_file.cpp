// Parsing of the password file.  Entries and messages are allocated with
// the helpers; the file's users are sorted by name so that a lookup is a
// binary search, and duplicates are found there.  Writes no globals, and
// reads only switched_user, for the message of a file it may not open.  A
// message never shows a stored hash: a "hash" that is a plain-text
// password must not reach the log.
#include "app/auth_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config.hpp"
#include "log/xmalloc.hpp"

namespace {

// Loads the password file whole, cuts it into lines and turns each good one into an entry,
// collecting faults instead of stopping at the first. Each hash is classified by its prefix, then
// held against the exact form of its kind, so nothing is computed or verified here. Sorting comes
// last and serves both the duplicate search and auth_file_find, which gives right answers only on
// a parsed, unchanged array. Good lines are stored even when others fail, so the returned fault
// count, not the entries, tells whether the result may be used. Entries and messages own copies of
// their text until the two free functions run.
enum HashKind {
    KIND_BCRYPT,
    KIND_YESCRYPT,
    KIND_SHA512,
    KIND_SHA256,
    KIND_APR1,
    KIND_SHA1,
    KIND_MD5,
    KIND_DES,
    KIND_EMPTY,
    KIND_OTHER,
};

bool is_crypt_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/';
}

// True for an empty string, so callers check for empty parts themselves.
bool all_crypt_chars(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), is_crypt_char);
}

bool is_control(char c)
{
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character; the cast keeps names beyond ASCII acceptable.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Looks at the prefix only; well_formed checks the rest. Other bcrypt prefixes, such as $2a$, end
// as KIND_OTHER.
HashKind hash_kind(std::string_view h)
{
    if (h.empty())
        return KIND_EMPTY;
    if (h.starts_with("$2y$") || h.starts_with("$2b$"))
        return KIND_BCRYPT;
    if (h.starts_with("$y$"))
        return KIND_YESCRYPT;
    if (h.starts_with("$6$"))
        return KIND_SHA512;
    if (h.starts_with("$5$"))
        return KIND_SHA256;
    if (h.starts_with("$apr1$"))
        return KIND_APR1;
    if (h.starts_with("{SHA}"))
        return KIND_SHA1;
    if (h.starts_with("$1$"))
        return KIND_MD5;
    // DES crypt has no marker, so it is told by its length and alphabet alone. A plain password
    // like "correcthorse1" also matches; both kinds are refused, so only the wording of the
    // message differs.
    if (h.size() == 13 && all_crypt_chars(h))
        return KIND_DES;
    return KIND_OTHER;
}

// $2y$NN$ with a cost of 04 to 31, then 22 characters of salt and 31 of
// hash.
bool bcrypt_well_formed(std::string_view h)
{
    // The size comes first because it makes the fixed indexes below valid: 7 characters of prefix
    // and cost, 22 of salt and 31 of hash make 60.
    if (h.size() != 60 || h[6] != '$')
        return false;
    if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9')
        return false;
    // The digit tests above still let 00 to 39 through. "12" gives 1 * 10 + 2 = 12 and passes,
    // while "03" and "35" fail the range below.
    int cost = (h[4] - '0') * 10 + (h[5] - '0');
    return cost >= 4 && cost <= 31 && all_crypt_chars(h.substr(7));
}

// $5$ or $6$, an optional rounds=N$, a salt of 1 to 16 characters, $ and
// the checksum of its fixed length.
bool sha_crypt_well_formed(std::string_view h, size_t checksum_len)
{
    std::string_view rest = h.substr(3);
    if (rest.starts_with("rounds=")) {
        size_t end = rest.find('$');
        // "rounds=" is 7 characters long, so a $ at index 7 means that no digits were given.
        if (end == std::string_view::npos || end == 7)
            return false;
        // For "rounds=5000$salt$..." end is 11, the digits are the 4 characters from index 7, and
        // 12 characters are dropped, leaving "salt$...".
        std::string_view digits = rest.substr(7, end - 7);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        rest.remove_prefix(end + 1);
    }
    size_t end = rest.find('$');
    if (end == std::string_view::npos || end == 0 || end > 16)
        return false;
    std::string_view salt = rest.substr(0, end);
    std::string_view checksum = rest.substr(end + 1);
    // The salt ends at the first $, so a further $ lands in the checksum and fails here, $ being
    // no crypt character.
    return all_crypt_chars(salt) && checksum.size() == checksum_len && all_crypt_chars(checksum);
}

// $y$PARAMS$SALT$HASH, the hash 43 characters long.
bool yescrypt_well_formed(std::string_view h)
{
    // Cuts at the first two $ signs. Parameters and salt must not be empty but have no length
    // limit of their own; AUTH_HASH_MAX bounds them through well_formed.
    std::string_view rest = h.substr(3);
    size_t params_end = rest.find('$');
    if (params_end == std::string_view::npos || params_end == 0)
        return false;
    std::string_view params = rest.substr(0, params_end);
    rest.remove_prefix(params_end + 1);
    size_t salt_end = rest.find('$');
    if (salt_end == std::string_view::npos || salt_end == 0)
        return false;
    std::string_view salt = rest.substr(0, salt_end);
    std::string_view checksum = rest.substr(salt_end + 1);
    return all_crypt_chars(params) && all_crypt_chars(salt) && checksum.size() == 43 &&
           all_crypt_chars(checksum);
}

bool well_formed(HashKind kind, std::string_view h)
{
    if (h.size() > AUTH_HASH_MAX)
        return false;
    switch (kind) {
    case KIND_BCRYPT: return bcrypt_well_formed(h);
    case KIND_YESCRYPT: return yescrypt_well_formed(h);
    // Each checksum character carries 6 bits: 512 bits need 86 characters, and 256 bits need 43.
    case KIND_SHA512: return sha_crypt_well_formed(h, 86);
    case KIND_SHA256: return sha_crypt_well_formed(h, 43);
    default: return false;
    }
}

// The accepted kinds have no article because they follow "the" in the malformed message; the
// others complete "is stored as". A new kind must be worded for the message it will appear in.
const char* kind_name(HashKind kind)
{
    switch (kind) {
    case KIND_BCRYPT: return "bcrypt hash";
    case KIND_YESCRYPT: return "yescrypt hash";
    case KIND_SHA512: return "SHA-512 crypt hash";
    case KIND_SHA256: return "SHA-256 crypt hash";
    case KIND_APR1: return "an Apache MD5 hash ($apr1$)";
    case KIND_SHA1: return "a SHA-1 hash ({SHA})";
    case KIND_MD5: return "an MD5 crypt hash ($1$)";
    case KIND_DES: return "a DES crypt hash";
    case KIND_EMPTY: return "nothing";
    case KIND_OTHER: break;
    }
    return "plain text or a hash of an unknown kind";
}

void add_error(AuthFileErrors* errors, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void add_error(AuthFileErrors* errors, int line, const char* format, ...)
{
    // Longer messages are cut to 1023 bytes by vsnprintf, which still terminates them.
    char text[1024];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (n < 0)
        text[0] = '\0';
    errors->items = static_cast<AuthFileError*>(
        grow_array(errors->items, errors->count, &errors->cap, sizeof(AuthFileError)));
    // The message is copied to the heap because text ends with this call; auth_file_errors_free
    // releases it.
    errors->items[errors->count++] = {line, xstrdup(text)};
}

char* copy_text(std::string_view s)
{
    auto* copy = static_cast<char*>(xmalloc(s.size() + 1));
    memcpy(copy, s.data(), s.size());
    copy[s.size()] = '\0';
    return copy;
}

// Drops the \r of CRLF line ends and trailing blanks, which would otherwise count as part of the
// hash and make it malformed.
std::string_view trim_end(std::string_view s)
{
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// One line that is neither blank nor a comment.
void parse_line(std::string_view line, int number, const char* file_name, AuthFile* out,
                AuthFileErrors* errors)
{
    // The first colon divides the line, so a name never contains one. Anything after a second
    // colon stays in the hash and makes it fail, as no accepted form has a colon.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        add_error(errors, number, "%s:%d: no \":\" between a user name and its hash", file_name,
                  number);
        return;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view hash = line.substr(colon + 1);
    if (name.empty()) {
        add_error(errors, number, "%s:%d: no user name before the \":\"", file_name, number);
        return;
    }
    // Done before any message that prints the name, so that a message stays on one line. It also
    // refuses NUL bytes, which would cut the name short once it is stored as a C string.
    if (std::any_of(name.begin(), name.end(), is_control)) {
        add_error(errors, number, "%s:%d: a control character in the user name", file_name, number);
        return;
    }
    if (name.size() > AUTH_USER_MAX) {
        add_error(errors, number, "%s:%d: a user name longer than %zu bytes", file_name, number,
                  AUTH_USER_MAX);
        return;
    }
    // The precision of %.*s must be an int, and the name is a view into the file's text with no
    // terminator. The limit above makes the cast exact.
    int name_len = static_cast<int>(name.size());
    HashKind kind = hash_kind(hash);
    // Relies on the order of HashKind: the accepted kinds come first and KIND_SHA256 is the last
    // of them. A new accepted kind must go before it, and needs a case in well_formed, whose
    // default refuses.
    if (kind > KIND_SHA256) {
        add_error(errors, number,
                  "%s:%d: the password of \"%.*s\" is stored as %s, which is not accepted "
                  "(bcrypt, yescrypt, SHA-512 or SHA-256 crypt are); make a bcrypt hash with: "
                  "htpasswd -B %s %.*s",
                  file_name, number, name_len, name.data(), kind_name(kind), file_name, name_len,
                  name.data());
        return;
    }
    if (!well_formed(kind, hash)) {
        add_error(errors, number,
                  "%s:%d: the %s of \"%.*s\" is malformed; make a new one with: "
                  "htpasswd -B %s %.*s",
                  file_name, number, kind_name(kind), name_len, name.data(), file_name, name_len,
                  name.data());
        return;
    }
    out->users =
        static_cast<AuthUser*>(grow_array(out->users, out->count, &out->cap, sizeof(AuthUser)));
    out->users[out->count++] = {copy_text(name), copy_text(hash), number};
}

bool name_before(const AuthUser& a, const AuthUser& b)
{
    int order = strcmp(a.name, b.name);
    // The line number breaks ties, so among equal names the earliest line sorts first; std::sort
    // alone would not keep file order.
    return order != 0 ? order < 0 : a.line < b.line;
}

void find_duplicates(const char* file_name, AuthFile* out, AuthFileErrors* errors)
{
    std::sort(out->users, out->users + out->count, name_before);
    size_t first = 0;
    for (size_t i = 1; i < out->count; i++) {
        if (strcmp(out->users[i].name, out->users[first].name) != 0) {
            first = i;
            continue;
        }
        add_error(errors, out->users[i].line, "%s:%d: user \"%s\" again, first on line %d",
                  file_name, out->users[i].line, out->users[i].name, out->users[first].line);
    }
}

} // namespace

size_t parse_auth_file(std::string_view text, const char* file_name, AuthFile* out,
                       AuthFileErrors* errors)
{
    // *errors may already hold faults from elsewhere; only those added from here on are sorted and
    // counted.
    size_t errors_before = errors->count;
    int number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        // Without a final newline end is npos, and substr then takes all that is left, so the last
        // line is still parsed. A newline at the very end starts no further line.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        number++;
        line = trim_end(line);
        // Leading blanks are skipped only to recognise blank and comment lines; parse_line gets
        // the line with them, so a space before a name belongs to the name.
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == '#')
            continue;
        parse_line(line, number, file_name, out, errors);
    }
    find_duplicates(file_name, out, errors);
    // Duplicates are found after the lines; report everything in line
    // order.  A line has one fault at most, so no two share a line.
    std::sort(errors->items + errors_before, errors->items + errors->count,
              [](const AuthFileError& a, const AuthFileError& b) { return a.line < b.line; });
    return errors->count - errors_before;
}

size_t read_auth_file(const char* path, AuthFile* out, AuthFileErrors* errors)
{
    // O_NONBLOCK: opening a FIFO put where the file should be must not
    // wait for a writer; fstat then refuses it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since later calls may change errno before the message is made.
        int cause = errno;
        // On a reload the file is read as the user the proxy switched to,
        // which is seldom the one who made it.
        if (cause == EACCES && switched_user != nullptr)
            add_error(errors, 0, "%s: cannot be opened as %s: %s", path, switched_user,
                      strerror(cause));
        else
            add_error(errors, 0, "%s: cannot be opened: %s", path, strerror(cause));
        return 1;
    }
    struct stat st = {};
    // One message covers all three cases. The size limit also bounds the allocation below, and the
    // unsigned cast would turn a negative size into a huge, refused one.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > AUTH_FILE_MAX) {
        add_error(errors, 0, "%s: not a regular file of at most %zu bytes", path, AUTH_FILE_MAX);
        close(fd);
        return 1;
    }
    auto size = static_cast<size_t>(st.st_size);
    auto* text = static_cast<char*>(xmalloc(size));
    size_t got = 0;
    int read_errno = 0;
    // Reads up to the size fstat gave, so anything appended meanwhile is left out. An empty file
    // skips the loop and parses to no users and no faults.
    while (got < size) {
        ssize_t n = read(fd, text + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        // Kept apart from errno, which close may overwrite; 0 afterwards means that read met the
        // end of the file early.
        if (n < 0)
            read_errno = errno;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < size) {
        // A file cut short while it was read would lose its last users
        // without a word: refuse it, so that a reload keeps the old one.
        add_error(errors, 0, "%s: cannot be read: %s", path,
                  read_errno != 0 ? strerror(read_errno) : "it shrank while it was read");
        free(text);
        return 1;
    }
    size_t faults = parse_auth_file(std::string_view(text, size), path, out, errors);
    // Entries and messages hold copies, so nothing points into the buffer any more.
    free(text);
    return faults;
}

// The result points into the file's array and is good until auth_file_free. An empty file gives
// null.
const AuthUser* auth_file_find(const AuthFile& file, std::string_view name)
{
    const AuthUser* begin = file.users;
    const AuthUser* end = begin + file.count;
    const AuthUser* it =
        std::lower_bound(begin, end, name, [](const AuthUser& u, std::string_view n) {
            // string_view compares bytes as unsigned, as strcmp does in name_before, so search and
            // sort agree on the order, also for names beyond ASCII.
            return std::string_view(u.name) < n;
        });
    if (it == end || std::string_view(it->name) != name)
        return nullptr;
    return it;
}

// Emptying the record at the end makes a second call harmless: the count is 0 and free takes null.
void auth_file_free(AuthFile* file)
{
    for (size_t i = 0; i < file->count; i++) {
        free(file->users[i].name);
        free(file->users[i].hash);
    }
    free(file->users);
    *file = {};
}

void auth_file_errors_free(AuthFileErrors* errors)
{
    for (size_t i = 0; i < errors->count; i++)
        free(errors->items[i].text);
    free(errors->items);
    *errors = {};
}
