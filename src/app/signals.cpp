// Signals.  The four caught signals are blocked except inside the loop's
// wait, so a handler never interrupts a walk of the list, a log write or an
// allocation, and a signal that comes just before the wait ends it at once
// instead of waiting out the second.  The handler only sets flags.
#include "app/signals.hpp"

#include <csignal>
#include <ctime>
#include <unistd.h>

#include "app/config.hpp"
#include "conn/conn_list.hpp"
#include "log/calcload.hpp"
#include "log/debug_dump.hpp"
#include "log/log.hpp"

namespace {

constexpr unsigned int LOAD_ALARM_SECONDS = 30;

volatile std::sig_atomic_t got_alarm = 0;
volatile std::sig_atomic_t got_hup = 0;
volatile std::sig_atomic_t got_usr1 = 0;

bool installed = false;
sigset_t wait_mask;

void catch_signal(int sig, int flags)
{
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

} // namespace

void on_signal(int sig)
{
    switch (sig) {
    case SIGALRM: got_alarm = 1; break;
    case SIGHUP: got_hup = 1; break;
    case SIGUSR1: got_usr1 = 1; break;
    case SIGTERM: quit_requested = 1; break;
    default: break;
    }
}

void install_signals()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    catch_signal(SIGUSR1, 0);
    // Caught once: a second SIGTERM meets the default and ends the process.
    catch_signal(SIGTERM, static_cast<int>(SA_RESETHAND));
    catch_signal(SIGHUP, 0);
    catch_signal(SIGALRM, 0);

    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGUSR1);
    sigaddset(&caught, SIGTERM);
    sigaddset(&caught, SIGHUP);
    sigaddset(&caught, SIGALRM);
    sigprocmask(SIG_BLOCK, &caught, &wait_mask);
    sigdelset(&wait_mask, SIGUSR1);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGHUP);
    sigdelset(&wait_mask, SIGALRM);
    installed = true;
}

void arm_load_alarm()
{
    alarm(LOAD_ALARM_SECONDS);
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

int wait_for_events(int epoll_fd, epoll_event* events, int max_events, int timeout_ms)
{
    int ready = epoll_pwait(epoll_fd, events, max_events, timeout_ms, installed ? &wait_mask : nullptr);
    if (quit_requested && installed) {
        // SIGTERM is back at its default; let a second one through at once.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &term, nullptr);
    }
    return ready;
}
