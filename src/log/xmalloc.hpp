// Allocation that never fails for the caller: exhaustion logs a line and
// ends the process with status 71.
#pragma once

#include <cstddef>

// Returns a new block of at least size bytes; never null.  Release with free.
void* xmalloc(size_t size);

// Returns items, moved to a larger block when the count items it holds
// fill *cap (which then grows), so that one more fits; never null.  The
// caller keeps the only pointer to the block.
void* grow_array(void* items, size_t count, size_t* cap, size_t item_size);

// Returns block resized to at least size bytes, moved if need be; never
// null.  A null block is a new one.
void* xrealloc(void* block, size_t size);

// Returns a new copy of text; never null.  Release with free.
char* xstrdup(const char* text);

// Hands the heap's free pages back to the system, so that the process
// shrinks after a burst of connections has come and gone.
void release_free_memory();

// Makes every allocation of the C++ library (new-expressions, containers)
// end the process the same way instead of throwing.  Called first in main.
void install_alloc_failure_handler();
