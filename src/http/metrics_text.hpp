// Appending to a metrics page in its bounded buffer, for every part of the
// page (the counters, the parents' lines, the credential checks' lines).
#pragma once

#include <cstddef>

// Appends the formatted text to buf (size bytes) at *len and moves *len
// past it.  Returns false when it does not fit; *len then stands where it
// stood and buf is NUL-ended there, with nothing of the text.
bool append_text(char* buf, size_t size, size_t* len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
