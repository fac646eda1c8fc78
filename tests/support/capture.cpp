/*
 * Swaps the descriptor beneath the stream, so writes made straight to the descriptor are caught
 * too; the flush before each swap makes buffered text land on the side it was written for.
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

StderrCapture::StderrCapture(FILE* stream) : stream_(stream)
{
    fflush(stream_);
    file_ = tmpfile();
    saved_ = dup(fileno(stream_));
    dup2(fileno(file_), fileno(stream_));
}

StderrCapture::~StderrCapture()
{
    fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    fclose(file_);
}

std::string StderrCapture::text()
{
    fflush(stream_);
    return read_stream(file_);
}
