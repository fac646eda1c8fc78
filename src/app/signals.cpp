// Signals.  SIGUSR1, SIGHUP and SIGALRM stay blocked and are read from a
// signalfd that sits in the loop's readiness set, so they are noticed on
// the next pass however busy the loop is, and no handler ever interrupts a
// walk of the list, a log write or an allocation for them.  SIGTERM has a
// handler of its own, installed once: it must be caught even while a
// signal action blocks the loop, so that a second SIGTERM then meets the
// default action and ends the process at once.  The handler sets quit_requested and writes to an eventfd,
// which wakes the wait however the two happen to interleave; both
// descriptors are in the readiness set.  Reading signals only sets flags;
// the actions run between passes.  The load is sampled every LOAD_PERIOD
// seconds on a timer of the loop's heap, which records its due sample as
// SIGALRM does; a SIGALRM from outside samples at once and starts the
// period again.
#include "app/signals.hpp"

#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "app/config.hpp"
#include "app/debug_dump.hpp"
#include "app/settings.hpp"
#include "conn/conn_list.hpp"
#include "conn/timers.hpp"
#include "log/calcload.hpp"
#include "log/log.hpp"
#include "log/xmalloc.hpp"

int signal_fd = -1;
int wake_fd = -1;

namespace {

sigset_t caught_signals()
{
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGUSR1);
    sigaddset(&caught, SIGHUP);
    sigaddset(&caught, SIGALRM);
    return caught;
}

int open_signal_set()
{
    sigset_t caught = caught_signals();
    sigprocmask(SIG_BLOCK, &caught, nullptr);
    signal_fd = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return signal_fd < 0 || wake_fd < 0 ? -1 : 0;
}

volatile std::sig_atomic_t got_alarm = 0;
volatile std::sig_atomic_t got_hup = 0;
volatile std::sig_atomic_t got_usr1 = 0;
Timer load_timer = {};

void on_load_timer(Timer*)
{
    got_alarm = 1;
}

} // namespace

void on_signal(int sig)
{
    switch (sig) {
    case SIGALRM: got_alarm = 1; break;
    case SIGHUP: got_hup = 1; break;
    case SIGUSR1: got_usr1 = 1; break;
    case SIGTERM: {
        quit_requested = 1;
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
        break;
    }
    default: break;
    }
}

int install_signals()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    // An ignored signal is thrown away before the descriptor could see it,
    // so the three start from their defaults whatever the parent left.
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int sig : {SIGUSR1, SIGHUP, SIGALRM})
        sigaction(sig, &standard, nullptr);
    if (open_signal_set() != 0)
        return -1;

    // Caught once: a second SIGTERM meets the default and ends the process.
    // Interrupted calls other than the wait resume.
    struct sigaction term = {};
    term.sa_handler = on_signal;
    term.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);
    return 0;
}

void arm_load_alarm()
{
    timer_arm_in(&load_timer, static_cast<long>(LOAD_PERIOD) * 1000, on_load_timer, nullptr);
}

void take_signals()
{
    uint64_t terms = 0;
    ssize_t ignored = read(wake_fd, &terms, sizeof terms);
    (void)ignored;
    signalfd_siginfo info[8];
    for (;;) {
        ssize_t n = read(signal_fd, info, sizeof info);
        if (n <= 0)
            return;
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; i++)
            on_signal(static_cast<int>(info[i].ssi_signo));
    }
}

void run_signal_actions()
{
    if (got_alarm) {
        got_alarm = 0;
        calcload();
        arm_load_alarm();
    }
    if (got_hup) {
        got_hup = 0;
        log_message(log_file, "SIGHUP received, cleaning up...");
        collect_garbage();
        kill_idle();
        release_free_memory();
        log_message(log_file, "Finished cleaning memory/connections.");
        reload_settings();
    }
    if (got_usr1) {
        got_usr1 = 0;
        debug_dump();
    }
}
