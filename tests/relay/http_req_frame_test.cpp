// The framing of a client's requests, fed as the relay feeds it: the bytes
// that have not passed yet, each time more arrive, with the server's answer
// read as soon as the first head passed or once the client's bytes wait for
// it. Every case is also fed one byte at a time and split at every point,
// which must pass exactly the same bytes and end in the same state, at
// either time of the answer.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "err_utl.h"
#include "failing_alloc.h"  // so that the copy of the Host can fail
#include "http_head_raw.h"
#include "http_req_frame.h"

namespace {

// What the relay made of a stream.
struct Outcome {
    std::string passed;   // the bytes let through, in order
    int rc = 0;           // of the last scan
    int state = 0;
    uint32_t heads = 0;
    std::string host;     // the first head's, "(none)" without one
    bool operator==(const Outcome& o) const
    {
        return passed == o.passed && rc == o.rc && state == o.state && heads == o.heads && host == o.host;
    }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << "{passed " << o.passed.size() << " bytes, rc " << o.rc << ", state " << o.state << ", heads "
              << o.heads << ", host " << o.host << "}";
}

// When the server's answer comes: as soon as the first head passed (the
// server answers at once, while a body may still pass), or once the
// client's bytes wait for it.
enum AnswerAt { kEarly, kWhenWaited };

// Feeds the client's stream in pieces of the given sizes (the rest in one
// piece); the answer is read when it comes, one byte at a time when
// bytewise, and the client's bytes are read again after it, as the relay
// does. Every head may name a Host of up to 256 bytes, as the capture's
// rule holds.
class Feeder {
public:
    explicit Feeder(const std::string& answer, bool bytewise, AnswerAt at = kWhenWaited)
        : answer_(answer), bytewise_(bytewise), at_(at)
    {
        HTTP_FrameInit(&f_);
        f_.host_max = 256;
    }
    ~Feeder() { HTTP_FrameFini(&f_); }

    Outcome Run(const std::string& stream, const std::vector<size_t>& pieces)
    {
        size_t at = 0;
        for (size_t n : pieces) {
            Feed(stream.substr(at, n));
            at += n;
        }
        Feed(stream.substr(std::min(at, stream.size())));
        Outcome o;
        o.passed = passed_;
        o.rc = rc_;
        o.state = f_.state;
        o.heads = f_.heads;
        o.host = f_.host.data ? std::string(f_.host.data, f_.host.len) : "(none)";
        return o;
    }

    const HTTP_REQ_FRAME& frame() const { return f_; }

private:
    void Feed(const std::string& more)
    {
        held_ += more;
        for (;;) {
            uint32_t pass = 0;
            rc_ = HTTP_FrameScan(&f_, held_.data(), (uint32_t)held_.size(), &pass);
            passed_ += held_.substr(0, pass);
            held_.erase(0, pass);
            const bool due = at_ == kEarly ? f_.heads > 0 : f_.state == HTTP_FRAME_ANSWER;
            if (!due || answered_) {
                return;
            }
            answered_ = true;
            for (size_t i = 0; i < answer_.size(); i += bytewise_ ? 1 : answer_.size()) {
                HTTP_FrameAnswer(&f_, answer_.data() + i, bytewise_ ? 1 : (uint32_t)answer_.size());
            }
        }
    }

    HTTP_REQ_FRAME f_;
    std::string answer_;
    bool bytewise_;
    AnswerAt at_;
    bool answered_ = false;
    std::string held_;
    std::string passed_;
    int rc_ = 0;
};

std::string Get(const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }

const std::string kSwitch = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
const std::string kUpgrade = "GET /ws HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
const std::string kConnect = "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n";
const std::string kFrames = "\x81\x85\x01\x02\x03\x04ihoho GET / HTTP/1.1\r\nHost: b.test\r\n\r\n";
const std::string kUpgradePost =
    "POST / HTTP/1.1\r\nHost: a.test\r\nUpgrade: h2c\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
const std::string kUpgradeChunked =
    "POST / HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunks = "5\r\nhello\r\n0\r\n\r\n";
// A site's file that reads as a switch, in an answer that is none.
const std::string kOkSwitchBody = "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n";
const std::string kHost256 = std::string(249, 'h') + ".a.test";
const std::string kPadded = "a.test:" + std::string(251, '0') + "80";

}  // namespace

TEST(HttpReqFrame, FollowsEveryRequestOfAStream)
{
    const std::string kChunked = "POST /u HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string kBody = "5;name=\"v a\"\r\nhello\r\n" "A \t; x\r\n0123456789\r\n" "0\r\nX-T: 1\r\nX-U: 2\r\n\r\n";
    const std::string kLooksLikeAHead = Get("b.test");   // a body
    const std::string kPost =
        "POST /p HTTP/1.1\r\nHost: a.test\r\nContent-Length: " + std::to_string(kLooksLikeAHead.size()) + "\r\n\r\n";
    struct Case {
        const char* what;
        std::string stream;
        std::string answer;
        size_t passed;   // bytes of the stream that pass
        int rc;
        int state;
        uint32_t heads;
        std::string host = "a.test";   // the first head's
    };
    const std::vector<Case> kCases = {
        {"pipelined, same Host", Get("a.test") + Get("a.test"), "", 2 * Get("a.test").size(), 0, HTTP_FRAME_HEAD, 2},
        {"same Host in another case", Get("a.test") + Get("A.Test"), "", 2 * Get("a.test").size(), 0, HTTP_FRAME_HEAD,
         2},
        {"another Host", Get("a.test") + Get("b.test") + Get("a.test"), "", Get("a.test").size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"a Host after none", "GET / HTTP/1.0\r\n\r\n" + Get("a.test"), "", 18, -13, HTTP_FRAME_REFUSED, 1, "(none)"},
        {"none after a Host", Get("a.test") + "GET / HTTP/1.0\r\n\r\n", "", Get("a.test").size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"a refused later head", Get("a.test") + "GET / HTTP/1.1\r\nHost: a.test\r\nHost: a.test\r\n\r\n", "",
         Get("a.test").size(), -13, HTTP_FRAME_REFUSED, 1},
        {"a refused first head", "GET http://b.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", "", 0, -13,
         HTTP_FRAME_REFUSED, 0, "(none)"},
        {"empty lines between requests", Get("a.test") + "\r\n\r\n" + Get("a.test"), "",
         2 * Get("a.test").size() + 4, 0, HTTP_FRAME_HEAD, 2},
        {"a body that looks like a head", kPost + kLooksLikeAHead + Get("a.test"), "",
         kPost.size() + kLooksLikeAHead.size() + Get("a.test").size(), 0, HTTP_FRAME_HEAD, 2},
        {"a body, then another Host", kPost + kLooksLikeAHead + Get("b.test"), "", kPost.size() + kLooksLikeAHead.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"a part of a body", kPost + "0123456789", "", kPost.size() + 10, 0, HTTP_FRAME_BODY, 1},
        {"a part of the next head", Get("a.test") + "GET / HTTP/1.1\r\nHo", "", Get("a.test").size(), 1,
         HTTP_FRAME_HEAD, 1},
        {"chunks with extensions and trailers, then the same Host", kChunked + kBody + Get("a.test"), "",
         kChunked.size() + kBody.size() + Get("a.test").size(), 0, HTTP_FRAME_HEAD, 2},
        {"chunks, then another Host", kChunked + kBody + Get("b.test"), "", kChunked.size() + kBody.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"a part of a chunk-size line", kChunked + "5;ext", "", kChunked.size(), 1, HTTP_FRAME_CHUNK_SIZE, 1},
        {"a part of a chunk", kChunked + "5\r\nhel", "", kChunked.size() + 6, 0, HTTP_FRAME_CHUNK_DATA, 1},
        {"a chunk's CR alone", kChunked + "5\r\nhello\r", "", kChunked.size() + 8, 1, HTTP_FRAME_CHUNK_END, 1},
        {"a part of a trailer line", kChunked + "0\r\nX-T: 1", "", kChunked.size() + 3, 1, HTTP_FRAME_TRAILER, 1},
        {"a chunk size that is not hex", kChunked + "5g\r\nhello\r\n0\r\n\r\n", "", kChunked.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"a chunk size with blanks only after it", kChunked + "5 \r\nhello\r\n0\r\n\r\n", "", kChunked.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"no chunk size", kChunked + ";x\r\n", "", kChunked.size(), -13, HTTP_FRAME_REFUSED, 1},
        {"a chunk size of 17 digits", kChunked + "00000000000000005\r\nhello\r\n", "", kChunked.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"a chunk size of 16 digits", kChunked + "0000000000000005\r\nhello\r\n0\r\n\r\n", "",
         kChunked.size() + 32, 0, HTTP_FRAME_HEAD, 1},
        {"a chunk-size line ending in a bare LF", kChunked + "5\nhello\r\n0\r\n\r\n", "", kChunked.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"a CR inside a chunk-size line", kChunked + "5;a\rb\r\nhello\r\n", "", kChunked.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"chunk data not followed by CR LF", kChunked + "5\r\nhelloX\r\n0\r\n\r\n", "", kChunked.size() + 8, -13,
         HTTP_FRAME_REFUSED, 1},
        {"a trailer line ending in a bare LF", kChunked + "0\r\nX-T: 1\n\r\n", "", kChunked.size() + 3, -13,
         HTTP_FRAME_REFUSED, 1},
        {"a NUL in a trailer line", kChunked + std::string("0\r\nX\0\r\n\r\n", 9), "", kChunked.size() + 3, -13,
         HTTP_FRAME_REFUSED, 1},
        // the first request asks to switch protocols
        {"an Upgrade the server accepts", kUpgrade + kFrames, kSwitch, kUpgrade.size() + kFrames.size(), 0,
         HTTP_FRAME_TUNNEL, 1},
        {"an Upgrade the server accepts after 100", kUpgrade + kFrames, "HTTP/1.1 100 Continue\r\n\r\n" + kSwitch,
         kUpgrade.size() + kFrames.size(), 0, HTTP_FRAME_TUNNEL, 1},
        {"an Upgrade the server refuses, then another Host", kUpgrade + Get("b.test"), kOk, kUpgrade.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"an Upgrade the server refuses, then the same Host", kUpgrade + Get("a.test"), kOk,
         kUpgrade.size() + Get("a.test").size(), 0, HTTP_FRAME_HEAD, 2},
        {"an Upgrade answered with 2xx", kUpgrade + Get("b.test"), "HTTP/1.1 200 OK\r\n\r\n", kUpgrade.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"an answer with bare LF line ends", kUpgrade + kFrames, "HTTP/1.1 101 Go\nUpgrade: websocket\n\n",
         kUpgrade.size() + kFrames.size(), 0, HTTP_FRAME_TUNNEL, 1},
        {"a malformed answer", kUpgrade + Get("b.test"), "HTTP/1.1 1O1 Switching\r\n\r\n", kUpgrade.size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"no answer yet", kUpgrade + kFrames, "HTTP/1.1 101 Switching", kUpgrade.size(), 0, HTTP_FRAME_ANSWER, 1},
        {"CONNECT answered with 200", kConnect + kFrames, "HTTP/1.1 200 Connection established\r\n\r\n",
         kConnect.size() + kFrames.size(), 0, HTTP_FRAME_TUNNEL, 1, "a.test:443"},
        {"CONNECT answered with 101", kConnect + Get("a.test:443"), kSwitch, kConnect.size() + Get("a.test:443").size(),
         0, HTTP_FRAME_HEAD, 2, "a.test:443"},
        {"an Upgrade in a later request", Get("a.test") + kUpgrade, "", Get("a.test").size(), -13,
         HTTP_FRAME_REFUSED, 1},
        {"CONNECT in a later request", kConnect + kConnect, "HTTP/1.1 405 Not Allowed\r\n\r\n", kConnect.size(), -13,
         HTTP_FRAME_REFUSED, 1, "a.test:443"},
        // a first request with a body that asks to switch: the answer may
        // come while the body still passes (the server answers the head)
        {"an Upgrade with a body the server refuses, then the same Host", kUpgradePost + "hello" + Get("a.test"), kOk,
         kUpgradePost.size() + 5 + Get("a.test").size(), 0, HTTP_FRAME_HEAD, 2},
        {"an Upgrade with a chunked body the server refuses, then the same Host",
         kUpgradeChunked + kChunks + Get("a.test"), kOk, kUpgradeChunked.size() + kChunks.size() + Get("a.test").size(),
         0, HTTP_FRAME_HEAD, 2},
        {"an Upgrade with a body the server refuses after 100, then the same Host",
         kUpgradePost + "hello" + Get("a.test"), "HTTP/1.1 100 Continue\r\n\r\n" + kOk,
         kUpgradePost.size() + 5 + Get("a.test").size(), 0, HTTP_FRAME_HEAD, 2},
        {"an Upgrade with a body the server refuses, then another Host", kUpgradePost + "hello" + Get("b.test"), kOk,
         kUpgradePost.size() + 5, -13, HTTP_FRAME_REFUSED, 1},
        {"an Upgrade with a body the server accepts: the body, then the tunnel", kUpgradePost + "hello" + kFrames,
         kSwitch, kUpgradePost.size() + 5 + kFrames.size(), 0, HTTP_FRAME_TUNNEL, 1},
        {"an answer whose body reads as a switch", kUpgradePost + "hello" + Get("b.test"), kOkSwitchBody,
         kUpgradePost.size() + 5, -13, HTTP_FRAME_REFUSED, 1},
        // the Host each head may name
        {"a Host that the first one starts with", Get("a.test.example") + Get("a.test"), "",
         Get("a.test.example").size(), -13, HTTP_FRAME_REFUSED, 1, "a.test.example"},
        {"a Host that starts with the first one", Get("a.test") + Get("a.test.example"), "", Get("a.test").size(),
         -13, HTTP_FRAME_REFUSED, 1},
        {"a Host of 256 bytes, twice", Get(kHost256) + Get(kHost256), "", 2 * Get(kHost256).size(), 0,
         HTTP_FRAME_HEAD, 2, kHost256},
        {"a Host of 257 bytes", Get(kHost256 + "x") + Get("a.test"), "", 0, -13, HTTP_FRAME_REFUSED, 0, "(none)"},
        {"a port padded to 260 bytes", Get(kPadded) + Get("a.test"), "", 0, -13, HTTP_FRAME_REFUSED, 0, "(none)"},
        // a head a server taking a bare LF for a line end reads as complete
        {"a head of bare LF line ends", "GET / HTTP/1.1\nHost: a.test\n\n", "", 0, -13, HTTP_FRAME_REFUSED, 0,
         "(none)"},
        {"a head ending in LF CR LF", "GET / HTTP/1.1\nHost: a.test\n\r\n", "", 0, -13, HTTP_FRAME_REFUSED, 0,
         "(none)"},
        {"a head whose CR LF lines end in a bare LF", "GET / HTTP/1.1\r\nHost: a.test\r\n\n", "", 0, -13,
         HTTP_FRAME_REFUSED, 0, "(none)"},
        {"a later head of bare LF line ends", Get("a.test") + "GET / HTTP/1.1\nHost: a.test\n\n", "",
         Get("a.test").size(), -13, HTTP_FRAME_REFUSED, 1},
        {"bare LF line ends of a head not ended yet", "GET / HTTP/1.1\nHost: a.test\n", "", 0, 1, HTTP_FRAME_HEAD,
         0, "(none)"},
    };
    for (const auto& c : kCases) {
        for (AnswerAt when : {kWhenWaited, kEarly}) {
            SCOPED_TRACE(testing::Message() << c.what << (when == kEarly ? ", answered at once" : ", answered when waited for"));
            Outcome whole = Feeder(c.answer, false, when).Run(c.stream, {});
            EXPECT_EQ(whole.passed, c.stream.substr(0, c.passed));
            EXPECT_EQ(whole.rc, c.rc);
            EXPECT_EQ(whole.state, c.state);
            EXPECT_EQ(whole.heads, c.heads);
            EXPECT_EQ(whole.host, c.host);
            EXPECT_EQ(Feeder(c.answer, true, when).Run(c.stream, std::vector<size_t>(c.stream.size(), 1)), whole)
                << "one byte at a time";
            for (size_t at = 1; at < c.stream.size(); at++) {
                ASSERT_EQ(Feeder(c.answer, true, when).Run(c.stream, {at}), whole) << "split at " << at;
            }
        }
    }
}

// Nothing is read in the states that read nothing (a refused stream stays
// refused), and a scan of nothing passes nothing.
TEST(HttpReqFrame, StatesThatReadNothing)
{
    HTTP_REQ_FRAME f;
    HTTP_FrameInit(&f);
    uint32_t pass = 7;
    EXPECT_EQ(HTTP_FrameScan(&f, "", 0, &pass), 0);
    EXPECT_EQ(pass, 0u);
    f.state = HTTP_FRAME_REFUSED;
    EXPECT_EQ(HTTP_FrameScan(&f, "GET", 3, &pass), -13);
    EXPECT_EQ(pass, 0u);
    f.state = HTTP_FRAME_TUNNEL;
    EXPECT_EQ(HTTP_FrameScan(&f, "GET", 3, &pass), 0);
    EXPECT_EQ(pass, 3u);
    EXPECT_EQ(HTTP_FrameAnswer(&f, kSwitch.data(), (uint32_t)kSwitch.size()), HTTP_FRAME_TUNNEL);
    HTTP_FrameFini(&f);
}

// The copy of the first head's Host cannot be made: the stream is refused,
// with the error recorded.
TEST(HttpReqFrame, NoMemoryForTheHost)
{
    HTTP_REQ_FRAME f;
    HTTP_FrameInit(&f);
    const std::string head = Get("a.test");
    uint32_t pass = 7;
    g_allocs_until_failure = 0;
    EXPECT_EQ(HTTP_FrameScan(&f, head.data(), (uint32_t)head.size(), &pass), ERR_NO_MEMORY);
    g_allocs_until_failure = -1;
    EXPECT_EQ(pass, 0u);
    EXPECT_EQ(f.state, HTTP_FRAME_REFUSED);
    EXPECT_EQ(f.host.data, nullptr);
    EXPECT_EQ(ERR_GetCode(), ERR_NO_MEMORY);
    HTTP_FrameFini(&f);
}

// Bodies of 4 GiB and more, fed a few KB: every byte passes as it comes,
// and what is left of the body falls by as much, in 64 bits.
TEST(HttpReqFrame, BodiesOfFourGibibytesAndMore)
{
    constexpr uint64_t k4G = 1ull << 32;
    const std::string kChunkedHead = "POST /u HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto post = [](uint64_t length) {
        return "POST /u HTTP/1.1\r\nHost: a.test\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string head;   // with a chunk-size line for a chunk
        uint64_t size;      // of the body or the chunk
        int state;
    };
    const Case kCases[] = {
        {"Content-Length 2^32", post(k4G), k4G, HTTP_FRAME_BODY},
        {"Content-Length 2^32 + 10", post(k4G + 10), k4G + 10, HTTP_FRAME_BODY},
        {"a chunk of 2^32 bytes", kChunkedHead + "100000000\r\n", k4G, HTTP_FRAME_CHUNK_DATA},
        {"a chunk of 2^32 + 10 bytes", kChunkedHead + "10000000a\r\n", k4G + 10, HTTP_FRAME_CHUNK_DATA},
    };
    const std::string body(3000, 'b');
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Feeder feeder("", false);
        Outcome o = feeder.Run(c.head + body + body, {c.head.size() + body.size()});
        EXPECT_EQ(o.passed, c.head + body + body);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(feeder.frame().remain, c.size - 2 * body.size());
    }
}

// The server's answers, followed from its first byte: after the client's
// requests and the server's bytes, whether every request that passed was
// answered, how many answers are still due, and whether the server's
// bytes are still read. Every case is also fed one byte at a time.
TEST(HttpReqFrame, AnswersToEveryRequest)
{
    const std::string kHead = "HEAD / HTTP/1.1\r\nHost: a.test\r\n\r\n";
    const std::string kOk0 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::string kHeadOk = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::string kChunkedOk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
                                   "5;x=\"a b\"\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\nX-T: 1\r\n\r\n";
    struct Case {
        const char* what;
        std::string requests;
        std::string answers;
        bool answered;
        uint32_t due;
        bool reads;   // the server's bytes are still read
    };
    const std::vector<Case> kCases = {
        {"one request, its answer", Get("a.test"), kOk, true, 0, true},
        {"one request, a part of its answer's body", Get("a.test"), kOk.substr(0, kOk.size() - 1), false, 1, true},
        {"one request, a part of its answer's head", Get("a.test"), kOk.substr(0, 20), false, 1, true},
        {"two requests, one answer", Get("a.test") + Get("a.test"), kOk, false, 1, true},
        {"two requests, two answers", Get("a.test") + Get("a.test"), kOk + kOk0, true, 0, true},
        {"empty lines before an answer", Get("a.test"), "\r\n\n" + kOk, true, 0, true},
        {"an answer whose body reads as an answer", Get("a.test") + Get("a.test"), kOkSwitchBody, false, 1, true},
        {"interim answers", Get("a.test"), "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + kOk,
         true, 0, true},
        {"a HEAD request: no body, whatever the length says", kHead + Get("a.test"), kHeadOk + kOk, true, 0, true},
        {"204 and 304 have no body", Get("a.test") + Get("a.test"),
         "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
         true, 0, true},
        {"a chunked answer with extensions and trailers", Get("a.test"), kChunkedOk, true, 0, true},
        {"a chunked answer not ended", Get("a.test"), kChunkedOk.substr(0, kChunkedOk.size() - 2), false, 1, true},
        {"names and lengths in any case, with blanks", Get("a.test"),
         "HTTP/1.1 200 OK\r\ncontent-LENGTH:  3 \r\n\r\nok\n", true, 0, true},
        {"bare LF line ends", Get("a.test"), "HTTP/1.1 200 OK\nContent-Length: 3\n\nok\n", true, 0, true},
        {"a 64-bit length", Get("a.test"), "HTTP/1.1 200 OK\r\nContent-Length: 4294967306\r\n\r\n" + std::string(10, 'x'),
         false, 1, true},
        // the rest of the server's stream is not read
        {"an answer that ends when the server closes", Get("a.test"), "HTTP/1.1 200 OK\r\n\r\nbody", false, 1, false},
        {"a coding that is not chunked last", Get("a.test"),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, 1, false},
        {"a length that is not a number", Get("a.test"), "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nok\n", false, 1,
         false},
        {"two lengths", Get("a.test"), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nok\n", false,
         1, false},
        {"a switch nobody asked for", Get("a.test"), kSwitch, false, 1, false},
        {"a status line that is none", Get("a.test"), "HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n", false, 1, false},
        {"an Upgrade switched", kUpgrade, kSwitch, false, 1, false},
        {"an Upgrade refused: the request it held is due", kUpgrade + Get("a.test"), kOk, false, 1, true},
    };
    for (const auto& c : kCases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (bytewise ? ", one byte at a time" : ""));
            Feeder feeder(c.answers, bytewise, kEarly);
            feeder.Run(c.requests, {});
            const HTTP_REQ_FRAME& f = feeder.frame();
            EXPECT_EQ(HTTP_FrameAnswered(&f), c.answered);
            EXPECT_EQ(f.answers.due, c.due);
            EXPECT_EQ(HTTP_FrameReadsAnswers(&f), c.reads);
        }
    }
}
