// Connection records and the list that owns them.
//
// Every admitted client and every origin connection has one Conn in
// conn_list, in creation order, behind a permanent head in static storage.
// Closing and freeing are separate: close_conn releases the socket, the
// strings and the buffers and leaves a dead HOLDER in the list; only
// collect_garbage unlinks and frees, at housekeeping time, never during a
// walk of the list.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "conn/buffer.hpp"
#include "conn/timers.hpp"

enum ConnType : uint8_t {
    CLIENT = 0, // admitted client with no origin: between requests, or before its origin is reached
    SERVER = 1, // connection to an origin server
    HOLDER = 2, // the list head, and every closed record
    IGNORE = 3, // client paired with the origin of its present request
};

struct Conn;
struct Role;
struct Transport;
struct OriginAttempt; // a lookup and connects under way, owned by net/origin
struct Exchange;      // the HTTP messages of a client's connection, owned by http

// The state of the record's socket as a byte stream.
struct StreamState {
    ByteBuf in;          // bytes read from fd and not yet handed out
    ByteBuf out;         // bytes accepted for fd that it has not taken yet
    uint8_t eof;         // fd reported end of stream
    uint8_t error;       // fd reported a read error
    uint8_t more;        // fd may hold bytes not read yet
    uint8_t hup;         // fd reported a hang-up or an error: read on to its end
    uint8_t fin;         // fd reported that its peer sent all it will send
    uint8_t reset;       // close fd with a reset once its output has gone
    uint8_t bulk;        // fd's stream goes to the partner through the partner's pipe
    uint8_t no_splice;   // splice failed on fd: its streams are copied
    uint8_t has_pipe;    // pipe_rd and pipe_wr are open
    uint32_t copied;     // bytes of fd's stream copied past its head, up to the bulk mark
    uint8_t shut;        // shut down writing once the pending output has gone
    unsigned long taken; // bytes of fd's stream the relay has taken for the partner
    unsigned long given; // bytes the relay has given fd from the partner, added ones included
    // Output for fd that passes through a pipe rather than out, held only
    // while a bulk move into fd is under way; piped counts the bytes in
    // it.  They follow every byte of out.
    int pipe_rd;
    int pipe_wr;
    uint32_t piped;
    uint32_t pipe_size; // the most the pipe holds
    long pipe_moved_ms; // monotonic: when bytes last entered the pipe
    Timer pipe_keep;    // gives the pipe back once it has moved nothing for a while
};

// An intrusive link of a record in one of the loop's queues.
struct QueueLink {
    Conn* next;
    Conn* prev;
    uint8_t on;
};

// The record's place in the event loop.
struct LoopState {
    uint8_t out_ready;       // fd reported writable in this pass
    uint32_t connect_events; // the events pending_fd reported; 0 while the connect is under way
    unsigned long seq;       // creation number: list order
    QueueLink service;       // on the service queue
    QueueLink drain;         // waiting for its output to leave before a reset
    Timer idle;              // the idle rule's next look at the record
    long idle_limit_ms;      // closed after moving nothing this long; 0: never
    uint8_t held;            // output waits for the end of the pass (net/output)
};

struct Conn {
    int fd;
    ConnType type;              // the census type: its role's, set with it (set_role)
    const Role* role;           // what serving the record means; null until it takes one
    const Transport* transport; // how its bytes reach its socket (conn/transport)
    void* transport_state;      // the transport's own (a TLS session), or null
    uint8_t dead;
    Conn* next;
    Conn* prev;
    Conn* peer;         // the other end of a proxied pair; owns nothing
    long created;       // monotonic ms
    long last_activity; // monotonic ms: the last byte the record or its peer moved

    int pending_fd;        // origin socket whose connect is under way, or -1
    OriginAttempt* origin; // the lookup and connects for a client's origin, or null
    Exchange* exchange;    // the protocol layer's state of the connection, or null; opaque here
    sockaddr_in6 addr;     // client records: the client's address, IPv4 in its mapped form
    long admitted_ms;      // client records: when the client was admitted, monotonic
    StreamState io;
    LoopState loop;
};

// What the loop asks of a record after a turn with news of its origin:
// nothing, a look at the connect now under way on its pending_fd, or the
// socket that connect has opened handed over to its new peer record.
enum WatchChange {
    WATCH_NOTHING,
    WATCH_CONNECT,
    WATCH_PEER,
};

// A record's role: what the loop, the idle rule and close_conn do with it.
// They call these and know nothing else of what the record is for.  A
// record takes a role when it is made for one and each time its work
// changes (a client reading heads, a client whose request is served, an
// origin, a tunnel end, an idle pooled origin), in the one place that
// changes it.
struct Role {
    ConnType type;                       // what the census counts such a record as
    bool (*wants_read)(const Conn* rec); // whether on_read would find something to do now
    void (*on_read)(Conn* rec);          // new bytes, their end, a hang-up
    void (*on_write)(Conn* rec);         // the socket takes output again
    WatchChange (*on_origin)(Conn* rec); // news of the origin it waits for; null: it never waits
    void (*on_timer)(Conn* rec);         // the idle rule closes it next; null: nothing to say
    void (*on_close)(Conn* rec);         // close_conn closes it; null: nothing to end
};

// Gives the record its role, and with it its census type.
void set_role(Conn* rec, const Role* role);

// The permanent head: a HOLDER that is never closed, served or freed.
extern Conn conn_list;

// Appends a record of the given type for the open socket fd; never null.
Conn* add_conn(ConnType type, int fd);

// Notes the address of a newly admitted client and when it came.
void note_admission(Conn* rec, const sockaddr* peer);

// Releases the record's socket, pending connect, protocol state (its
// role's on_close) and buffers and turns it into a dead HOLDER.  A record marked for a reset
// closes with one; otherwise output it holds for the end of the pass
// (net/output) is written first, as an unheld write would have been.  The
// record stays linked; the peer is not touched.
void close_conn(Conn* rec);

// While closes are held (within a pass of the loop), close_conn leaves
// the socket itself open, out of every record, until the hold ends or
// close_held is called: the peers of a pass's closed connections are then
// told in one run, so a peer woken by one end of stream is still awake for
// the next.  A reset is never held.  Ending the hold closes what it
// holds.
void hold_closes(bool on);

// Closes the held sockets now.  Returns whether there were any: a caller
// short of descriptors has one back.
bool close_held();

// Closes the record's pipe, with any bytes still in it; close_conn does it
// too.  The pipe is opened by the output layer (net/output).
void close_pipe(Conn* rec);

// Unlinks and frees a closed record.
void del_conn(Conn* rec);

// Frees every closed record; counts one garbage collection.
void collect_garbage();

// Closes every record whose pair has moved nothing for its idle limit,
// counting each; both ends of a pair close together.  The idle timers apply the same rule as each limit runs out;
// this walk is for SIGHUP.
void kill_idle();

// Notes that bytes moved for rec (read or written, spliced or copied): it
// and its peer are active now.
void note_activity(Conn* rec);

// Sets how long the record may move nothing before it is closed (0:
// never), counted from its last activity.
void set_idle_limit(Conn* rec, long ms);

// The number of records of each type, the head included.
struct Census {
    int servers;
    int clients;
    int ignores;
    int holders;
};
Census take_census();

// The loop's queues: the records to serve in the next pass, and the
// records whose output must leave before their reset.  Closing a record
// takes it off both and disarms its timer, so a closed record is never
// left there for collect_garbage to free under the loop.
enum QueueKind {
    SERVICE_QUEUE,
    DRAIN_QUEUE
};
void queue_conn(Conn* rec, QueueKind kind = SERVICE_QUEUE);
void unqueue_conn(Conn* rec, QueueKind kind = SERVICE_QUEUE);

// The first record of a queue, or null; follow the next link of the
// queue's QueueLink.
Conn* first_queued(QueueKind kind = SERVICE_QUEUE);
