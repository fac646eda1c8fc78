// Signal handling: the handler only records; the actions run between
// passes of the event loop.
#pragma once

#include <sys/epoll.h>

// Ignores SIGPIPE, installs on_signal for SIGUSR1, SIGTERM, SIGHUP and
// SIGALRM, and blocks those four everywhere but in the loop's wait.
void install_signals();

// Arms the alarm that re-samples the load average.
void arm_load_alarm();

// The common handler: records the signal; SIGTERM sets quit_requested.
void on_signal(int sig);

// Runs the actions of the signals recorded since the last call: the load
// sample and its next alarm, the SIGHUP housekeeping, the debug dump.
void run_signal_actions();

// The loop's readiness wait: epoll_pwait, with the caught signals let
// through only while it waits.  Returns as epoll_pwait does.
int wait_for_events(int epoll_fd, epoll_event* events, int max_events, int timeout_ms);
