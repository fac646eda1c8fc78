/*
 * Ties descriptors and proxy processes to scopes, so that a test cut short by a failed assertion
 * still closes and kills them. The destructors act only on a pid above 0, and stop_proxy sets it
 * to -1, so a proxy the test already stopped is not signalled again.
 */
#include "support/guards.hpp"

#include <csignal>
#include <unistd.h>

#include "support/dump.hpp"
#include "support/endpoints.hpp"
#include "support/timing.hpp"

void Fd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

ProxyGuard::ProxyGuard(const std::vector<std::string>& args) : proxy(start_proxy(args))
{}

ProxyGuard::~ProxyGuard()
{
    if (proxy.pid > 0)
        stop_proxy(proxy, SIGKILL);
}

ProxyStopper::~ProxyStopper()
{
    if (proxy.pid > 0)
        stop_proxy(proxy, SIGKILL);
}

ConfProxy::ConfProxy(const std::string& text, std::vector<std::string> args)
    : dir(make_temp_dir()), conf(dir + "/q.conf")
{
    write_file(conf, text);
    args.insert(args.begin(), {"-c", conf});
    proxy = start_proxy(args);
}

ConfProxy::~ConfProxy()
{
    if (proxy.pid > 0)
        stop_proxy(proxy, SIGKILL);
}

bool ConfProxy::reload(const std::string& text, const std::string& want)
{
    std::string needle = want == "failed" ? "reload of " + conf + " failed" : "reloaded " + conf;
    // Counted before the signal, since earlier reloads leave the same line in the log: with 2
    // there already, only a third ends the wait.
    size_t before = count_of(read_file(proxy.log_path), needle);
    write_file(conf, text);
    kill(proxy.pid, SIGHUP);
    return wait_until([&] { return count_of(read_file(proxy.log_path), needle) > before; }, 5000);
}

std::string ConfProxy::metrics() const
{
    return ask_proxy(nullptr, proxy.port, "http://quillmere.stats/metrics");
}

FdSet::~FdSet()
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}
