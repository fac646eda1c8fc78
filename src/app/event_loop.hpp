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

// Sets the hooks close_conn calls to end a record's origin attempt and its
// exchange; open_loop sets them.
void set_record_hooks();

// Creates the readiness set, sets up the name resolver and enters the
// listening socket and the signal descriptors (those open) in it; the pass
// count starts again.  A set made before is closed.
LoopSetup open_loop(int listener, int signals, int wake);

// One pass: housekeeping every 100th pass, a wait of at most max_wait_ms,
// every new client the listener has through the load gate, and one turn
// for every record that was watched and is ready, in list order.
void loop_iteration(int max_wait_ms = LOOP_WAIT_MS);

// Whether the load gate admits a new client now.
bool load_gate_admits(float max_load, float load_average);
