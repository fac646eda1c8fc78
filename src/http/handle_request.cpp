// Request handling.  Writes the client record's host, port, request, peer
// and type, and the bad_connections and refused counters.
#include "http/handle_request.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "http/forward.hpp"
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

bool wants_stats(const char* host, const char* stathost)
{
    size_t len = strlen(stathost);
    return len > 0 && strncmp(host, stathost, len) == 0;
}

void refuse_unreachable(Conn* rec)
{
    send_error(rec->fd, 404, "Unable to connect to host!");
    close_conn(rec);
    Stats.bad_connections++;
}

// Out of descriptors is the proxy's own state, not the host's fault: the
// client is refused as at high load.
void refuse_overloaded(Conn* rec)
{
    send_error(rec->fd, 503, OVERLOAD_MESSAGE);
    close_conn(rec);
    Stats.refused++;
}

} // namespace

void prepare_client(Conn* rec)
{
    set_cut(rec, CUT_WHOLE, REQUEST_LINE_MAX);
}

void handle_request(Conn* rec, const RequestPolicy& policy)
{
    std::array<char, REQUEST_LINE_MAX + 1> line;
    long n = read_line(rec, line.data(), REQUEST_LINE_MAX, false);
    if (n == CHUNK_WAIT)
        return;
    if (n <= 0) {
        close_conn(rec);
        return;
    }
    // The head rule starts where the line ends.
    rec->proto_state = line[static_cast<size_t>(n) - 1] == '\n';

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

    if (wants_stats(rec->host, policy.stathost)) {
        if (is_metrics_path(parsed.after_slash))
            show_metrics(rec->fd);
        else
            show_stats(rec->fd);
        close_conn(rec);
        return;
    }
    int fd = open_server(rec->host, rec->port);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE)
            refuse_overloaded(rec);
        else
            refuse_unreachable(rec);
        return;
    }
    rec->pending_fd = fd;
}

Conn* complete_request(Conn* rec, uint32_t events)
{
    if (finish_connect(rec->pending_fd, events) != 0) {
        refuse_unreachable(rec);
        return nullptr;
    }
    Conn* server = add_conn(SERVER, rec->pending_fd);
    rec->pending_fd = -1;
    bool line_start = rec->proto_state != 0;
    rec->peer = server;
    server->peer = rec;
    rec->type = IGNORE;
    start_pair(rec, server, line_start);
    // The rewritten line waits in the origin's output while the part of the
    // head the client has sent already joins it, and both go in one write.
    buf_append(server->io.out, rec->request, strlen(rec->request));
    if (next_chunk(rec) > 0)
        relay_chunk(rec);
    if (!server->dead)
        flush_out(server);
    return server;
}
