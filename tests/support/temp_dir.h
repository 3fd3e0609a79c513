// Temporary directories and whole-file text for tests that work on files.
#pragma once

#include <string>

namespace tarn_test {

// A fresh directory /tmp/tarn_<tag>_XXXXXX, removed with everything in it
// when the owner goes. path() is empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The file's bytes; empty when it cannot be read.
std::string ReadText(const std::string& path);

// Replaces the file's bytes with text.
void WriteText(const std::string& path, const std::string& text);

}  // namespace tarn_test
