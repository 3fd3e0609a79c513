// The framing of a client's requests over arbitrary byte streams, with the
// server's answers read beside them: fed all at once, or in pieces split at
// arbitrary points (as reads split them), it lets exactly the same bytes
// pass, ends in the same state with the same heads and Host, and never
// passes more than it was given; the answers never count more requests due
// than passed, and read in pieces they read as when whole. Input: byte 0
// picks the server's answer (bits 0-2 from a list; bit 4: the answer is
// the next byte's count of input bytes instead), when it comes (bit 3: as
// soon as the first head passed, else once the client's bytes wait for
// it) and whether heads may name a Host of 256 bytes at most (bit 5);
// byte 1 seeds the split points; the rest is the client's stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <string>
#include <string_view>

#include "http_req_frame.h"

namespace {

constexpr std::array<std::string_view, 8> kAnswers = {
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n",
    "HTTP/1.1 426 Upgrade Required\r\n",   // not complete: the answer never comes
    "HTTP/1.0 204 No Content\n\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n",
    "HTTP/1.1 200 OK\r\n\r\nuntil the server closes",
};

enum : uint8_t { kEarly = 8, kOwnAnswer = 16, kHostMax = 32 };

struct Run {
    std::string passed;
    int rc = 0;
    HTTP_REQ_FRAME f;
    explicit Run(bool host_max)
    {
        HTTP_FrameInit(&f);
        f.host_max = host_max ? 256 : 0;
    }
    ~Run() { HTTP_FrameFini(&f); }
};

// Feeds stream in pieces whose ends come from seed (0: all at once); the
// answer goes in pieces of one byte, or whole, when it comes.
void _feed(Run* r, std::string_view stream, std::string_view answer, bool early, uint32_t seed)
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
            const bool due = early ? r->f.heads > 0 : r->f.state == HTTP_FRAME_ANSWER;
            if (!due || answered) {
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
    const uint8_t how = data[0];
    const uint32_t seed = data[1] | 0x100u;
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string_view answer = kAnswers[how % kAnswers.size()];
    if (how & kOwnAnswer) {
        const size_t n = rest.empty() ? 0 : (uint8_t)rest[0];
        rest.remove_prefix(rest.empty() ? 0 : 1);
        answer = rest.substr(0, n);
        rest.remove_prefix(answer.size());
    }
    const std::string_view stream = rest;
    const bool early = how & kEarly;
    Run whole(how & kHostMax), split(how & kHostMax);
    _feed(&whole, stream, answer, early, 0);
    _feed(&split, stream, answer, early, seed);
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
    if (whole.f.answers.due > whole.f.heads || split.f.answers.due > split.f.heads) {
        abort();
    }
    // Given at the same point of the client's stream, the answer read a
    // byte at a time reads as when whole.
    if (!early && (whole.f.answers.due != split.f.answers.due
                   || HTTP_FrameReadsAnswers(&whole.f) != HTTP_FrameReadsAnswers(&split.f)
                   || HTTP_FrameAnswered(&whole.f) != HTTP_FrameAnswered(&split.f))) {
        abort();
    }
    return 0;
}
