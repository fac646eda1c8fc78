// Option parsing and the Config record.  Values given on the command line
// are copied and live until the process exits; the last occurrence of an
// option wins.
#include "app/config.hpp"

#include <cstdio>
#include <unistd.h>

#include "log/log.hpp"
#include "log/numbers.hpp"
#include "log/xmalloc.hpp"

ConfigRecord Config = {DEFAULT_PORT, DEFAULT_LOGFILE, DEFAULT_STATHOST, DEFAULT_USER, 0.0f};

volatile std::sig_atomic_t quit_requested = 0;

OptionsOutcome parse_options(int argc, char* argv[])
{
    bool help = false;
    int opt;
    while ((opt = getopt(argc, argv, "vhdp:l:a:w:s:u:")) != -1) {
        switch (opt) {
        case 'v':
            fprintf(stderr, "%s\n", PROXY_NAME);
            return OPTIONS_VERSION;
        case 'd':
            break; // always in the foreground
        case 'p':
            Config.port = leading_int(optarg);
            if (Config.port == 0) {
                log_message(nullptr, "bad port on commandline, defaulting to %d", DEFAULT_PORT);
                Config.port = DEFAULT_PORT;
            }
            break;
        case 'l':
            Config.logfile_name = xstrdup(optarg);
            break;
        case 'a':
            log_message(nullptr, "-a only applies when ANON mode has been compiled in!");
            return OPTIONS_ANON;
        case 'w':
            // Without a number sscanf stores nothing: max_load keeps its
            // value and nothing is reported.
            (void)sscanf(optarg, "%f", &Config.max_load);
            break;
        case 's':
            Config.stathost = xstrdup(optarg);
            break;
        case 'u':
            Config.user = xstrdup(optarg);
            break;
        default: // getopt has written its own diagnostic
            help = true;
            break;
        }
    }
    return help ? OPTIONS_USAGE : OPTIONS_RUN;
}

void show_usage()
{
    fprintf(stderr, "%s\n", PROXY_NAME);
    fputs("a small forwarding HTTP proxy: it relays each client's request to the\n", stderr);
    fputs("origin server its URL names, and runs in the foreground until SIGTERM.\n", stderr);
    fputs("usage: quillmere [args]\n", stderr);
    fputs("possible values for [args]:\n", stderr);
    fputs("\t-v\t\tdisplay version.\n", stderr);
    fputs("\t-h\t\tdisplay this.\n", stderr);
    fputs("\t-d\t\tdon't daemonize.\n", stderr);
    fputs("\t-p [port]\tlisten on [port].\n", stderr);
    fputs("\t-l [logfile]\tlog to [logfile].\n", stderr);
    fputs("\t-w [load]\tstop accepting new conns at [load].  0 disables.\n", stderr);
    fputs("\t-s [stathost]\tset stathost to [stathost].\n", stderr);
    fputs("\t-u [user]\tchange to [user] after startup.  \"\" disables.\n", stderr);
    fprintf(stderr, "default port: %d\n", DEFAULT_PORT);
    fprintf(stderr, "default logfile: %s\n", DEFAULT_LOGFILE);
}
