// The event loop: one pass at a time, on one thread.
#pragma once

// The longest a pass waits for readiness.
inline constexpr int LOOP_WAIT_MS = 1000;

// Why the loop could not be set up.
enum LoopSetup {
    LOOP_READY,
    LOOP_NO_SET,      // the readiness set could not be created
    LOOP_NO_LISTENER, // the listening socket could not be entered in it
    LOOP_NO_SIGNALS,  // a signal descriptor could not be entered in it
    LOOP_NO_RESOLVER, // the name resolver could not be set up
};

// Sets what the layers below ask of the loop's owner: where a descriptor
// comes from when none is left, and the request policy the client roles
// read; open_loop sets them.
void set_record_hooks();

// Creates the readiness set, sets up the name resolver and enters the
// listening socket (listen_fd) and the signal descriptors (those open) in
// it; the pass count starts again.  A set made before is closed.
LoopSetup open_loop(int signals, int wake);

// One pass: garbage collection every 100th pass, a wait of at most
// max_wait_ms and no longer than the next timer's deadline, the timers
// that are due, every new client the listener has through the load gate,
// and one turn for every record that was watched and is ready, in list
// order.  A wait that fails for any reason but a signal is logged and ends
// the process with status 71.
void loop_iteration(int max_wait_ms = LOOP_WAIT_MS);

// How long the next pass's wait may last: 0 while records are queued,
// else until the earliest timer's deadline, at most max_wait_ms.
long next_wait_ms(long max_wait_ms);

// How long the pairs still relaying at shutdown may take to finish.
inline constexpr long SHUTDOWN_GRACE_MS = 5000;

// Shutdown: closes the listener and the clients that are not relaying yet,
// serves the pairs still relaying until they end or grace_ms have passed,
// and closes what is left with a reset.  Returns at once when nothing is
// relaying.
void finish_relaying(long grace_ms = SHUTDOWN_GRACE_MS);

// Whether the load gate admits a new client now.
bool load_gate_admits(float max_load, float load_average);
