/*
 * Creates a unique directory under /tmp with mkdtemp and removes it recursively in the destructor,
 * and adds whole-file binary read and write helpers.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tarn_test {

TempDir::TempDir(const std::string& tag)
{
    std::string pattern = "/tmp/tarn_" + tag + "_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, nul-terminated copy of the
    // pattern.
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data())) {
        path_ = tmpl.data();
    }
}

TempDir::~TempDir()
{
    if (ok()) {
        std::error_code ec;
        // The error_code form keeps a removal failure from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tarn_test
