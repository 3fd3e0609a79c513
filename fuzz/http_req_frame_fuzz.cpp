// The framing of a client's requests over arbitrary byte streams: fed all
// at once, or in pieces split at arbitrary points (as reads split them),
// it lets exactly the same bytes pass, ends in the same state with the
// same heads and Host, and never passes more than it was given. Input:
// byte 0 picks the server's answer to an upgrade, byte 1 seeds the split
// points, the rest is the client's stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <string>
#include <string_view>

#include "http_req_frame.h"

namespace {

constexpr std::array<std::string_view, 5> kAnswers = {
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n",
    "HTTP/1.1 426 Upgrade Required\r\n",   // not complete: the answer never comes
    "HTTP/1.0 204 No Content\n\n",
};

struct Run {
    std::string passed;
    int rc = 0;
    HTTP_REQ_FRAME f;
    Run() { HTTP_FrameInit(&f); }
    ~Run() { HTTP_FrameFini(&f); }
};

// Feeds stream in pieces whose ends come from seed (0: all at once); the
// answer goes in pieces of one byte, or whole, when the framing waits.
void _feed(Run* r, std::string_view stream, std::string_view answer, uint32_t seed)
{
    std::string held;
    bool answered = false;
    size_t at = 0;
    while (at < stream.size()) {
        size_t n = stream.size() - at;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            n = 1 + (seed >> 16) % (n < 64 ? n : 64);
        }
        held.append(stream.substr(at, n));
        at += n;
        for (;;) {
            uint32_t pass = 0;
            r->rc = HTTP_FrameScan(&r->f, held.data(), (uint32_t)held.size(), &pass);
            if (pass > held.size() || r->rc < -13 || r->rc > 1) {
                abort();
            }
            r->passed.append(held, 0, pass);
            held.erase(0, pass);
            if (r->f.state != HTTP_FRAME_ANSWER || answered) {
                break;
            }
            answered = true;
            for (size_t i = 0; i < answer.size(); i += seed ? 1 : answer.size()) {
                HTTP_FrameAnswer(&r->f, answer.data() + i, seed ? 1 : (uint32_t)answer.size());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::string_view answer = kAnswers[data[0] % kAnswers.size()];
    const uint32_t seed = data[1] | 0x100u;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
    Run whole, split;
    _feed(&whole, stream, answer, 0);
    _feed(&split, stream, answer, seed);
    const LSTR& a = whole.f.host;
    const LSTR& b = split.f.host;
    if (whole.passed != split.passed || whole.rc != split.rc || whole.f.state != split.f.state
        || whole.f.heads != split.f.heads || (a.data == nullptr) != (b.data == nullptr) || a.len != b.len
        || (a.data && memcmp(a.data, b.data, a.len) != 0)) {
        abort();
    }
    if (stream.substr(0, whole.passed.size()) != whole.passed) {
        abort();
    }
    return 0;
}
