// squid as a parent.  It runs with -N, so the pid start_program gives is
// squid's own and ending it ends squid; shutdown_lifetime 0 lets it go at
// once.  Its folder is one every user may enter, because squid, started as
// root, drops to its own user before it writes its logs.
#include "support/squid.hpp"

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/process.hpp"
#include "support/sockets.hpp"

std::string squid_path()
{
    if (access("/usr/sbin/squid", X_OK) == 0)
        return "/usr/sbin/squid";
    return find_on_path("squid");
}

Squid start_squid(const std::string& extra)
{
    Squid squid;
    squid.dir = make_shared_temp_dir();
    int port = free_port();
    std::string conf = squid.dir + "/squid.conf";
    write_file(conf, "http_port 127.0.0.1:" + std::to_string(port) +
                         "\n"
                         "cache deny all\n"
                         "cache_mem 0 MB\n"
                         "access_log stdio:" +
                         squid.dir +
                         "/access.log\n"
                         "cache_log " +
                         squid.dir +
                         "/cache.log\n"
                         "cache_store_log none\n"
                         "pid_filename " +
                         squid.dir +
                         "/squid.pid\n"
                         "coredump_dir " +
                         squid.dir +
                         "\n"
                         "shutdown_lifetime 0 seconds\n"
                         "forwarded_for off\n" +
                         extra);
    squid.program = start_program({squid_path(), "-N", "-f", conf}, squid.dir + "/output");
    for (int i = 0; i < 150 && squid.program.pid > 0; i++) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            squid.port = port;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return squid;
}

std::string squid_access_log(const Squid& squid)
{
    return read_file(squid.dir + "/access.log");
}
