#include "support/guards.hpp"

#include <csignal>
#include <unistd.h>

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
