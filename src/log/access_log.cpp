// The access log writer.  Owns the access log stream (null when no access
// log was asked for).  The request line is escaped so a line always reads
// as one CLF record: a quote or backslash gets a backslash, control bytes,
// DEL and bytes above 127 become \xHH, and the text stops at
// ACCESS_REQUEST_MAX bytes without cutting an escape in two.  The user
// name is one CLF word: every byte that is not a plain printable one, and
// quotes, brackets and backslashes, become \xHH.
//
// Each record goes out in one write, unbuffered, so that a write the disk
// cannot take whole never leaves a remainder to join the next record: a
// failed write drops its record, and a short one is cut back off the file
// (or, where the file cannot be cut, closed by the next record's line end),
// each counted in Stats.access_log_dropped.
#include "log/access_log.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.hpp"
#include "log/stats.hpp"

namespace {

int access_fd = -1;

// Whether the last record was cut short and left on the file: the next one
// then begins with a line end, so the piece stands on a line of its own.
bool line_cut = false;

// The month names of CLF, fixed whatever the locale.
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The request line without its line end, escaped into out (room for
// ACCESS_REQUEST_MAX + 1); "-" for an empty line.
void escape_request(const char* line, size_t len, char* out)
{
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        len--;
    size_t at = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        char piece[5];
        size_t n;
        if (c == '"' || c == '\\') {
            piece[0] = '\\';
            piece[1] = static_cast<char>(c);
            n = 2;
        } else if (c < 0x20 || c >= 0x7f) {
            snprintf(piece, sizeof piece, "\\x%02X", c);
            n = 4;
        } else {
            piece[0] = static_cast<char>(c);
            n = 1;
        }
        if (at + n > ACCESS_REQUEST_MAX)
            break;
        for (size_t k = 0; k < n; k++)
            out[at++] = piece[k];
    }
    if (at == 0)
        out[at++] = '-';
    out[at] = '\0';
}

// The user name escaped into out (room for ACCESS_USER_MAX + 1); "-" for
// none.
void escape_user(const char* user, char* out)
{
    size_t at = 0;
    for (const char* p = user; p != nullptr && *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool plain = c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '[' && c != ']';
        size_t n = plain ? 1 : 4;
        if (at + n > ACCESS_USER_MAX)
            break;
        if (plain)
            out[at++] = static_cast<char>(c);
        else
            at += static_cast<size_t>(snprintf(out + at, 5, "\\x%02X", c));
    }
    if (at == 0)
        out[at++] = '-';
    out[at] = '\0';
}

// The client's address as text into out (INET6_ADDRSTRLEN bytes), or "-".
void client_text(const sockaddr* client, char* out)
{
    const void* addr = nullptr;
    if (client != nullptr && client->sa_family == AF_INET)
        addr = &reinterpret_cast<const sockaddr_in*>(client)->sin_addr;
    else if (client != nullptr && client->sa_family == AF_INET6)
        addr = &reinterpret_cast<const sockaddr_in6*>(client)->sin6_addr;
    if (addr == nullptr || inet_ntop(client->sa_family, addr, out, INET6_ADDRSTRLEN) == nullptr) {
        out[0] = '-';
        out[1] = '\0';
    }
}

} // namespace

int open_access_log(const char* name, bool* created)
{
    bool made = false;
    int fd = open_appending(name, &made);
    if (created != nullptr)
        *created = made;
    if (fd < 0)
        return -1;
    close_access_log();
    access_fd = fd;
    line_cut = false;
    return 0;
}

int access_log_fd()
{
    return access_fd;
}

void close_access_log()
{
    if (access_fd >= 0)
        close(access_fd);
    access_fd = -1;
}

size_t format_access_line(char* buf, size_t size, const AccessEntry& entry)
{
    if (size == 0)
        return 0;
    std::array<char, INET6_ADDRSTRLEN> client;
    client_text(entry.client, client.data());
    std::array<char, ACCESS_USER_MAX + 1> user;
    escape_user(entry.user, user.data());
    std::array<char, ACCESS_REQUEST_MAX + 1> request;
    escape_request(entry.request_line, entry.request_line != nullptr ? entry.request_len : 0,
                   request.data());

    tm local = {};
    localtime_r(&entry.when, &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    std::array<char, 16> status;
    if (entry.status >= 0)
        snprintf(status.data(), status.size(), "%d", entry.status);
    else
        snprintf(status.data(), status.size(), "-");
    // A negative duration would only come from the clock being set back.
    long duration = entry.duration_ms > 0 ? entry.duration_ms : 0;

    int len = snprintf(
        buf, size,
        "%s - %s [%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld] \"%s\" %s %lu \"-\" \"-\" "
        "%lu %ld\n",
        client.data(), user.data(), local.tm_mday, MONTHS[local.tm_mon % 12], local.tm_year + 1900,
        local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60, offset % 60, request.data(),
        status.data(), entry.bytes_to_client, entry.bytes_from_client, duration);
    if (len < 0 || static_cast<size_t>(len) >= size) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(len);
}

bool access_log_open()
{
    return access_fd >= 0;
}

void write_access_line(const AccessEntry& entry)
{
    if (access_fd < 0)
        return;
    // One byte before the line for the line end that closes a cut record.
    std::array<char, ACCESS_LINE_MAX + 1> buffer;
    size_t len = format_access_line(buffer.data() + 1, buffer.size() - 1, entry);
    if (len == 0)
        return;
    const char* record = buffer.data() + 1;
    if (line_cut) {
        buffer[0] = '\n';
        record = buffer.data();
        len++;
    }
    ssize_t written = write(access_fd, record, len);
    if (written == static_cast<ssize_t>(len)) {
        line_cut = false;
        return;
    }
    Stats.access_log_dropped++;
    if (written <= 0)
        return;
    // The file ends with part of the record: cut it off again, unless the
    // file is not where this write left it (another writer, or no file
    // that can be cut, such as a pipe).
    off_t end = lseek(access_fd, 0, SEEK_CUR);
    struct stat st;
    if (end >= written && fstat(access_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == end &&
        ftruncate(access_fd, end - written) == 0)
        return;
    line_cut = true;
}
