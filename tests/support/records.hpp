// The core's global state for unit tests: conn_list, the timer heap, Stats
// and the listening socket put back to a clean start, and connection records on
// real sockets (close_conn closes them).  Links with quillmere_core.
#pragma once

#include <gtest/gtest.h>
#include <vector>

#include "conn/conn_list.hpp"

// Closes every open record of conn_list and frees the closed ones (which
// counts a garbage collection); Stats is left alone.
void empty_conn_list();

// empty_conn_list, then the timer heap emptied, Stats zeroed and the
// listening socket closed if one is open: the state a unit test starts from and leaves behind.
void reset_core_state();

// A record of type on one end of a new AF_UNIX stream socketpair (both
// close-on-exec; the record's end non-blocking when nonblocking is set);
// *peer gets the other end, which the caller closes.  Null, with a failed
// test and *peer untouched, when no pair could be made.
Conn* add_socket_record(ConnType type, int* peer, bool nonblocking = true);

// A fixture that starts and ends each test with reset_core_state, and
// makes records whose other ends it keeps and closes after the test.
class CoreStateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A record of type on one end of a new socket pair, both ends blocking.
    Conn* add(ConnType type);

private:
    std::vector<int> kept_;
};
