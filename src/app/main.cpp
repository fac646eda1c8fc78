// The entry point: the options, the settings file, then the server.
#include <cstdlib>
#include <sysexits.h>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "app/settings.hpp"
#include "log/log.hpp"
#include "log/xmalloc.hpp"
#include "net/tls_context.hpp"

int main(int argc, char* argv[])
{
    install_alloc_failure_handler();
    tls_library_init();
    switch (parse_options(argc, argv)) {
    case OPTIONS_VERSION: return 0;
    case OPTIONS_HELP: show_usage(); return 0;
    case OPTIONS_USAGE: show_usage(); return EX_USAGE;
    case OPTIONS_ANON: return EX_USAGE;
    case OPTIONS_BAD_VALUE: return EX_USAGE;
    case OPTIONS_RUN: break;
    }
    // Checked once all options are parsed, so -n and -c may come in either order.
    if (check_config_only && config_file_name == nullptr) {
        log_message(nullptr, "-n checks the settings file of -c, and none was given");
        return EX_USAGE;
    }
    int status = load_settings();
    // A negative status means go on and serve; 0 or more is the exit status, so 0 ends the process
    // as a success without starting the server.
    if (status >= 0)
        return status;
    // Does not return: it leaves through exit, with 0 after an orderly shutdown.
    run_server();
}
