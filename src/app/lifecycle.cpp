// The server's lifecycle: open the log, prepare the user switch, install
// the signals, sample the load, bind the port, give up root, serve until
// SIGTERM, shut down.  Writes log_file.
#include "app/lifecycle.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sysexits.h>
#include <unistd.h>

#include "app/access.hpp"
#include "app/auth_gate.hpp"
#include "app/config.hpp"
#include "app/event_loop.hpp"
#include "app/settings.hpp"
#include "app/signals.hpp"
#include "app/tls_settings.hpp"
#include "log/access_log.hpp"
#include "log/calcload.hpp"
#include "log/log.hpp"
#include "log/xmalloc.hpp"
#include "net/listener.hpp"
#include "net/tls_transport.hpp"

namespace {

struct UserSwitch {
    bool prepared;
    const char* name;
    uid_t uid;
    gid_t gid;
};

UserSwitch prepare_user_switch()
{
    UserSwitch target = {};
    if (Config.user[0] == '\0')
        return target;
    if (getuid() != 0 && geteuid() != 0) {
        log_message(log_file, "not running as root, therefore not changing uid/gid.");
        return target;
    }
    target.prepared = true;
    errno = 0;
    const passwd* entry = getpwnam(Config.user);
    if (entry == nullptr) {
        int cause = errno;
        log_message(log_file, "unable to find user \"%s\"!", Config.user);
        // No entry leaves errno at 0; anything else is why the lookup failed.
        if (cause == 0 || cause == ENOENT || cause == ESRCH)
            log_message(nullptr, "unable to find user \"%s\": no such user", Config.user);
        else
            log_message(nullptr, "unable to find user \"%s\": %s", Config.user, strerror(cause));
        exit(EX_NOUSER);
    }
    target.name = xstrdup(entry->pw_name);
    target.uid = entry->pw_uid;
    target.gid = entry->pw_gid;
    log_message(log_file, "changing to user \"%s\" (%d/%d).", Config.user,
                static_cast<int>(target.uid), static_cast<int>(target.gid));
    return target;
}

// Takes on the user's groups and ids; afterwards root must be out of reach.
void switch_user(const UserSwitch& target)
{
    if (!target.prepared)
        return;
    const char* cause = nullptr;
    if (initgroups(target.name, target.gid) != 0 || setgid(target.gid) != 0 ||
        setuid(target.uid) != 0)
        cause = strerror(errno);
    else if (target.uid != 0 && (setuid(0) == 0 || getuid() != target.uid ||
                                 geteuid() != target.uid || getegid() != target.gid))
        cause = "root could still be regained";
    if (cause != nullptr) {
        log_message(log_file, "unable to change to user \"%s\"!", Config.user);
        log_message(nullptr, "unable to change to user \"%s\": %s", Config.user, cause);
        exit(EX_NOPERM);
    }
    switched_user = target.name;
}

// A log the start has just made is given to the user the proxy runs as
// from now on, so that a reload can reopen it; a file that was there
// already keeps its owner.
void give_to_user(const UserSwitch& target, int fd, const char* what, const char* name)
{
    if (!target.prepared || fd < 0 || fchown(fd, target.uid, target.gid) == 0)
        return;
    log_message(log_file, "unable to give %s %s to user \"%s\": %s", what, name, Config.user,
                strerror(errno));
}

// Many thousands of clients need as many descriptors as the hard limit
// allows.
void raise_descriptor_limit()
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The readiness set comes right after the listener; without it nothing
// could be served.
void open_event_loop()
{
    switch (open_loop(signal_fd, wake_fd)) {
    case LOOP_READY: return;
    case LOOP_NO_SET: log_message(log_file, "unable to create the readiness set!"); break;
    case LOOP_NO_LISTENER: log_message(log_file, "unable to watch the listening socket!"); break;
    case LOOP_NO_SIGNALS: log_message(log_file, "unable to watch the signals!"); break;
    case LOOP_NO_RESOLVER: log_message(log_file, "unable to start the name resolver!"); break;
    }
    exit(EX_OSERR);
}

// The TLS port's line names it, as the SOCKS port's does.
[[noreturn]] void bind_failed(int port, bool tls)
{
    int cause = errno;
    if (tls) {
        log_message(log_file, "unable to bind TLS port %d!", port);
        log_message(nullptr, "unable to bind TLS port %d: %s", port, strerror(cause));
    } else {
        log_message(log_file, "unable to bind port %d!", port);
        log_message(nullptr, "unable to bind port %d: %s", port, strerror(cause));
    }
    exit(EX_UNAVAILABLE);
}

} // namespace

void run_server()
{
    bool log_created = false;
    int log_fd = open_appending(Config.logfile_name, &log_created);
    FILE* log = log_fd >= 0 ? fdopen(log_fd, "a") : nullptr;
    if (log == nullptr) {
        int cause = errno;
        if (log_fd >= 0)
            close(log_fd);
        log_message(nullptr, "unable to open logfile %s for appending: %s", Config.logfile_name,
                    strerror(cause));
        exit(EX_CANTCREAT);
    }
    log_file = log;
    log_message(log_file, "%s starting...", PROXY_NAME);
    log_overridden_settings();
    bool access_created = false;
    if (Config.access_log_name != nullptr &&
        open_access_log(Config.access_log_name, &access_created) != 0) {
        int cause = errno;
        log_message(log_file, "unable to open access log for appending!");
        log_message(nullptr, "unable to open access log %s for appending: %s",
                    Config.access_log_name, strerror(cause));
        exit(EX_CANTCREAT);
    }

    UserSwitch target = prepare_user_switch();
    if (log_created)
        give_to_user(target, log_fd, "logfile", Config.logfile_name);
    if (access_created)
        give_to_user(target, access_log_fd(), "access log", Config.access_log_name);
    if (install_signals() != 0) {
        log_message(log_file, "unable to open the signal descriptor!");
        exit(EX_OSERR);
    }
    arm_load_alarm();
    calcload();
    raise_descriptor_limit();
    // Large buffers always get a mapping of their own, so that a burst of
    // stalled connections gives its memory back when they close instead of
    // leaving the heap at its peak.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    const auto* bind_to =
        Config.bind_given ? reinterpret_cast<const sockaddr*>(&Config.bind_address) : nullptr;
    // Port 0 serves TLS only.
    if (Config.port != 0 &&
        open_listener(Config.port, bind_to, Config.bind_address_len, Config.reuse_port) < 0)
        bind_failed(Config.port, false);
    if (tls_port != 0) {
        if (open_tls_listener(tls_port, bind_to, Config.bind_address_len, Config.reuse_port) < 0)
            bind_failed(tls_port, true);
        tls_answer_port = tls_port;
        log_message(log_file, "TLS on port %d: %s.", tls_port, tls_record_path());
        log_tls_certificate();
    }
    if (Config.socks_port != 0 &&
        open_socks_listener(Config.socks_port, bind_to, Config.bind_address_len,
                            Config.reuse_port) < 0) {
        int cause = errno;
        log_message(log_file, "unable to bind SOCKS port %d!", Config.socks_port);
        log_message(nullptr, "unable to bind SOCKS port %d: %s", Config.socks_port,
                    strerror(cause));
        exit(EX_UNAVAILABLE);
    }
    learn_own_addresses();
    open_event_loop();
    switch_user(target);
    // The workers run as the user the proxy runs as.
    if (auth_gate_start() != 0) {
        log_message(log_file, "unable to start the credential checks!");
        exit(EX_OSERR);
    }
    log_message(log_file, "now accepting connections.");

    while (!quit_requested) {
        loop_iteration();
        run_signal_actions();
    }

    log_message(log_file, "shutting down.");
    finish_relaying();
    close_access_log();
    fclose(log_file);
    log_file = nullptr;
    exit(0);
}
