/*
 * Drives a user-space TCP stack through UtcpConn objects tied to its handles: the stack's event
 * callback reaches the object stored as user data 0, which drains received data into on_data and
 * pushes queued output. Output is an explicit prefix followed by a generated stream whose bytes
 * depend only on their position and a seed, so a receiver can check any range with StreamBytes.
 * UtcpListener owns the connections it accepts, and UtcpHttpServer answers each complete request
 * head with a fixed-length generated body and then closes.
 */
#include "utcp_apps.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

namespace tarn_test {

namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

UTCP_ADDR UtcpAddr4(uint32_t host)
{
    UTCP_ADDR a = {};
    a.family = 2;
    uint32_t n = htonl(host);
    memcpy(a.addr, &n, 4);
    return a;
}

void StreamFill(char* out, uint64_t from, size_t n, uint32_t seed)
{
    // The byte at stream position p is byte p % 8 of group(p / 8). From 5 with n 12, positions 5
    // to 7 come singly from group 0, 8 to 15 come whole from group 1, and 16 comes singly from
    // group 2, whatever the chunking.
    const uint64_t mix = (uint64_t)seed << 32 | seed;
    auto group = [mix](uint64_t g) {
        uint64_t x = (g + 1) * 0x9E3779B97F4A7C15ull ^ mix;
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        return x ^ (x >> 32);
    };
    size_t i = 0;
    for (; i < n && (from + i) % 8; i++) {
        out[i] = (char)(group((from + i) / 8) >> (8 * ((from + i) % 8)));
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t x = group((from + i) / 8);
        memcpy(out + i, &x, 8);   // byte k of the group is bits 8k.. (little-endian)
    }
    for (; i < n; i++) {
        out[i] = (char)(group((from + i) / 8) >> (8 * ((from + i) % 8)));
    }
}

std::string StreamBytes(uint64_t from, size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    StreamFill(s.data(), from, n, seed);
    return s;
}

void UtcpTune(UTCP_TCB* h, uint16_t mss, uint32_t buffer)
{
    if (mss) {
        UTCP_SetOpt(h, UTCP_OPTION_MSS, 2, &mss);
    }
    if (buffer) {
        UTCP_SetOpt(h, UTCP_OPTION_BUFFER, 4, &buffer);
    }
}

// ---- UtcpConn ----

UtcpConn::UtcpConn(UTCP_TCB* h) : h_(h), buf_(kChunk)
{
    // Event finds this object again through user data 0.
    UTCP_SetUserData(h, 0, this);
    UTCP_SetEventCallback(h, Event);
    UTCP_SetEvents(h, EV_READ | EV_WRITE);
}

UtcpConn::~UtcpConn() { Close(); }

void UtcpConn::Close(bool rst)
{
    if (!h_) {
        return;
    }
    if (rst) {
        uint32_t on = 1;
        UTCP_SetOpt(h_, UTCP_OPTION_RST_CLOSE, 4, &on);
    }
    // h_ is cleared before UTCP_Close, so Event ignores any callback that Close raises for this
    // handle, and a second Close does nothing.
    UTCP_TCB* h = h_;
    h_ = nullptr;
    UTCP_Close(h);
}

void UtcpConn::Write(const std::string& bytes)
{
    prefix_ += bytes;
    Flush();
}

void UtcpConn::WriteStream(uint64_t n, uint32_t seed)
{
    stream_left_ = n;
    stream_pos_ = 0;
    seed_ = seed;
    Flush();
}

void UtcpConn::Flush()
{
    // The prefix is sent before any of the generated stream, in chunks of at most kChunk bytes.
    while (h_ && pending()) {
        std::string chunk;
        if (!prefix_.empty()) {
            chunk = prefix_.substr(0, kChunk);
        } else {
            size_t n = (size_t)std::min<uint64_t>(stream_left_, kChunk);
            chunk.resize(n);
            StreamFill(chunk.data(), stream_pos_, n, seed_);
        }
        int rc = UTCP_Send(h_, chunk.data(), (uint32_t)chunk.size());
        if (rc <= 0 && !chunk.empty()) {
            break;   // no room now (or the handle cannot send any more)
        }
        // The stack may take the first part of a chunk only.
        if (!prefix_.empty()) {
            // Only the part the stack took is consumed: if 100 bytes of a 1000-byte stream chunk
            // go out, stream_pos_ becomes 100 and the next chunk is generated from there.
            prefix_.erase(0, (size_t)rc);
        } else {
            stream_left_ -= (uint64_t)rc;
            stream_pos_ += (uint64_t)rc;
        }
    }
    // A close before the handshake ends would drop what is queued.
    if (h_ && !pending() && h_->state >= UTCP_STATE_ESTABLISHED && (close_when_sent_ || (close_on_eof_ && eof_))) {
        Close();
    }
}

void UtcpConn::Read()
{
    bool any = false;
    while (h_) {
        // Drains everything the stack holds now, so on_data runs at most once per event.
        int n = UTCP_Recv(h_, buf_.data(), (uint32_t)buf_.size());
        if (n <= 0) {
            break;
        }
        received_ += (uint64_t)n;
        if (keep_) {
            data_.append(reinterpret_cast<const char*>(buf_.data()), (size_t)n);
        }
        any = true;
    }
    if (any && on_data) {
        on_data(*this);
    }
}

void UtcpConn::Event(UTCP_TCB* h, uint32_t events, uint32_t error, void* user[4])
{
    auto* self = static_cast<UtcpConn*>(user[0]);
    if (self && self->h_ == h) {
        self->OnEvent(events, error);
    }
}

void UtcpConn::OnEvent(uint32_t events, uint32_t error)
{
    if (events & EV_READ) {
        Read();
    }
    // on_data may have closed the connection.
    if (!h_) {
        return;
    }
    if (events & EV_ERROR) {
        // With UTCP_ST_ERROR the connection failed; otherwise the error event is taken as the
        // peer's end of stream.
        if (h_->status & UTCP_ST_ERROR) {
            errors_++;
            last_error_ = error;
            Close();
            return;
        }
        // Read events stop, and the Flush below closes once output is sent if close_on_eof_ is
        // set.
        eof_ = true;
        UTCP_DelEvents(h_, EV_READ);
    }
    Flush();
}

// ---- UtcpListener ----

UtcpListener::UtcpListener(UTCPCTX* ctx, uint32_t addr, uint16_t port, uint32_t backlog, uint16_t mss,
                           uint32_t buffer)
{
    UTCP_TCB* h = UTCP_Create(ctx, 2);
    if (!h) {
        return;
    }
    UtcpTune(h, mss, buffer);
    UTCP_ADDR a = UtcpAddr4(addr);
    if (UTCP_Bind(h, &a, htons(port)) != 0 || UTCP_Listen(h, backlog) != 0) {
        UTCP_Close(h);
        return;
    }
    h_ = h;
    UTCP_SetUserData(h, 0, this);
    UTCP_SetEventCallback(h, Event);
    UTCP_SetEvents(h, EV_READ);
}

UtcpListener::~UtcpListener()
{
    // The accepted connections close their handles before the listening handle closes.
    conns_.clear();
    if (h_) {
        UTCP_Close(h_);
    }
}

void UtcpListener::Event(UTCP_TCB* h, uint32_t events, uint32_t, void* user[4])
{
    auto* self = static_cast<UtcpListener*>(user[0]);
    if (!self || self->h_ != h || !(events & EV_READ)) {
        return;
    }
    // Takes every connection queued on this event.
    while (UTCP_TCB* c = UTCP_Accept(h)) {
        self->conns_.push_back(std::make_unique<UtcpConn>(c));
        if (self->on_accept) {
            self->on_accept(*self->conns_.back());
        }
    }
}

// ---- UtcpHttpServer ----

UtcpHttpServer::UtcpHttpServer(UTCPCTX* ctx, uint32_t addr, uint16_t port, uint64_t body_len, uint32_t seed,
                               uint32_t backlog, uint16_t mss, uint32_t buffer)
    : listener_(ctx, addr, port, backlog, mss, buffer)
{
    listener_.on_accept = [this, body_len, seed](UtcpConn& c) {
        c.on_data = [this, body_len, seed](UtcpConn& conn) {
            // Answers only once a whole request head has arrived and no earlier answer is still
            // queued.
            if (conn.pending() || conn.received().find("\r\n\r\n") == std::string::npos) {
                return;
            }
            answered_++;
            conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_len) +
                       "\r\nConnection: close\r\n\r\n");
            conn.WriteStream(body_len, seed);
            conn.CloseWhenSent();
        };
    };
}

// ---- Client side ----

std::unique_ptr<UtcpConn> UtcpConnectTo(UTCPCTX* ctx, uint32_t addr, uint16_t port, uint16_t mss, uint32_t buffer)
{
    UTCP_TCB* h = UTCP_Create(ctx, 2);
    if (!h) {
        return nullptr;
    }
    UtcpTune(h, mss, buffer);
    UTCP_ADDR a = UtcpAddr4(addr);
    if (UTCP_Connect(h, &a, htons(port)) != 0) {
        UTCP_Close(h);
        return nullptr;
    }
    return std::make_unique<UtcpConn>(h);
}

std::string HttpBody(const std::string& response, long* content_length)
{
    *content_length = -1;
    // content_length stays -1 when there is no head end or no such field. Only lines after a CRLF
    // are checked, so the status line never matches, and the last matching field wins. "HTTP/1.1
    // 200 OK\r\nContent-Length: 5\r\n\r\nhello" gives 5 and "hello".
    size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) {
        return "";
    }
    std::string head = response.substr(0, end);
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) {
        static constexpr char kField[] = "content-length:";
        std::string line = head.substr(at + 2, sizeof(kField) - 1);
        std::transform(line.begin(), line.end(), line.begin(), ::tolower);
        if (line == kField) {
            *content_length = std::stol(head.substr(at + 2 + sizeof(kField) - 1));
        }
    }
    // Everything after the blank line is returned, whatever the length field says.
    return response.substr(end + 4);
}

}  // namespace tarn_test
