// Signal handling: signals are read from a descriptor in the loop's
// readiness set and only recorded there; their actions run between passes
// of the event loop.
#pragma once

// The descriptor the caught signals are read from, or -1.
extern int signal_fd;

// Ignores SIGPIPE, blocks SIGUSR1, SIGTERM, SIGHUP and SIGALRM for good
// and opens signal_fd for them.  Returns 0, or -1 when it cannot be opened.
int install_signals();

// Arms the alarm that re-samples the load average.
void arm_load_alarm();

// Records one caught signal; SIGTERM sets quit_requested and lets a second
// SIGTERM end the process by its default action.
void on_signal(int sig);

// Reads every signal waiting on signal_fd and records it.
void take_signals();

// Runs the actions of the signals recorded since the last call: the load
// sample and its next alarm, the SIGHUP housekeeping, the debug dump.
void run_signal_actions();
