// The settings file's parser.  Each line is cut into words first (quotes
// and escapes undone), then the first word names the setting and the rest
// are its values.  A line with an error adds its message and nothing
// else; the lines after it are read all the same, so one run reports
// every error of the file.
#include "app/config_file.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "app/route_settings.hpp"
#include "http/proxy_auth.hpp"
#include "http/request_line.hpp"
#include "http/via.hpp"
#include "log/numbers.hpp"
#include "log/xmalloc.hpp"

namespace {

// The longest line, and the most words on one.
constexpr size_t LINE_MAX_BYTES = 4096;
constexpr size_t WORDS_MAX = 64;

// The text array cannot overflow. Words are parted by at least one blank, so each word's NUL takes
// the place of a separator, and only the last needs a byte more. A line of 4096 letters fills 4096
// bytes and its NUL the 4097th.
struct Words {
    std::array<char, LINE_MAX_BYTES + 1> text; // the words one after the other, each NUL-ended
    std::array<const char*, WORDS_MAX> word;
    std::array<size_t, WORDS_MAX> len;
    size_t count;
};

// Cuts line into words; returns null, or what is wrong with the line.
const char* split_words(std::string_view line, Words* out)
{
    // The writes to out->text below are not checked one by one; this limit alone keeps them inside
    // the array.
    if (line.size() > LINE_MAX_BYTES)
        return "line too long";
    out->count = 0;
    size_t at = 0; // next free byte of out->text
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        // A "#" starts a comment only where a word could start: in "log a#b" it stays part of the
        // value.
        if (i == line.size() || line[i] == '#')
            return nullptr;
        // Tested only once another word is known to begin, so 64 words followed by blanks or a
        // comment still pass. The setting's name counts as one of them, which leaves room for 63
        // values.
        if (out->count == WORDS_MAX)
            return "too many values";
        size_t start = at;
        // Quotes allow blanks, "#" and the empty value in a word. A backslash is special only in
        // here; in a bare word it is copied as it stands.
        if (line[i] == '"') {
            i++;
            for (;;) {
                if (i == line.size())
                    return "unterminated quoted value";
                char c = line[i++];
                if (c == '"')
                    break;
                if (c == '\\') {
                    if (i == line.size() || (line[i] != '"' && line[i] != '\\'))
                        return "bad escape in a quoted value (only \\\" and \\\\)";
                    c = line[i++];
                }
                out->text[at++] = c;
            }
            if (i < line.size() && line[i] != ' ' && line[i] != '\t')
                return "text right after a quoted value";
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
                if (line[i] == '"')
                    return "a quote inside a value";
                out->text[at++] = line[i++];
            }
        }
        // The pointers lead into out->text itself, so they hold only until the next call with the
        // same Words, and a copied Words would still point at the first one's text.
        out->word[out->count] = out->text.data() + start;
        out->len[out->count] = at - start;
        out->count++;
        out->text[at++] = '\0';
    }
}

bool has_control_byte(std::string_view line)
{
    for (char c : line) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be refused as control characters. NUL is refused here too, so a word's
        // NUL-ended form and its stored length agree.
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return true;
    }
    return false;
}

// Seconds, or minutes with "m"; a bare number or "s" is seconds.  The
// value in milliseconds, or -1.
long parse_time_ms(std::string_view text, bool zero_allowed)
{
    long scale = 1000;
    if (!text.empty() && (text.back() == 's' || text.back() == 'm')) {
        scale = text.back() == 'm' ? 60000 : 1000;
        text.remove_suffix(1);
    }
    // The limit is divided by the scale first, so the product below cannot pass SETTING_TIME_MAX_S
    // in milliseconds. "2m" is read as 2 and becomes 2 * 60000 = 120000.
    long value = parse_decimal(text, SETTING_TIME_MAX_S * 1000 / scale);
    if (value < 0 || (value == 0 && !zero_allowed))
        return -1;
    return value * scale;
}

// A load average: digits with an optional fraction, 0 or more.
int parse_load(const char* text, float* out)
{
    // strtof by itself would skip leading blanks and take a sign, "inf" or "nan"; the test of the
    // first character shuts these out.
    if (!((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return -1;
    char* end = nullptr;
    float value = strtof(text, &end);
    // Refuses a lone "." (nothing converted), trailing text as in "1.5x", and a number such as
    // "1e99" that overflows a float to infinity.
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0.0f)
        return -1;
    *out = value;
    return 0;
}

// *field must be null or a malloc'd string the settings own. The old one is freed before the copy,
// so text must not point into it.
void replace_string(char** field, const char* text)
{
    free(*field);
    *field = xstrdup(text);
}

enum ValueKind {
    ONE_VALUE,  // exactly one value
    SOME_VALUES // one or more
};

struct Setting {
    const char* name;
    SettingBit bit;
    ValueKind kind;
    bool repeatable;
    char option;          // the command-line option that gives it, or '\0'
    const char* built_in; // SettingInfo::built_in
};

// The manual pages and contrib/quillmere.conf are checked against this
// table (tests/man_page_check), and a test reads every built_in value
// back to make sure it is the default the program applies.
constexpr Setting SETTINGS[] = {
    {"port", SET_PORT, ONE_VALUE, false, 'p', "8080"},
    {"listen", SET_LISTEN, ONE_VALUE, false, 'b', nullptr},
    {"log", SET_LOG, ONE_VALUE, false, 'l', "quillmere.log"},
    {"access_log", SET_ACCESS_LOG, ONE_VALUE, false, 'L', nullptr},
    {"stathost", SET_STATHOST, ONE_VALUE, false, 's', "quillmere.stats"},
    {"user", SET_USER, ONE_VALUE, false, 'u', "nobody"},
    {"max_load", SET_MAX_LOAD, ONE_VALUE, false, 'w', "0"},
    {"allow_clients", SET_CLIENTS, SOME_VALUES, true, 'A',
     "127.0.0.0/8 ::1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 fc00::/7 169.254.0.0/16 fe80::/10"},
    {"refuse_destinations", SET_REFUSED, SOME_VALUES, true, 'X', nullptr},
    {"tunnel_ports", SET_TUNNEL_PORTS, ONE_VALUE, false, 't', nullptr},
    {"reuse_port", SET_REUSE_PORT, ONE_VALUE, false, 'r', "off"},
    {"idle_timeout", SET_IDLE, ONE_VALUE, false, '\0', "60"},
    {"tunnel_idle_timeout", SET_TUNNEL_IDLE, ONE_VALUE, false, '\0', nullptr},
    {"keepalive_timeout", SET_KEEPALIVE, ONE_VALUE, false, '\0', nullptr},
    {"connect_timeout", SET_CONNECT, ONE_VALUE, false, '\0', "10"},
    {"lookup_timeout", SET_LOOKUP, ONE_VALUE, false, '\0', "5"},
    {"auth_file", SET_AUTH_FILE, ONE_VALUE, false, '\0', nullptr},
    {"auth_realm", SET_AUTH_REALM, ONE_VALUE, false, '\0', "quillmere"},
    {"auth_exempt", SET_AUTH_EXEMPT, SOME_VALUES, true, '\0', nullptr},
    {"pool_idle_per_origin", SET_POOL_IDLE_PER_ORIGIN, ONE_VALUE, false, '\0', "auto"},
    {"pool_idle_total", SET_POOL_IDLE_TOTAL, ONE_VALUE, false, '\0', "auto"},
    {"pool_max_requests", SET_POOL_MAX_REQUESTS, ONE_VALUE, false, '\0', "1000"},
    {"pool_max_age", SET_POOL_MAX_AGE, ONE_VALUE, false, '\0', "60m"},
    {"socks_port", SET_SOCKS_PORT, ONE_VALUE, false, '\0', "off"},
    {"socks_handshake_timeout", SET_SOCKS_HANDSHAKE, ONE_VALUE, false, '\0', "10"},
    {"via", SET_VIA, ONE_VALUE, false, '\0', "on"},
    {"via_name", SET_VIA_NAME, ONE_VALUE, false, '\0', nullptr},
    {"tls_port", SET_TLS_PORT, ONE_VALUE, false, '\0', nullptr},
    {"tls_cert", SET_TLS_CERT, ONE_VALUE, false, '\0', nullptr},
    {"tls_key", SET_TLS_KEY, ONE_VALUE, false, '\0', nullptr},
    {"tls_handshake_timeout", SET_TLS_HANDSHAKE, ONE_VALUE, false, '\0', "10"},
};
constexpr size_t SETTING_COUNT = sizeof SETTINGS / sizeof SETTINGS[0];

const Setting* find_setting(std::string_view name)
{
    for (const Setting& s : SETTINGS) {
        if (name == s.name)
            return &s;
    }
    return nullptr;
}

// A value as a message may show it: at most 80 bytes, control bytes as "?".
void shown_value(const char* value, char* out, size_t size)
{
    size_t n = 0;
    // Stopping while n + 4 < size keeps room for the "..." and the NUL. With the caller's 100
    // bytes the limit of 80 comes first, so the longest result is 83 characters.
    for (; value[n] != '\0' && n + 4 < size && n < 80; n++) {
        auto u = static_cast<unsigned char>(value[n]);
        out[n] = u < 0x20 || u == 0x7f ? '?' : value[n];
    }
    if (value[n] != '\0' && n + 4 <= size) {
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n] = '\0';
}

// Takes one value of a setting into out; 0, or -1 when it is bad.
int take_value(const Setting& s, const char* value, size_t len, FileSettings* out)
{
    std::string_view text(value, len);
    Network network;
    switch (s.bit) {
    case SET_PORT:
    case SET_SOCKS_PORT:
    case SET_TLS_PORT: {
        // "off" turns the SOCKS port off, and 0 the plain one (beside a
        // TLS port); the TLS port needs a number.
        bool off = s.bit == SET_SOCKS_PORT && text == "off";
        long port = off ? 0 : parse_decimal(text, 65535);
        if (port < 0 || (port == 0 && !off && s.bit != SET_PORT))
            return -1;
        int* field = s.bit == SET_PORT         ? &out->port
                     : s.bit == SET_SOCKS_PORT ? &out->socks_port
                                               : &out->tls_port;
        *field = static_cast<int>(port);
        return 0;
    }
    case SET_TLS_CERT:
    case SET_TLS_KEY:
        if (len == 0)
            return -1;
        replace_string(s.bit == SET_TLS_CERT ? &out->tls_cert : &out->tls_key, value);
        return 0;
    case SET_LISTEN: return parse_bind_address(text, &out->listen, &out->listen_len);
    case SET_LOG:
    case SET_ACCESS_LOG:
        // An empty name could never be opened.
        if (len == 0)
            return -1;
        replace_string(s.bit == SET_LOG ? &out->log : &out->access_log, value);
        return 0;
    case SET_STATHOST: replace_string(&out->stathost, value); return 0;
    case SET_USER: replace_string(&out->user, value); return 0;
    case SET_MAX_LOAD: return parse_load(value, &out->max_load);
    case SET_CLIENTS:
    case SET_REFUSED:
        if (parse_network(text, &network) != 0)
            return -1;
        network_list_add(s.bit == SET_CLIENTS ? out->clients : out->refused, network);
        return 0;
    case SET_TUNNEL_PORTS: {
        PortList ports = {};
        if (parse_port_list(text, &ports) != 0)
            return -1;
        port_list_free(out->tunnel_ports);
        out->tunnel_ports = ports;
        return 0;
    }
    case SET_REUSE_PORT:
    case SET_VIA:
        if (text == "on" || text == "off") {
            (s.bit == SET_VIA ? out->via : out->reuse_port) = text == "on";
            return 0;
        }
        return -1;
    case SET_VIA_NAME:
        // The name goes into every Via field as it is written.
        if (len > VIA_NAME_MAX || !is_token(text))
            return -1;
        replace_string(&out->via_name, value);
        return 0;
    case SET_AUTH_FILE:
        if (len == 0)
            return -1;
        replace_string(&out->auth_file, value);
        return 0;
    case SET_AUTH_REALM:
        if (!auth_realm_valid(text))
            return -1;
        replace_string(&out->auth_realm, value);
        return 0;
    case SET_AUTH_EXEMPT:
        if (parse_network(text, &network) != 0)
            return -1;
        network_list_add(out->auth_exempt, network);
        return 0;
    case SET_POOL_IDLE_PER_ORIGIN:
    case SET_POOL_IDLE_TOTAL: {
        long n = text == "auto" ? POOL_BOUND_AUTO : parse_decimal(text, SETTING_COUNT_MAX);
        if (n < 0 && text != "auto")
            return -1;
        *(s.bit == SET_POOL_IDLE_TOTAL ? &out->pool_idle_total : &out->pool_idle_per_origin) = n;
        return 0;
    }
    case SET_POOL_MAX_REQUESTS:
        out->pool_max_requests = parse_decimal(text, SETTING_COUNT_MAX);
        return out->pool_max_requests < 0 ? -1 : 0;
    case SET_POOL_MAX_AGE:
        out->pool_max_age_ms = parse_time_ms(text, true);
        return out->pool_max_age_ms < 0 ? -1 : 0;
    case SET_IDLE:
    case SET_TUNNEL_IDLE:
    case SET_KEEPALIVE:
    case SET_CONNECT:
    case SET_LOOKUP:
    case SET_SOCKS_HANDSHAKE:
    case SET_TLS_HANDSHAKE: {
        long ms = parse_time_ms(text, s.bit == SET_TUNNEL_IDLE);
        if (ms < 0)
            return -1;
        long* field = s.bit == SET_IDLE              ? &out->idle_ms
                      : s.bit == SET_TUNNEL_IDLE     ? &out->tunnel_idle_ms
                      : s.bit == SET_KEEPALIVE       ? &out->keepalive_ms
                      : s.bit == SET_CONNECT         ? &out->connect_ms
                      : s.bit == SET_LOOKUP          ? &out->lookup_ms
                      : s.bit == SET_SOCKS_HANDSHAKE ? &out->socks_handshake_ms
                                                     : &out->tls_handshake_ms;
        *field = ms;
        return 0;
    }
    }
    return -1;
}

// The parent, direct, allow_hosts and refuse_hosts lines, which keep
// their order and may repeat; read into out->routes.
RouteSettingResult take_route_line(const Words& words, FileSettings* out, char* message,
                                   size_t size)
{
    // These views point into words, which the next line overwrites. The caller has already skipped
    // empty lines; with no words at all, words.count - 1 would wrap round.
    std::array<std::string_view, WORDS_MAX> values;
    for (size_t w = 1; w < words.count; w++)
        values[w - 1] = std::string_view(words.word[w], words.len[w]);
    return take_route_setting(std::string_view(words.word[0], words.len[0]), values.data(),
                              words.count - 1, &out->routes, message, size);
}

size_t line_of(const size_t* first_line, SettingBit bit)
{
    for (size_t i = 0; i < sizeof SETTINGS / sizeof SETTINGS[0]; i++)
        if (SETTINGS[i].bit == bit)
            return first_line[i];
    return 0;
}

// The TLS lines belong together: a port needs its pair, a pair its port,
// and the plain listener may be off only while the TLS one is on.
void check_tls_lines(const char* file_name, const size_t* first_line, const FileSettings* out,
                     ConfigErrors* errors)
{
    unsigned given = out->given;
    bool port_on = (given & SET_TLS_PORT) != 0;
    if (port_on && (given & (SET_TLS_CERT | SET_TLS_KEY)) != (SET_TLS_CERT | SET_TLS_KEY))
        config_error(errors, file_name, line_of(first_line, SET_TLS_PORT),
                     "tls_port needs tls_cert and tls_key");
    for (SettingBit bit : {SET_TLS_CERT, SET_TLS_KEY}) {
        if (!port_on && (given & bit) != 0)
            config_error(errors, file_name, line_of(first_line, bit),
                         bit == SET_TLS_CERT ? "tls_cert needs tls_port"
                                             : "tls_key needs tls_port");
    }
    if ((given & SET_PORT) != 0 && out->port == 0 && !port_on)
        config_error(errors, file_name, line_of(first_line, SET_PORT),
                     "port 0 turns the plain listener off: it needs tls_port");
}

// The checks of lines that belong together run after the last line, but
// a reader takes the errors in the file's order: those from the first
// error on are put in line order, each line's in the order they came.
void sort_by_line(const char* file_name, ConfigErrors* errors, size_t first)
{
    size_t prefix = strlen(file_name) + 1;
    auto line = [prefix](const char* e) { return strtoul(e + prefix, nullptr, 10); };
    std::stable_sort(errors->items + first, errors->items + errors->count,
                     [&line](const char* a, const char* b) { return line(a) < line(b); });
}

} // namespace

void config_error(ConfigErrors* errors, const char* file_name, size_t line, const char* message)
{
    // The 32 spare bytes cover the punctuation, a line number of up to 20 digits and the NUL.
    size_t size = strlen(file_name) + strlen(message) + 32;
    auto* text = static_cast<char*>(xmalloc(size));
    if (line == 0)
        snprintf(text, size, "%s: %s", file_name, message);
    else
        snprintf(text, size, "%s:%zu: %s", file_name, line, message);
    // Room grows 8, 16, 32 and so on. Only the pointers move to the new array; the message strings
    // stay where they are and belong to the list.
    if (errors->count == errors->cap) {
        size_t cap = errors->cap == 0 ? 8 : errors->cap * 2;
        auto* items = static_cast<char**>(xmalloc(cap * sizeof(char*)));
        if (errors->count > 0)
            memcpy(items, errors->items, errors->count * sizeof(char*));
        free(errors->items);
        errors->items = items;
        errors->cap = cap;
    }
    errors->items[errors->count++] = text;
}

size_t parse_config_text(const char* file_name, std::string_view text, FileSettings* out,
                         ConfigErrors* errors)
{
    size_t before = errors->count;
    // The line each setting was first given on, for the repeat message.
    std::array<size_t, SETTING_COUNT> first_line = {};
    Words words;
    std::array<char, 256> message;
    std::array<char, 100> shown;
    size_t number = 0;
    while (!text.empty()) {
        number++;
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        const char* wrong =
            has_control_byte(line) ? "a control character" : split_words(line, &words);
        if (wrong != nullptr) {
            config_error(errors, file_name, number, wrong);
            continue;
        }
        if (words.count == 0)
            continue;
        RouteSettingResult route = take_route_line(words, out, message.data(), message.size());
        if (route == ROUTE_SETTING_BAD)
            config_error(errors, file_name, number, message.data());
        if (route != ROUTE_SETTING_OTHER)
            continue;
        const Setting* s = find_setting(std::string_view(words.word[0], words.len[0]));
        if (s == nullptr) {
            shown_value(words.word[0], shown.data(), shown.size());
            snprintf(message.data(), message.size(), "unknown setting \"%s\"", shown.data());
            config_error(errors, file_name, number, message.data());
            continue;
        }
        size_t index = static_cast<size_t>(s - SETTINGS);
        if (words.count == 1) {
            snprintf(message.data(), message.size(), "%s needs a value", s->name);
            config_error(errors, file_name, number, message.data());
            continue;
        }
        if (s->kind == ONE_VALUE && words.count > 2) {
            snprintf(message.data(), message.size(), "%s takes one value", s->name);
            config_error(errors, file_name, number, message.data());
            continue;
        }
        if (!s->repeatable && first_line[index] != 0) {
            snprintf(message.data(), message.size(), "%s given twice, first on line %zu", s->name,
                     first_line[index]);
            config_error(errors, file_name, number, message.data());
            continue;
        }
        if (first_line[index] == 0)
            first_line[index] = number;
        for (size_t w = 1; w < words.count; w++) {
            if (take_value(*s, words.word[w], words.len[w], out) != 0) {
                shown_value(words.word[w], shown.data(), shown.size());
                snprintf(message.data(), message.size(), "bad value \"%s\" for %s", shown.data(),
                         s->name);
                config_error(errors, file_name, number, message.data());
                continue;
            }
            out->given |= s->bit;
        }
    }
    check_tls_lines(file_name, first_line.data(), out, errors);
    sort_by_line(file_name, errors, before);
    return errors->count - before;
}

bool setting_info(size_t i, SettingInfo* out)
{
    if (i < SETTING_COUNT) {
        const Setting& s = SETTINGS[i];
        *out = {s.name, s.bit, s.option, s.built_in};
        return true;
    }
    i -= SETTING_COUNT;
    if (i < ROUTE_SETTING_NAMES.size()) {
        *out = {ROUTE_SETTING_NAMES[i], 0, '\0', nullptr};
        return true;
    }
    return false;
}

void file_settings_free(FileSettings& settings)
{
    free(settings.log);
    free(settings.access_log);
    free(settings.stathost);
    free(settings.user);
    network_list_free(settings.clients);
    network_list_free(settings.refused);
    port_list_free(settings.tunnel_ports);
    free(settings.auth_file);
    free(settings.auth_realm);
    free(settings.via_name);
    network_list_free(settings.auth_exempt);
    host_rules_free(settings.routes);
    free(settings.tls_cert);
    free(settings.tls_key);
    settings = {};
}

// Frees the strings as well as the array, so each message must be its own heap copy. The emptied
// list can be filled again.
void config_errors_free(ConfigErrors& errors)
{
    for (size_t i = 0; i < errors.count; i++)
        free(errors.items[i]);
    free(errors.items);
    errors = {};
}
