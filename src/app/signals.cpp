// Signals.  The four caught signals stay blocked and are read from a
// signalfd that sits in the loop's readiness set, so they are noticed on
// the next pass however busy the loop is, and no handler ever interrupts a
// walk of the list, a log write or an allocation.  Reading them only sets
// flags; the actions run between passes.
#include "app/signals.hpp"

#include <csignal>
#include <initializer_list>
#include <sys/signalfd.h>
#include <unistd.h>

#include "app/config.hpp"
#include "app/debug_dump.hpp"
#include "conn/conn_list.hpp"
#include "log/calcload.hpp"
#include "log/log.hpp"

int signal_fd = -1;

namespace {

constexpr unsigned int LOAD_ALARM_SECONDS = 30;

volatile std::sig_atomic_t got_alarm = 0;
volatile std::sig_atomic_t got_hup = 0;
volatile std::sig_atomic_t got_usr1 = 0;

sigset_t caught_signals()
{
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGUSR1);
    sigaddset(&caught, SIGTERM);
    sigaddset(&caught, SIGHUP);
    sigaddset(&caught, SIGALRM);
    return caught;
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
        // SIGTERM keeps its default action, so once it is let through a
        // second one ends the process at once, even while shutting down.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &term, nullptr);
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
    // so the four start from their defaults whatever the parent left.
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int sig : {SIGUSR1, SIGTERM, SIGHUP, SIGALRM})
        sigaction(sig, &standard, nullptr);

    sigset_t caught = caught_signals();
    sigprocmask(SIG_BLOCK, &caught, nullptr);
    signal_fd = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
    return signal_fd < 0 ? -1 : 0;
}

void arm_load_alarm()
{
    alarm(LOAD_ALARM_SECONDS);
}

void take_signals()
{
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
        log_message(log_file, "Finished cleaning memory/connections.");
    }
    if (got_usr1) {
        got_usr1 = 0;
        debug_dump();
    }
}
