// The causes of origin failures as data: one row per cause with its words,
// its label and whether it is a bound that ran out.
#include "net/failure_cause.hpp"

#include <ares.h>
#include <cerrno>

#include "log/stats.hpp"

// Maps errno values and c-ares statuses to causes through two switches, and reads a cause's words,
// label or timeout flag from one constant table. Nothing is written at run time, so calls need no
// order. The enum value is the table index, so a new cause needs its row at the same position.
static_assert(CAUSE_COUNT <= ORIGIN_FAILURE_KINDS,
              "Stats.origin_failures has a slot for every cause");

namespace {

// A row left out at the end of CAUSES still compiles, but its two pointers are then null.
struct CauseRow {
    const char* words;
    const char* label;
    bool timeout;
};

// In FailureCause order.
constexpr CauseRow CAUSES[CAUSE_COUNT] = {
    {"no failure", "none", false},
    {"connection refused", "refused", false},
    {"timed out", "timed_out", true},
    {"network unreachable", "network_unreachable", false},
    {"host unreachable", "host_unreachable", false},
    {"connection reset", "reset", false},
    {"connection not permitted", "not_permitted", false},
    {"no local address available", "no_local_address", false},
    {"connection failed", "connect_failed", false},
    {"no such name", "no_such_name", false},
    {"no address for the name", "no_address", false},
    {"name server did not answer", "name_server_silent", true},
    {"name server failed", "name_server_failed", false},
    {"name server unreachable", "name_server_unreachable", false},
    {"bad name", "bad_name", false},
    {"lookup failed", "lookup_failed", false},
    {"connection closed", "closed", false},
};

// The enum is unsigned, so one upper check covers every value: CAUSE_COUNT or above reads row 0.
const CauseRow& row_of(FailureCause cause)
{
    return CAUSES[cause < CAUSE_COUNT ? cause : CAUSE_NONE];
}

} // namespace

FailureCause cause_of_errno(int err)
{
    switch (err) {
    case ECONNREFUSED: return CAUSE_REFUSED;
    case ETIMEDOUT: return CAUSE_TIMED_OUT;
    case ENETUNREACH:
    case ENETDOWN: return CAUSE_NET_UNREACHABLE;
    case EHOSTUNREACH:
    case EHOSTDOWN: return CAUSE_HOST_UNREACHABLE;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return CAUSE_RESET;
    case EACCES:
    case EPERM: return CAUSE_NOT_PERMITTED;
    case EADDRNOTAVAIL:
    // On a connect, both errors concern the local end, not the origin.
    case EADDRINUSE: return CAUSE_NO_LOCAL_ADDRESS;
    default: return CAUSE_CONNECT_FAILED;
    }
}

FailureCause cause_of_ares_status(int status)
{
    switch (status) {
    case ARES_SUCCESS:
    case ARES_ENODATA: return CAUSE_NO_ADDRESS;
    case ARES_ENOTFOUND: return CAUSE_NO_SUCH_NAME;
    case ARES_ETIMEOUT: return CAUSE_NAME_SERVER_SILENT;
    case ARES_EFORMERR:
    case ARES_ESERVFAIL:
    case ARES_ENOTIMP:
    case ARES_EREFUSED:
    case ARES_EBADRESP:
    case ARES_EOF: return CAUSE_NAME_SERVER_FAILED;
    case ARES_ECONNREFUSED: return CAUSE_NAME_SERVER_UNREACHABLE;
    case ARES_EBADNAME:
    case ARES_ENONAME: return CAUSE_BAD_NAME;
    // Failures on this side, such as ARES_ENOMEM or ARES_ECANCELLED, end here too.
    default: return CAUSE_LOOKUP_FAILED;
    }
}

const char* cause_words(FailureCause cause)
{
    return row_of(cause).words;
}

const char* cause_label(FailureCause cause)
{
    return row_of(cause).label;
}

// ETIMEDOUT becomes cause 2, whose row says true; ECONNREFUSED becomes cause 1, whose row says
// false.
bool cause_is_timeout(FailureCause cause)
{
    return row_of(cause).timeout;
}
