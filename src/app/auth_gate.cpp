// Proxy authentication at run time.  Writes the gate's settings, the
// request_gate and request_gate_cancel hooks, the user notes of the exchanges it judges, and the
// password file in use (auth_install_file).
//
// The check's tag is the client record's address: a record that closes
// while its check is under way cancels it before it is freed, so a tag
// handed back always names a live record.
#include "app/auth_gate.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/auth_cache.hpp"
#include "app/auth_check.hpp"
#include "app/readiness.hpp"
#include "http/exchange.hpp"
#include "http/field_names.hpp"
#include "http/handle_request.hpp"
#include "http/pages.hpp"
#include "http/proxy_auth.hpp"
#include "log/auth_stats.hpp"
#include "log/clock.hpp"
#include "log/xmalloc.hpp"
#include "net/networks.hpp"

namespace {

bool gate_on = false;
NetworkList exempt = {};
char realm[AUTH_REALM_MAX + 1] = "";
char page[PAGE_BUFFER_SIZE];
int page_len = -1;
// The 407 of a throttled client, formatted for each answer: it says how
// long the throttle lasts.
char throttled_page[PAGE_BUFFER_SIZE];

void add_error(ConfigErrors* errors, const char* text)
{
    errors->items =
        static_cast<char**>(grow_array(errors->items, errors->count, &errors->cap, sizeof(char*)));
    errors->items[errors->count++] = xstrdup(text);
}

GateAnswer ask()
{
    return {GATE_ASK, page, page_len};
}

// The 407 for a client refused without a check, or refused by a check that
// ended as its client became throttled: it tells the client to stop, and
// when it may try again.
GateAnswer ask_throttled(const sockaddr* from)
{
    long left_ms = auth_throttled_for_ms(from, monotonic_ms());
    if (left_ms <= 0)
        return ask();
    char message[sizeof AUTH_THROTTLED_FORMAT + 24];
    snprintf(message, sizeof message, AUTH_THROTTLED_FORMAT, (left_ms + 999) / 1000);
    int len = format_auth_page(throttled_page, sizeof throttled_page, realm, message);
    return len > 0 ? GateAnswer{GATE_ASK, throttled_page, len} : ask();
}

void note_user(Exchange* ex, const char* user)
{
    free(ex->notes.user);
    ex->notes.user = user != nullptr ? xstrdup(user) : nullptr;
}

GateAnswer judge(Conn* rec, const MessageHead& head)
{
    Exchange* ex = exchange_of(rec);
    ExchangeState state = ex->state;
    exchange_step(ex, EV_CHECK_TAKEN);
    const auto* from = reinterpret_cast<const sockaddr*>(&rec->addr);
    if (state == EX_CHECK_GRANTED)
        return {GATE_PASS, nullptr, 0};
    if (state == EX_CHECK_REFUSED)
        return ask_throttled(from);
    if (!gate_on)
        return {GATE_PASS, nullptr, 0};
    if (network_list_contains(exempt, from))
        return {GATE_PASS, nullptr, 0};
    const HeadField* field = find_field(head, FIELD_PROXY_AUTHORIZATION);
    if (field == nullptr)
        return ask();
    AuthAnswer answer =
        auth_submit(field->value, from, reinterpret_cast<uintptr_t>(rec), monotonic_ms());
    switch (answer.verdict) {
    case AUTH_GRANTED: note_user(ex, answer.user); return {GATE_PASS, nullptr, 0};
    case AUTH_QUEUED: return {GATE_PARKED, nullptr, 0};
    case AUTH_BUSY: return {GATE_BUSY, nullptr, 0};
    case AUTH_THROTTLED: return ask_throttled(from);
    case AUTH_REFUSED: break;
    }
    return ask();
}

void resume(uint64_t tag, bool granted, const char* user, void*)
{
    auto* rec = reinterpret_cast<Conn*>(static_cast<uintptr_t>(tag));
    Exchange* ex = exchange_of(rec);
    if (ex == nullptr || ex->client != rec || ex->state != EX_CHECKING)
        return;
    exchange_step(ex, granted ? EV_CHECK_GRANTED : EV_CHECK_REFUSED);
    if (granted)
        note_user(ex, user);
    queue_conn(rec);
}

// A client that closes while its check is under way takes it back, so a
// tag handed back always names a live record.
void cancel(Conn* rec)
{
    auth_cancel(reinterpret_cast<uintptr_t>(rec));
}

} // namespace

size_t auth_settings_read(const FileSettings& file, AuthFile* users, ConfigErrors* errors)
{
    *users = {};
    if ((file.given & SET_AUTH_FILE) == 0)
        return 0;
    AuthFileErrors faults = {};
    size_t n = read_auth_file(file.auth_file, users, &faults);
    for (size_t i = 0; i < faults.count; i++)
        add_error(errors, faults.items[i].text);
    auth_file_errors_free(&faults);
    if (n != 0)
        auth_file_free(users);
    return n;
}

void auth_settings_apply(FileSettings& file, AuthFile* users)
{
    gate_on = (file.given & SET_AUTH_FILE) != 0;
    network_list_free(exempt);
    exempt = file.auth_exempt;
    file.auth_exempt = {};
    snprintf(realm, sizeof realm, "%s",
             (file.given & SET_AUTH_REALM) != 0 ? file.auth_realm : DEFAULT_AUTH_REALM);
    page_len = format_auth_page(page, sizeof page, realm);
    // Every success remembered is forgotten with the file it was judged by.
    auth_install_file(users);
    request_gate = judge;
    request_gate_cancel = cancel;
}

int auth_gate_start()
{
    request_gate = judge;
    request_gate_cancel = cancel;
    if (auth_check_start() != 0)
        return -1;
    return watch_signals(auth_check_fd());
}

void auth_gate_collect()
{
    auth_collect(resume, nullptr, monotonic_ms());
}

bool auth_gate_on()
{
    return gate_on;
}

bool auth_gate_asks(const Conn* rec)
{
    return gate_on && !network_list_contains(exempt, reinterpret_cast<const sockaddr*>(&rec->addr));
}

GateVerdict auth_gate_check_pair(Conn* rec, std::string_view user, std::string_view password)
{
    // The value an HTTP client would send, so that the remembered
    // successes, the throttle and the counters are the same for both.  A
    // name with a colon would read back as another name.
    if (user.find(':') != std::string_view::npos) {
        AuthStats.failed++;
        return GATE_ASK;
    }
    char value[BASIC_VALUE_FOR_255];
    size_t n = basic_credentials_value(user, password, value, sizeof value);
    const auto* from = reinterpret_cast<const sockaddr*>(&rec->addr);
    AuthAnswer answer = auth_submit(std::string_view(value, n), from,
                                    reinterpret_cast<uintptr_t>(rec), monotonic_ms());
    explicit_bzero(value, sizeof value);
    Exchange* ex = exchange_of(rec);
    switch (answer.verdict) {
    case AUTH_GRANTED: note_user(ex, answer.user); return GATE_PASS;
    case AUTH_QUEUED: exchange_step(ex, EV_HEAD_PARKED); return GATE_PARKED;
    case AUTH_BUSY: return GATE_BUSY;
    case AUTH_REFUSED:
    case AUTH_THROTTLED: break;
    }
    return GATE_ASK;
}
