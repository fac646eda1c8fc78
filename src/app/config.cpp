// Option parsing and the Config record.  Values given on the command line
// are copied and live until the process exits; the last occurrence of an
// option wins, except -A and -X, whose networks add up.  Each setting an
// option gives is noted in options_given, so that the settings file never
// overrides it.
#include "app/config.hpp"

#include <cstdio>
#include <unistd.h>

#include "log/log.hpp"
#include "log/numbers.hpp"
#include "log/xmalloc.hpp"

ConfigRecord Config = {DEFAULT_PORT,
                       DEFAULT_LOGFILE,
                       DEFAULT_STATHOST,
                       DEFAULT_USER,
                       0.0f,
                       {},
                       0,
                       false,
                       {},
                       {},
                       {},
                       false,
                       nullptr,
                       0};

volatile std::sig_atomic_t quit_requested = 0;

const char* switched_user = nullptr;
const char* config_file_name = nullptr;
bool check_config_only = false;
unsigned options_given = 0;

namespace {

// The -p value as atoi reads it (blanks, a sign, the digits up to the
// first other byte), or -1 when that is not a port: 0, negative, past
// 65535, where the listener would bind only the low 16 bits.
int command_line_port(std::string_view text)
{
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos)
        return -1;
    if (text[i] == '+')
        i++;
    Digits d = read_digits(text.substr(i));
    if (d.count == 0 || d.huge || d.value < 1 || d.value > 65535)
        return -1;
    return static_cast<int>(d.value);
}

// Takes the value of one of the options whose bad value is a usage error;
// returns -1 after reporting it.
int take_checked_value(int opt, const char* value)
{
    int status = -1;
    Network network;
    options_given |= opt == 'b'   ? SET_LISTEN
                     : opt == 'A' ? SET_CLIENTS
                     : opt == 'X' ? SET_REFUSED
                                  : SET_TUNNEL_PORTS;
    switch (opt) {
    case 'b':
        status = parse_bind_address(value, &Config.bind_address, &Config.bind_address_len);
        if (status == 0)
            Config.bind_given = true;
        break;
    case 'A':
        status = parse_network(value, &network);
        if (status == 0)
            network_list_add(Config.clients, network);
        break;
    case 'X':
        status = parse_network(value, &network);
        if (status == 0)
            network_list_add(Config.refused_destinations, network);
        break;
    case 't': {
        PortList ports;
        status = parse_port_list(value, &ports);
        if (status == 0) {
            port_list_free(Config.tunnel_ports);
            Config.tunnel_ports = ports;
        }
        break;
    }
    default: break;
    }
    if (status != 0)
        log_message(nullptr, "bad value \"%s\" for -%c", value, opt);
    return status;
}

} // namespace

OptionsOutcome parse_options(int argc, char* argv[])
{
    bool help = false;
    bool usage_error = false;
    int opt;
    while ((opt = getopt(argc, argv, "vhdp:l:a:w:s:u:b:A:X:t:rL:c:n")) != -1) {
        switch (opt) {
        case 'h': help = true; break;
        case 'v': fprintf(stderr, "%s\n", PROXY_NAME); return OPTIONS_VERSION;
        case 'd': break; // always in the foreground
        case 'c': config_file_name = xstrdup(optarg); break;
        case 'n': check_config_only = true; break;
        case 'p':
            options_given |= SET_PORT;
            Config.port = command_line_port(optarg);
            if (Config.port < 0) {
                log_message(nullptr, "bad port on commandline, defaulting to %d", DEFAULT_PORT);
                Config.port = DEFAULT_PORT;
            }
            break;
        case 'l':
            options_given |= SET_LOG;
            Config.logfile_name = xstrdup(optarg);
            break;
        case 'a':
            log_message(nullptr, "-a only applies when ANON mode has been compiled in!");
            return OPTIONS_ANON;
        case 'w':
            options_given |= SET_MAX_LOAD;
            // Without a number sscanf stores nothing: max_load keeps its
            // value and nothing is reported.
            (void)sscanf(optarg, "%f", &Config.max_load);
            break;
        case 's':
            options_given |= SET_STATHOST;
            Config.stathost = xstrdup(optarg);
            break;
        case 'u':
            options_given |= SET_USER;
            Config.user = xstrdup(optarg);
            break;
        case 'b':
        case 'A':
        case 'X':
        case 't':
            if (take_checked_value(opt, optarg) != 0)
                return OPTIONS_BAD_VALUE;
            break;
        case 'r':
            options_given |= SET_REUSE_PORT;
            Config.reuse_port = true;
            break;
        case 'L':
            options_given |= SET_ACCESS_LOG;
            Config.access_log_name = xstrdup(optarg);
            break;
        default: // getopt has written its own diagnostic
            usage_error = true;
            break;
        }
    }
    // Only -A fills the list, so an empty one means none was given.
    if (Config.clients.count == 0)
        default_client_networks(Config.clients);
    if (usage_error)
        return OPTIONS_USAGE;
    return help ? OPTIONS_HELP : OPTIONS_RUN;
}

void show_config_errors(const ConfigErrors& errors)
{
    for (size_t i = 0; i < errors.count; i++)
        fprintf(stderr, "%s\n", errors.items[i]);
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
    fputs("\t-b [address]\tlisten on [address] only.  \"::\" takes IPv4 and IPv6.\n", stderr);
    fputs("\t-A [network]\tadmit clients from [network].  repeat for more.\n", stderr);
    fputs("\t-X [network]\tnever connect to [network].  repeat for more.\n", stderr);
    fputs("\t-t [ports]\ttunnel CONNECT to [ports], as 443,9000-9100.\n", stderr);
    fputs("\t-r\t\tshare the port with other processes.\n", stderr);
    fputs("\t-L [file]\twrite an access log to [file].\n", stderr);
    fputs("\t-c [file]\tread settings from [file]; SIGHUP reads it again.\n", stderr);
    fputs("\t-n\t\tcheck the settings file of -c and exit.\n", stderr);
    fprintf(stderr, "default port: %d\n", DEFAULT_PORT);
    fprintf(stderr, "default logfile: %s\n", DEFAULT_LOGFILE);
}
