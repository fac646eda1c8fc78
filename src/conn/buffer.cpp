// Growth keeps the unconsumed bytes at the front of a new block, so a
// buffer never holds more than twice what it carries.
#include "conn/buffer.hpp"

#include <cstdlib>
#include <cstring>

#include "log/xmalloc.hpp"

namespace {

constexpr uint32_t MIN_BLOCK = 64;

// One large block kept back when it is released: every relayed read takes
// a block of the read size and gives it back within the same call, so
// reusing one spares the allocator and the page faults of a fresh mapping.
constexpr size_t SPARE_MIN = 64 * 1024;
char* spare = nullptr;
size_t spare_cap = 0;

char* take_block(size_t cap)
{
    if (spare != nullptr && spare_cap == cap) {
        char* block = spare;
        spare = nullptr;
        return block;
    }
    return static_cast<char*>(xmalloc(cap));
}

void give_block(char* block, size_t cap)
{
    if (block == nullptr)
        return;
    if (cap >= SPARE_MIN && spare == nullptr) {
        spare = block;
        spare_cap = cap;
        return;
    }
    free(block);
}

// Moves the bytes to the front of a new block of cap bytes.
void rebuild(ByteBuf& buf, size_t cap)
{
    char* block = take_block(cap);
    if (buf.len > 0)
        memcpy(block, buf.data + buf.start, buf.len);
    give_block(buf.data, buf.cap);
    buf.data = block;
    buf.start = 0;
    buf.cap = static_cast<uint32_t>(cap);
}

} // namespace

char* buf_reserve(ByteBuf& buf, size_t n)
{
    size_t need = buf.len + n;
    if (buf.data == nullptr || buf.start + need > buf.cap) {
        size_t cap = MIN_BLOCK;
        while (cap < need)
            cap *= 2;
        rebuild(buf, cap);
    }
    return buf.data + buf.start + buf.len;
}

void buf_commit(ByteBuf& buf, size_t n)
{
    buf.len += static_cast<uint32_t>(n);
}

void buf_append(ByteBuf& buf, const char* bytes, size_t n)
{
    if (n == 0)
        return;
    memcpy(buf_reserve(buf, n), bytes, n);
    buf_commit(buf, n);
}

void buf_shrink(ByteBuf& buf)
{
    if (buf.len == 0) {
        buf_release(buf);
        return;
    }
    size_t cap = MIN_BLOCK;
    while (cap < buf.len)
        cap *= 2;
    if (cap < buf.cap / 2)
        rebuild(buf, cap);
}

void buf_consume(ByteBuf& buf, size_t n)
{
    if (n >= buf.len) {
        buf_release(buf);
        return;
    }
    buf.start += static_cast<uint32_t>(n);
    buf.len -= static_cast<uint32_t>(n);
}

void buf_release(ByteBuf& buf)
{
    give_block(buf.data, buf.cap);
    buf = ByteBuf{};
}
