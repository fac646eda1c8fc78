#include "support/records.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/timers.hpp"
#include "log/stats.hpp"
#include "net/listener.hpp"
#include "net/output.hpp"
#include "support/sockets.hpp"

void empty_conn_list()
{
    // rec->next is read after close_conn, so closing must leave the record linked and allocated
    // until collect_garbage runs.
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next)
        if (!rec->dead)
            close_conn(rec);
    collect_garbage();
}

void reset_core_state()
{
    // A test that failed inside a hold leaves nothing held for the next.
    hold_sends(false);
    hold_closes(false);
    empty_conn_list();
    // Every test starts from an empty heap: a timer a test armed, or the
    // loop's own, never fires in another.
    timers_clear();
    Stats = StatsRecord{};
    if (listen_fd >= 0)
        close_listener();
}

Conn* add_socket_record(ConnType type, int* peer, bool nonblocking)
{
    int sv[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return nullptr;
    }
    if (nonblocking)
        set_nonblocking(sv[0]);
    *peer = sv[1];
    return add_conn(type, sv[0]);
}

void CoreStateTest::SetUp()
{
    reset_core_state();
}

void CoreStateTest::TearDown()
{
    reset_core_state();
    for (int fd : kept_)
        close(fd);
    kept_.clear();
}

Conn* CoreStateTest::add(ConnType type)
{
    int peer = -1;
    Conn* rec = add_socket_record(type, &peer, false);
    kept_.push_back(peer);
    return rec;
}
