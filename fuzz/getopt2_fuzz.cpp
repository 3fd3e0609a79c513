// Drives the command runner with fuzzed word vectors: words are the input
// split at NUL bytes. Handlers check that every word they get is one of the
// typed words and that none lies beyond them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "getopt2_utl.h"

namespace {

struct Typed {
    char** begin;
    int count;
};

int _check(int argc, char** argv, void* user)
{
    const Typed* t = (const Typed*)user;
    if (argc < 1 || argv < t->begin || argv + argc > t->begin + t->count) {
        abort();
    }
    size_t total = 0;
    for (int i = 0; i < argc; i++) {
        total += strlen(argv[i]);
    }
    return (int)(total & 0x7f) - 64;
}

std::string _many_words()
{
    std::string s;
    for (int i = 0; i < 40; i++) {
        s += "w" + std::to_string(i) + " ";
    }
    return s;
}

const std::string kMany = _many_words();

const GETOPT2_CMD kTable[] = {
    {"config", _check, "set config"},
    {"show config", _check, "show config"},
    {"show rule", _check, nullptr},
    {"del rule", _check, "delete a rule"},
    {"del  all-rule", _check, "delete all rules"},
    {"set-tun", _check, "set tunnel"},
    {"set-tun-by-meta", _check, "set tunnel by meta"},
    {"  a b  c ", _check, "blanks"},
    {"   ", _check, "no words"},
    {kMany.c_str(), _check, "many words"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The candidate listing goes to standard output; keep the run quiet.
    if (!freopen("/dev/null", "w", stdout)) {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    int flags = data[0] & 1;
    std::vector<std::string> words;
    std::string cur;
    for (size_t i = 1; i < size && words.size() < 64; i++) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += (char)data[i];
        }
    }
    if (!cur.empty()) {
        words.push_back(cur);
    }
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    Typed t{argv.data(), (int)words.size()};
    getopt2_Dispatch(kTable, (int)words.size(), argv.data(), flags, &t);
    return 0;
}
