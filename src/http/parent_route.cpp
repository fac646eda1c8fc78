// Routes.  A request that may still need another route keeps a copy of
// its head, since the head the client sent is consumed once the first
// route has its own: a parent gets the absolute form with its own
// credentials, an origin the origin form.  The rules may be replaced by a
// reload while a request walks them; its line number then means nothing,
// so the walk starts again in the new lines.
#include "http/parent_route.hpp"

#include <cstdlib>
#include <cstring>

#include "http/exchange.hpp"
#include "http/head_writer.hpp"
#include "http/parent_head.hpp"
#include "log/parent_stats.hpp"
#include "log/rate_limit.hpp"
#include "log/xmalloc.hpp"

namespace {

RateLimit parent_lines;

// A head taken apart again for a later route; large, so not on the stack.
MessageHead kept_head;
char kept_line[HEAD_MAX_BYTES + 3];

const RouteLine* chosen_line(const Exchange* ex)
{
    if (ex->rules == nullptr || ex->rules->generation != ex->route_generation ||
        ex->route_line >= ex->rules->count)
        return nullptr;
    return &ex->rules->lines[ex->route_line];
}

// Takes the route choice c of rules for ex; returns the parent's line, or
// null for direct.
const RouteLine* take_choice(Exchange* ex, const RouteChoice& c)
{
    free(ex->parent_label);
    ex->parent_label = nullptr;
    ex->via_parent = c.kind == ROUTE_PARENT ? 1 : 0;
    ex->route_line = c.line;
    ex->route_generation = ex->rules->generation;
    if (c.kind != ROUTE_PARENT)
        return nullptr;
    const RouteLine& line = ex->rules->lines[c.line];
    ex->parent_label = xstrdup(line.label.data());
    return &line;
}

// The Connection value an origin gets: its connection is meant to be
// kept, and an HTTP/1.0 request says so (its line keeps its version, so
// that the answer stays one an HTTP/1.0 client reads).  A parent's
// connection is not pooled: it is told to close.
std::string_view origin_connection(const MessageHead& head)
{
    return head.version == HTTP_11 ? "" : "keep-alive";
}

// Writes the head of the kept request for parent (or, null, its origin).
bool write_kept_head(Exchange* ex, const RouteLine* parent)
{
    HeadScan scan = head_scan_start();
    const ByteBuf& kept = ex->head_kept;
    if (parse_head(buf_bytes(kept), buf_size(kept), MESSAGE_REQUEST, scan, kept_head) !=
        HEAD_COMPLETE)
        return false;
    std::string_view start = kept_head.start_line;
    memcpy(kept_line, start.data(), start.size());
    memcpy(kept_line + start.size(), "\r\n", 3);
    ParsedRequest line = parse_request_line(kept_line);
    buf_release(ex->head_out);
    if (parent != nullptr)
        return append_parent_request_head(ex->head_out, kept_head, line, *parent, "close") >= 0;
    return append_request_head(ex->head_out, kept_head, line, origin_connection(kept_head)) >= 0;
}

void set_target(const Exchange* ex, const RouteLine* parent, RouteTarget* out)
{
    if (parent != nullptr)
        *out = RouteTarget{parent->host.data(), parent->port};
    else
        *out = RouteTarget{ex->host, ex->port};
}

} // namespace

bool route_request(Conn* rec, const MessageHead& head, const ParsedRequest& line,
                   const HostRules* rules)
{
    Exchange* ex = exchange_of(rec);
    ex->rules = rules;
    RouteChoice c = choose_route(*rules, ex->host, 0);
    const RouteLine* parent = take_choice(ex, c);
    if (parent == nullptr)
        return append_request_head(ex->head_out, head, line, origin_connection(head)) >= 0;
    // A later route needs the head again: the bytes the client sent, still
    // at the start of its input, up to the empty line.
    buf_append(ex->head_kept, buf_bytes(rec->io.in), head.length);
    return append_parent_request_head(ex->head_out, head, line, *parent, "close") >= 0;
}

void route_tunnel(Conn* rec, const HostRules* rules)
{
    Exchange* ex = exchange_of(rec);
    ex->rules = rules;
    const RouteLine* parent = take_choice(ex, choose_route(*rules, ex->host, 0));
    if (parent != nullptr)
        append_parent_connect_head(ex->head_out, ex->host, ex->port, *parent);
}

RouteTarget route_target(const Conn* rec)
{
    const Exchange* ex = exchange_of(rec);
    RouteTarget target;
    set_target(ex, ex->via_parent ? chosen_line(ex) : nullptr, &target);
    return target;
}

bool route_after_failure(Conn* rec, const char* cause, RouteTarget* out, bool* exhausted)
{
    Exchange* ex = exchange_of(rec);
    *exhausted = false;
    if (!ex->via_parent)
        return false;
    parent_counters(ex->parent_label)->failures++;
    log_limited(parent_lines, "parent %s unreachable: %s", ex->parent_label, cause);
    // After a reload the old line number means nothing: start again.
    size_t from = chosen_line(ex) != nullptr ? ex->route_line + 1 : 0;
    RouteChoice c = choose_route(*ex->rules, ex->host, from);
    if (c.kind == ROUTE_NONE) {
        *exhausted = true;
        return false;
    }
    const RouteLine* parent = take_choice(ex, c);
    set_target(ex, parent, out);
    if (ex->tunnel) {
        buf_release(ex->head_out);
        if (parent != nullptr)
            append_parent_connect_head(ex->head_out, ex->host, ex->port, *parent);
    } else if (!write_kept_head(ex, parent)) {
        *exhausted = true;
        return false;
    }
    return true;
}

void route_connected(Conn* rec)
{
    Exchange* ex = exchange_of(rec);
    buf_release(ex->head_kept);
    if (ex->via_parent)
        parent_counters(ex->parent_label)->requests++;
}
