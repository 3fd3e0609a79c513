/*
 * Points the stream's descriptor at a temporary file until destruction, then restores the saved
 * original; each step flushes first, so buffered output reaches the right file.
 */
#include "capture.h"

#include <unistd.h>

namespace tarn_test {

Capture::Capture(FILE* stream) : stream_(stream), fd_(fileno(stream))
{
    fflush(stream_);
    saved_ = dup(fd_);
    tmp_ = tmpfile();
    dup2(fileno(tmp_), fd_);
}

Capture::~Capture()
{
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    fclose(tmp_);
}

std::string Capture::Take()
{
    fflush(stream_);
    std::string s;
    char buf[4096];
    rewind(tmp_);
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), tmp_)) > 0) {
        s.append(buf, n);
    }
    // The file is emptied so that the next Take returns only later output.
    if (ftruncate(fileno(tmp_), 0) != 0) {
        s += "<capture truncate failed>";
    }
    rewind(tmp_);
    return s;
}

}  // namespace tarn_test
