/*
 * Swaps descriptor 2 rather than the stderr stream, so writes that bypass stdio are caught too.
 */
#include "support/capture.hpp"

#include <unistd.h>

std::string read_stream(FILE* f)
{
    fflush(f);
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

StderrCapture::StderrCapture()
{
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
}

StderrCapture::~StderrCapture()
{
    // Flushed before the swap, so any buffered text still lands in the file.
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    fclose(file_);
}

std::string StderrCapture::text()
{
    fflush(stderr);
    return read_stream(file_);
}
