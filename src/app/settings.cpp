// The settings file at run time.  Writes Config, timeouts and, on reload,
// log_file and the access log stream.  A setting the command line gave is
// never taken from the file; a setting the file leaves out has its
// built-in default, so removing a line and reloading undoes it.  The
// strings taken from the file are owned here and freed when replaced.
#include "app/settings.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "app/auth_gate.hpp"
#include "app/config.hpp"
#include "app/route_settings.hpp"
#include "app/tls_settings.hpp"
#include "conn/timeouts.hpp"
#include "http/request_line.hpp"
#include "http/via.hpp"
#include "log/access_log.hpp"
#include "log/log.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/origin_pool.hpp"

namespace {

// The built-in bounds, for the settings a file leaves out.  An idle
// minute covers a slow origin's think time and a client's pause between
// requests; ten seconds of connect is several SYN retries; five seconds of
// lookup is a name server's retry and one more.
constexpr Timeouts BUILT_IN = {};

// The settings of the file last applied that the command line overrides
// (SettingBit).
unsigned overridden = 0;

// The file's strings in use in Config, or null.
char* owned_log = nullptr;
char* owned_access_log = nullptr;
char* owned_stathost = nullptr;
char* owned_user = nullptr;

bool from_file(const FileSettings& file, unsigned bit)
{
    return (options_given & bit) == 0 && (file.given & bit) != 0;
}

bool from_command_line(unsigned bit)
{
    return (options_given & bit) != 0;
}

// Puts the file's string (taken from it), or the default, into field.
void take_string(const char*& field, char*& owned, char*& file_value, bool use_file,
                 const char* fallback)
{
    char* old = owned;
    if (use_file) {
        owned = file_value;
        file_value = nullptr;
        field = owned;
    } else {
        owned = nullptr;
        field = fallback;
    }
    free(old);
}

size_t pool_bound(long value)
{
    return value == POOL_BOUND_AUTO ? POOL_AUTO : static_cast<size_t>(value);
}

// The pool's bounds; the idle expiry is not a setting.
void apply_pool_limits(const FileSettings& file)
{
    constexpr PoolLimits BUILT_IN_POOL = {};
    PoolLimits limits = BUILT_IN_POOL;
    if (from_file(file, SET_POOL_IDLE_PER_ORIGIN))
        limits.per_key = pool_bound(file.pool_idle_per_origin);
    if (from_file(file, SET_POOL_IDLE_TOTAL))
        limits.total = pool_bound(file.pool_idle_total);
    if (from_file(file, SET_POOL_MAX_REQUESTS))
        limits.max_requests = static_cast<unsigned long>(file.pool_max_requests);
    if (from_file(file, SET_POOL_MAX_AGE))
        limits.max_age_ms = file.pool_max_age_ms;
    limits.idle_ms = pool_limits.idle_ms;
    pool_limits = limits;
}

// The name Via gives this proxy when the file names none: the machine's
// host name, or "quillmere" when it has none that is a token.
std::string_view default_via_name()
{
    static std::array<char, VIA_NAME_MAX + 1> host;
    if (gethostname(host.data(), host.size()) != 0)
        return "quillmere";
    host.back() = '\0';
    std::string_view name(host.data());
    return is_token(name) ? name : "quillmere";
}

// Via on or off, and the name it gives.
void apply_via(const FileSettings& file)
{
    bool on = from_file(file, SET_VIA) ? file.via : true;
    std::string_view name = from_file(file, SET_VIA_NAME) ? file.via_name : default_via_name();
    set_via_name(on ? name : "");
}

// The settings a reload may change, taken from file (whose lists and
// strings move here).
void apply_reloadable(FileSettings& file)
{
    // The routes and name rules have no options: the file's replace them
    // whole, and a file without them leaves none.
    host_rules_replace(host_rules, file.routes);
    if (!from_command_line(SET_STATHOST))
        take_string(Config.stathost, owned_stathost, file.stathost, from_file(file, SET_STATHOST),
                    DEFAULT_STATHOST);
    if (!from_command_line(SET_MAX_LOAD))
        Config.max_load = from_file(file, SET_MAX_LOAD) ? file.max_load : 0.0f;
    if (!from_command_line(SET_CLIENTS)) {
        network_list_free(Config.clients);
        if (from_file(file, SET_CLIENTS)) {
            Config.clients = file.clients;
            file.clients = {};
        } else {
            default_client_networks(Config.clients);
        }
    }
    if (!from_command_line(SET_REFUSED)) {
        network_list_free(Config.refused_destinations);
        Config.refused_destinations = file.refused;
        file.refused = {};
    }
    if (!from_command_line(SET_TUNNEL_PORTS)) {
        port_list_free(Config.tunnel_ports);
        Config.tunnel_ports = file.tunnel_ports;
        file.tunnel_ports = {};
    }
    long idle = from_file(file, SET_IDLE) ? file.idle_ms : BUILT_IN.idle_ms;
    timeouts.idle_ms = idle;
    timeouts.tunnel_idle_ms = from_file(file, SET_TUNNEL_IDLE) ? file.tunnel_idle_ms : idle;
    timeouts.keepalive_ms = from_file(file, SET_KEEPALIVE) ? file.keepalive_ms : idle;
    timeouts.connect_ms = from_file(file, SET_CONNECT) ? file.connect_ms : BUILT_IN.connect_ms;
    timeouts.lookup_ms = from_file(file, SET_LOOKUP) ? file.lookup_ms : BUILT_IN.lookup_ms;
    timeouts.socks_handshake_ms = from_file(file, SET_SOCKS_HANDSHAKE)
                                      ? file.socks_handshake_ms
                                      : BUILT_IN.socks_handshake_ms;
    apply_pool_limits(file);
    apply_via(file);
}

// The log names the file asks for, into Config.
void apply_log_names(FileSettings& file)
{
    if (!from_command_line(SET_LOG))
        take_string(Config.logfile_name, owned_log, file.log, from_file(file, SET_LOG),
                    DEFAULT_LOGFILE);
    if (!from_command_line(SET_ACCESS_LOG))
        take_string(Config.access_log_name, owned_access_log, file.access_log,
                    from_file(file, SET_ACCESS_LOG), nullptr);
}

// The settings that need a new socket or a new identity: at start-up only.
void apply_start_only(FileSettings& file)
{
    if (from_file(file, SET_PORT))
        Config.port = file.port;
    if (from_file(file, SET_LISTEN)) {
        Config.bind_address = file.listen;
        Config.bind_address_len = file.listen_len;
        Config.bind_given = true;
    }
    if (from_file(file, SET_USER))
        take_string(Config.user, owned_user, file.user, true, DEFAULT_USER);
    if (from_file(file, SET_REUSE_PORT))
        Config.reuse_port = file.reuse_port;
    if (from_file(file, SET_SOCKS_PORT))
        Config.socks_port = file.socks_port;
}

// Appends to list (size bytes) the names of the start-only settings whose
// value in file differs from the running one.
void ignored_settings(const FileSettings& file, char* list, size_t size)
{
    list[0] = '\0';
    auto add = [&](const char* name) {
        if (list[0] != '\0')
            strncat(list, ", ", size - strlen(list) - 1);
        strncat(list, name, size - strlen(list) - 1);
    };
    if (!from_command_line(SET_PORT) &&
        (from_file(file, SET_PORT) ? file.port : DEFAULT_PORT) != Config.port)
        add("port");
    if (!from_command_line(SET_LISTEN)) {
        bool file_has = from_file(file, SET_LISTEN);
        if (file_has != Config.bind_given ||
            (file_has && (file.listen_len != Config.bind_address_len ||
                          memcmp(&file.listen, &Config.bind_address, file.listen_len) != 0)))
            add("listen");
    }
    if (!from_command_line(SET_USER) &&
        strcmp(from_file(file, SET_USER) ? file.user : DEFAULT_USER, Config.user) != 0)
        add("user");
    if (!from_command_line(SET_REUSE_PORT) &&
        (from_file(file, SET_REUSE_PORT) && file.reuse_port) != Config.reuse_port)
        add("reuse_port");
    if ((from_file(file, SET_SOCKS_PORT) ? file.socks_port : 0) != Config.socks_port)
        add("socks_port");
    if (((file.given & SET_TLS_PORT) != 0 ? file.tls_port : 0) != tls_port)
        add("tls_port");
}

// Logs that the log (what) called name could not be reopened; when the
// proxy has given up root, the cause may be whose file it is.
void reopen_failed(const char* what, const char* name, int cause)
{
    if (cause == EACCES && switched_user != nullptr)
        log_message(log_file, "unable to reopen %s %s: cannot be opened as %s: %s", what, name,
                    switched_user, strerror(cause));
    else
        log_message(log_file, "unable to reopen %s %s: %s", what, name, strerror(cause));
}

// Opens the log again under its (perhaps new) name; the old stream stays
// when the new one cannot be opened.
void reopen_logs()
{
    FILE* log = fopen(Config.logfile_name, "ae");
    if (log == nullptr) {
        reopen_failed("logfile", Config.logfile_name, errno);
    } else {
        FILE* old = log_file;
        log_file = log;
        if (old != nullptr)
            fclose(old);
    }
    if (Config.access_log_name == nullptr) {
        close_access_log();
    } else if (open_access_log(Config.access_log_name) != 0) {
        reopen_failed("access log", Config.access_log_name, errno);
    }
}

// The line for the first setting from *i on that the command line
// overrides, into line; *i moves past it.  False when none is left.
bool next_override(size_t* i, char* line, size_t size)
{
    SettingInfo info;
    for (; setting_info(*i, &info); ++*i) {
        if ((info.bit & overridden) != 0 && info.option != '\0') {
            snprintf(line, size, "%s from the file is overridden by -%c", info.name, info.option);
            ++*i;
            return true;
        }
    }
    return false;
}

} // namespace

void log_overridden_settings()
{
    char line[96];
    for (size_t i = 0; next_override(&i, line, sizeof line);)
        log_message(log_file, "%s", line);
}

size_t read_config_file(const char* name, FileSettings* out, ConfigErrors* errors)
{
    *out = {};
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st = {};
    const char* wrong = nullptr;
    int cause = 0;
    if (fd < 0 || fstat(fd, &st) != 0) {
        cause = errno;
    } else if (!S_ISREG(st.st_mode)) {
        wrong = "not a regular file";
    } else if (st.st_size > SETTINGS_FILE_MAX) {
        wrong = "larger than 1 MiB";
    }
    if (cause == 0 && wrong == nullptr) {
        auto size = static_cast<size_t>(st.st_size);
        auto* text = static_cast<char*>(xmalloc(size + 1));
        size_t got = 0;
        while (got < size) {
            ssize_t n = read(fd, text + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                cause = n < 0 ? errno : 0;
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (cause == 0)
            parse_config_text(name, std::string_view(text, got), out, errors);
        free(text);
    }
    if (fd >= 0)
        close(fd);
    if (cause != 0 || wrong != nullptr) {
        char message[128];
        snprintf(message, sizeof message, "unable to read: %s",
                 wrong != nullptr ? wrong : strerror(cause));
        config_error(errors, name, 0, message);
    }
    return errors->count;
}

int load_settings()
{
    if (config_file_name == nullptr) {
        apply_via(FileSettings{});
        return -1;
    }
    FileSettings file;
    ConfigErrors errors = {};
    AuthFile users = {};
    TlsPair pair = {};
    int result = -1;
    if (read_config_file(config_file_name, &file, &errors) == 0 &&
        auth_settings_read(file, &users, &errors) == 0) {
        apply_start_only(file);
        // With SO_REUSEPORT both listeners could bind one port and share
        // its clients between two protocols.
        if (Config.socks_port != 0 && Config.socks_port == Config.port) {
            char message[64];
            snprintf(message, sizeof message, "socks_port %d is also the HTTP port",
                     Config.socks_port);
            config_error(&errors, config_file_name, 0, message);
        }
        tls_settings_read(file, &pair, &errors);
    }
    if (errors.count != 0) {
        show_config_errors(errors);
        result = EX_CONFIG;
    } else {
        apply_log_names(file);
        apply_reloadable(file);
        auth_settings_apply(file, &users);
        overridden = file.given & options_given;
        tls_settings_apply(file, &pair);
        if (check_config_only) {
            char line[96];
            for (size_t i = 0; next_override(&i, line, sizeof line);)
                printf("%s\n", line);
            printf("%s: ok\n", config_file_name);
            fflush(stdout);
            result = 0;
        }
    }
    auth_file_free(&users);
    tls_pair_free(&pair);
    file_settings_free(file);
    config_errors_free(errors);
    return result;
}

void reload_settings()
{
    if (config_file_name == nullptr)
        return;
    Stats.reloads++;
    FileSettings file;
    ConfigErrors errors = {};
    AuthFile users = {};
    if (read_config_file(config_file_name, &file, &errors) != 0 ||
        auth_settings_read(file, &users, &errors) != 0) {
        Stats.reload_failures++;
        // The logs are reopened all the same, so that a rotation is never
        // left writing to the moved file; the errors go to the new one.
        reopen_logs();
        for (size_t i = 0; i < errors.count; i++)
            log_message(log_file, "%s", errors.items[i]);
        show_config_errors(errors);
        log_message(log_file, "reload of %s failed: the settings stay as they were",
                    config_file_name);
    } else {
        char ignored[128];
        ignored_settings(file, ignored, sizeof ignored);
        apply_log_names(file);
        apply_reloadable(file);
        auth_settings_apply(file, &users);
        overridden = file.given & options_given;
        reopen_logs();
        log_overridden_settings();
        tls_settings_reload(file);
        if (ignored[0] != '\0')
            log_message(log_file, "reload leaves %s as they were: they take effect on a restart",
                        ignored);
        log_message(log_file, "reloaded %s", config_file_name);
    }
    auth_file_free(&users);
    file_settings_free(file);
    config_errors_free(errors);
}
