// The event loop: one pass at a time, on one thread.
#pragma once

// One pass: housekeeping every 100th pass, a wait of at most one second,
// at most one new client through the load gate, and one turn for every
// record that was watched and is ready, in list order.
void loop_iteration();

// Whether the load gate admits a new client now.
bool load_gate_admits(float max_load, float load_average);
