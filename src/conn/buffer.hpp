// A byte buffer that holds heap memory only while it holds bytes, so an
// idle connection costs no more than its record.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteBuf {
    char* data;     // null while empty
    uint32_t start; // offset of the first unconsumed byte
    uint32_t len;   // unconsumed bytes from start
    uint32_t cap;   // size of the block at data
};

inline const char* buf_bytes(const ByteBuf& buf)
{
    return buf.data + buf.start;
}
inline size_t buf_size(const ByteBuf& buf)
{
    return buf.len;
}
inline bool buf_empty(const ByteBuf& buf)
{
    return buf.len == 0;
}

// Appends n bytes, growing the block as needed (never fails; see xmalloc).
void buf_append(ByteBuf& buf, const char* bytes, size_t n);

// Drops the first n bytes; the block is released once nothing is left.
void buf_consume(ByteBuf& buf, size_t n);

// Drops every byte and releases the block.
void buf_release(ByteBuf& buf);

// Returns room for at least n more bytes at the end; buf_commit adds the
// bytes written there.
char* buf_reserve(ByteBuf& buf, size_t n);
void buf_commit(ByteBuf& buf, size_t n);

// Moves the bytes into a block of their own size when the block is much
// larger than what it holds, so a buffer that once took a large read does
// not keep its size while it waits.
void buf_shrink(ByteBuf& buf);
