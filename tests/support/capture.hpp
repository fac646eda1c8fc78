// Reading back what a test made the code under test write to a stream or
// to standard error.
#pragma once

#include <cstdio>
#include <string>

// Everything in f from its start, after flushing it.
std::string read_stream(FILE* f);

// Points the descriptor of stream (standard error unless told) at a
// temporary file for the capture's lifetime and puts the old one back
// afterwards.
class StderrCapture {
public:
    explicit StderrCapture(FILE* stream = stderr);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // All that was written to the stream since the capture began.
    std::string text();

private:
    FILE* stream_;
    FILE* file_ = nullptr;
    int saved_ = -1;
};
