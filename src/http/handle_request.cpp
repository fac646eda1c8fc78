// Request handling.  Writes the client record's host, port, request, peer
// and type, and the bad_connections counter.
#include "http/handle_request.hpp"

#include <array>
#include <cstring>

#include "app/config.hpp"
#include "http/metrics.hpp"
#include "http/pages.hpp"
#include "http/request_line.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/connect.hpp"
#include "net/output.hpp"
#include "net/read_line.hpp"

namespace {

char* copy_view(std::string_view text)
{
    char* copy = static_cast<char*>(xmalloc(text.size() + 1));
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

bool wants_stats(const char* host)
{
    const char* stathost = Config.stathost;
    size_t len = strlen(stathost);
    return len > 0 && strncmp(host, stathost, len) == 0;
}

void refuse_unreachable(Conn* rec)
{
    send_error(rec->fd, 404, "Unable to connect to host!");
    close_conn(rec);
    Stats.bad_connections++;
}

} // namespace

void handle_request(Conn* rec)
{
    std::array<char, REQUEST_LINE_MAX + 1> line;
    long n = read_line(rec, line.data(), REQUEST_LINE_MAX, false);
    if (n == CHUNK_WAIT)
        return;
    if (n <= 0) {
        close_conn(rec);
        return;
    }
    // The relay finds the end of the request head from here on.
    rec->head = line[static_cast<size_t>(n) - 1] == '\n' ? HEAD_LINE_START : HEAD_MID_LINE;

    ParsedRequest parsed = parse_request_line(line.data());
    if (parsed.verdict != REQUEST_OK) {
        send_error(rec->fd, 400, reject_message(parsed.verdict));
        close_conn(rec);
        return;
    }
    if (parsed.has_port)
        rec->port = parsed.port;
    rec->host = copy_view(parsed.host);
    rec->request = static_cast<char*>(xmalloc(rewritten_length(parsed) + 1));
    rewrite_request(parsed, rec->request);

    if (wants_stats(rec->host)) {
        if (is_metrics_path(parsed.after_slash))
            show_metrics(rec->fd);
        else
            show_stats(rec->fd);
        close_conn(rec);
        return;
    }
    int fd = open_server(rec->host, rec->port);
    if (fd < 0) {
        refuse_unreachable(rec);
        return;
    }
    rec->pending_fd = fd;
}

void complete_request(Conn* rec)
{
    int fd = rec->pending_fd;
    rec->pending_fd = -1;
    if (finish_connect(fd) != 0) {
        refuse_unreachable(rec);
        return;
    }
    Conn* server = add_conn(SERVER, fd);
    rec->peer = server;
    send_out(server, rec->request, strlen(rec->request));
    rec->type = IGNORE;
    server->peer = rec;
}
