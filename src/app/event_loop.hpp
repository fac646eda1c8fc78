// The event loop: one pass at a time, on one thread.
#pragma once

// Why the loop could not be set up.
enum LoopSetup {
    LOOP_READY,
    LOOP_NO_SET,      // the readiness set could not be created
    LOOP_NO_LISTENER, // the listening socket could not be entered in it
    LOOP_NO_SIGNALS,  // the signal descriptor could not be entered in it
};

// Creates the readiness set and enters the listening socket and the signal
// descriptor (when open) in it.
LoopSetup open_loop(int listener, int signals);

// One pass: housekeeping every 100th pass, a wait of at most one second,
// every new client the listener has through the load gate, and one turn
// for every record that was watched and is ready, in list order.
void loop_iteration();

// Whether the load gate admits a new client now.
bool load_gate_admits(float max_load, float load_average);
