// Allocation helpers.  They log through log_message on log_file (standard
// error while the log is not open yet) and exit with status 71, so that no
// caller ever has to handle a null pointer.
#include "log/xmalloc.hpp"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <sysexits.h>

#include "log/log.hpp"

namespace {

void out_of_memory(const char* message)
{
    log_message(log_file, "%s", message);
    exit(EX_OSERR);
}

void new_failed()
{
    out_of_memory("operator new: out of memory!");
}

} // namespace

void* xmalloc(size_t size)
{
    // malloc(0) may return null on success; ask for one byte so that null
    // only ever means exhaustion.
    void* block = malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        out_of_memory("xmalloc: out of memory!");
    return block;
}

void* grow_array(void* items, size_t count, size_t* cap, size_t item_size)
{
    if (count < *cap)
        return items;
    size_t bigger = *cap == 0 ? 8 : *cap * 2;
    void* block = xmalloc(bigger * item_size);
    if (count > 0)
        memcpy(block, items, count * item_size);
    free(items);
    *cap = bigger;
    return block;
}

void* xrealloc(void* block, size_t size)
{
    void* moved = realloc(block, size == 0 ? 1 : size);
    if (moved == nullptr)
        out_of_memory("xrealloc: out of memory!");
    return moved;
}

char* xstrdup(const char* text)
{
    char* copy = strdup(text);
    if (copy == nullptr)
        out_of_memory("xstrdup: out of memory!");
    return copy;
}

void release_free_memory()
{
    malloc_trim(0);
}

void install_alloc_failure_handler()
{
    std::set_new_handler(new_failed);
}
