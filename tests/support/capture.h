// Captures what the code under test writes to standard output or standard
// error in this process, for byte-exact checks.
#pragma once

#include <stdio.h>

#include <string>

namespace tarn_test {

class Capture {
public:
    explicit Capture(FILE* stream);  // stdout or stderr
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Everything written since the capture began (or since the last Take).
    std::string Take();

private:
    FILE* stream_;
    int fd_;
    int saved_;
    FILE* tmp_;
};

}  // namespace tarn_test
