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
#include <ctime>

#include "conn/buffer.hpp"

enum ConnType : uint8_t {
    CLIENT = 0, // admitted client whose request line is not handled yet
    SERVER = 1, // connection to an origin server
    HOLDER = 2, // the list head, and every closed record
    IGNORE = 3, // client whose request was forwarded; only relayed now
};

// Where a client's forwarded request head stands; see relay.cpp.
enum HeadState : uint8_t {
    HEAD_LINE_START = 0, // the last chunk ended in LF
    HEAD_MID_LINE = 1,   // the last chunk ended inside a line
    HEAD_DONE = 2,       // the empty line has gone by
};

struct Conn {
    int fd;
    char* host;    // origin host name, client records only
    int port;      // origin port, 80 until the request line names one
    char* request; // the rewritten request line, client records only
    ConnType type;
    uint8_t dead;
    Conn* next;
    Conn* prev;
    Conn* peer; // the other end of a proxied pair; owns nothing
    time_t created;
    time_t last_activity;

    // Non-blocking I/O state.
    ByteBuf in;       // bytes read from fd and not yet handed out
    ByteBuf out;      // bytes accepted for fd that it has not taken yet
    int pending_fd;   // origin socket whose connect is under way, or -1
    uint8_t in_eof;   // fd reported end of stream
    uint8_t in_error; // fd reported a read error
    uint8_t in_more;  // fd may hold bytes not read yet
    uint8_t in_hup;   // fd reported its peer's end: read on to end of stream
    HeadState head;   // client records: the state of the forwarded head

    // Event loop state.
    uint8_t out_ready;     // fd reported writable in this pass
    uint8_t connect_ready; // pending_fd reported its connect done in this pass
    uint8_t queued;        // on the service queue
    unsigned long seq;     // creation number: list order
    Conn* qnext;           // the service queue, a list of its own
    Conn* qprev;
};

// The permanent head: a HOLDER that is never closed, served or freed.
extern Conn conn_list;

// Appends a record of the given type for the open socket fd; never null.
Conn* add_conn(ConnType type, int fd);

// Releases the record's socket, pending connect, strings and buffers and
// turns it into a dead HOLDER; counts a request when host and request are
// both set.  The record stays linked; the peer is not touched.
void close_conn(Conn* rec);

// Unlinks and frees a closed record.
void del_conn(Conn* rec);

// Frees every closed record; counts one garbage collection.
void collect_garbage();

// Closes every record idle for more than 60 seconds, counting each, and
// then the open ends those closes left without a partner.
void kill_idle();

// The service queue: the records the event loop is to serve in its next
// pass.  Closing a record takes it off, so a closed record is never left
// there for collect_garbage to free under the loop.
void queue_conn(Conn* rec);
void unqueue_conn(Conn* rec);

// The first queued record, or null; follow qnext.
Conn* first_queued();

// The number of seconds after which kill_idle closes a record.
inline constexpr time_t IDLE_LIMIT = 60;
