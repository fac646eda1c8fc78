// Signal handling: signals are only recorded, and announced through a
// descriptor in the loop's readiness set; their actions run between passes
// of the event loop.
#pragma once

// The descriptors that become readable when a caught signal has arrived:
// the signalfd of the blocked three, and the wake-up of SIGTERM's handler;
// -1 until install_signals.
extern int signal_fd;
extern int wake_fd;

// Ignores SIGPIPE, blocks SIGUSR1, SIGHUP and SIGALRM for good and opens
// signal_fd for them and wake_fd; SIGTERM gets on_signal as its handler,
// once.  Returns 0, or -1 when a descriptor cannot be opened.
int install_signals();

// Arms the timer that re-samples the load average LOAD_PERIOD seconds
// from now.
void arm_load_alarm();

// Records one caught signal; SIGTERM sets quit_requested.  Safe in a
// signal handler.
void on_signal(int sig);

// Reads every signal waiting behind signal_fd and wake_fd and records it.
void take_signals();

// Runs the actions of the signals recorded since the last call: the load
// sample and its next alarm, the SIGHUP housekeeping followed by the
// reading of the settings file, the debug dump.
void run_signal_actions();
