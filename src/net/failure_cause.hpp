// Why an origin could not be reached or gave no answer, in the words the
// log and the error page use and the label the metrics page uses.  Pure:
// errno values and c-ares statuses in, causes out.
#pragma once

#include <cstddef>

enum FailureCause : unsigned char {
    CAUSE_NONE = 0,                // no failure
    CAUSE_REFUSED,                 // the origin refused the connection
    CAUSE_TIMED_OUT,               // a connect, or every attempt together, ran out of time
    CAUSE_NET_UNREACHABLE,         // no route to the origin's network
    CAUSE_HOST_UNREACHABLE,        // no route to the origin's host
    CAUSE_RESET,                   // the origin reset the connection
    CAUSE_NOT_PERMITTED,           // the system forbade the connection (a firewall rule)
    CAUSE_NO_LOCAL_ADDRESS,        // no local address or port left to connect from
    CAUSE_CONNECT_FAILED,          // any other connect error
    CAUSE_NO_SUCH_NAME,            // the name does not exist
    CAUSE_NO_ADDRESS,              // the name exists but has no address
    CAUSE_NAME_SERVER_SILENT,      // no name server answered in time
    CAUSE_NAME_SERVER_FAILED,      // a name server answered with an error
    CAUSE_NAME_SERVER_UNREACHABLE, // no name server could be asked
    CAUSE_BAD_NAME,                // the name cannot be looked up at all
    CAUSE_LOOKUP_FAILED,           // any other lookup error
    CAUSE_CLOSED,                  // the origin closed before sending any of its answer
    CAUSE_COUNT
};

// The cause of a failed connect, from its errno (the connect's own, or the
// socket's SO_ERROR after a non-blocking one).  0 is CAUSE_CONNECT_FAILED.
FailureCause cause_of_errno(int err);

// The cause of a failed lookup, from its c-ares status.  ARES_SUCCESS (a
// lookup that found no usable address) is CAUSE_NO_ADDRESS.
FailureCause cause_of_ares_status(int status);

// The cause in words, lower case and without a final stop ("connection
// refused"); never null.  The words fit after "Unable to connect to
// HOST:PORT: " and, for CAUSE_CLOSED and CAUSE_RESET, after "No answer
// from HOST:PORT: ".
const char* cause_words(FailureCause cause);

// The cause as a metrics label value ("refused"); never null.
const char* cause_label(FailureCause cause);

// Whether the cause is a bound that ran out rather than an answer: the
// client then gets 504 instead of 502.
bool cause_is_timeout(FailureCause cause);
