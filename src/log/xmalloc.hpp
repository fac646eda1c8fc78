// Allocation that never fails for the caller: exhaustion logs a line and
// ends the process with status 71.
#pragma once

#include <cstddef>

// Returns a new block of at least size bytes; never null.  Release with free.
void* xmalloc(size_t size);

// Returns a new copy of text; never null.  Release with free.
char* xstrdup(const char* text);

// Makes every allocation of the C++ library (new-expressions, containers)
// end the process the same way instead of throwing.  Called first in main.
void install_alloc_failure_handler();
