// An endpoint kind with no socket: each MemStream is one in-memory
// transport behind the endpoint operations (NETEND_OPS), whose far end the
// test plays, and a MemLoop delivers the events of its streams the way a
// level-triggered poller would. Code that drives an endpoint of this kind
// through anything but its operations finds no descriptor to use: the
// transport field holds the stream's address.
//
//   tarn_test::MemLoop loop;
//   tarn_test::MemStream far(&loop);
//   far.Attach(&endpoint);        // kind kMemKind, operations installed
//   far.Send("request");          // what the endpoint will read
//   loop.Run();                   // events until nothing is ready
//   far.Received();               // what the endpoint wrote
//
// Header only: it needs the relay's endpoint, which only relay tests link.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "netend_utl.h"

namespace tarn_test {

// A kind of the test's own, outside the endpoint's kind table.
inline constexpr int kMemKind = 0x40;

class MemLoop;

class MemStream {
public:
    explicit MemStream(MemLoop* loop);
    ~MemStream();
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;

    // Gives endpoint this stream as its transport; two_piece: its
    // operations include the write of two pieces in one call, as a
    // socket's do.
    void Attach(NETEND* endpoint, bool two_piece = false)
    {
        endpoint->kind = kMemKind;
        endpoint->handle = this;
        endpoint->ops = {Ctrl, Read, Write, two_piece ? Write2 : nullptr};
        endpoint_ = endpoint;
    }

    // The far end: bytes for the endpoint to read, then the end of them.
    void Send(std::string_view bytes) { input_.append(bytes); }
    void EndInput() { input_ended_ = true; }
    // How many bytes the endpoint's writes may still take (a full socket
    // buffer: 0); unlimited by default.
    void SetWriteRoom(size_t bytes) { room_ = bytes; }
    // How many of the bytes written the far end has not acknowledged yet
    // (NETEND_CTRL_UNSENT); 0 by default.
    void SetUnsent(int bytes) { unsent_ = bytes; }
    // Its shutdown is refused, as by a transport without a half-close.
    void RefuseHalfClose() { half_close_ = false; }

    // What the endpoint did.
    const std::string& Received() const { return received_; }
    int WriteCalls() const { return write_calls_; }     // calls of write and write2 that took bytes
    bool OutputEnded() const { return output_ended_; }  // its write side was shut down
    bool Closed() const { return closed_; }
    bool Watched() const { return watched_; }
    uint32_t Interest() const { return interest_; }
    uint32_t IdleTimeout() const { return idle_; }
    int IdleSets() const { return idle_sets_; }  // NETEND_CTRL_IDLE calls
    bool Deadline() const { return !refresh_; }  // the timeout is a deadline (NETEND_CTRL_DEADLINE)
    size_t Unread() const { return input_.size(); }

private:
    friend class MemLoop;

    static MemStream* Of(NETEND* e) { return static_cast<MemStream*>(e->handle); }

    static int Read(NETEND* e, void* buffer, int length)
    {
        MemStream* s = Of(e);
        if (s->input_.empty()) {
            return s->input_ended_ ? ERR_PEER_CLOSED : 0;
        }
        size_t n = std::min(s->input_.size(), (size_t)length);
        s->input_.copy(static_cast<char*>(buffer), n);
        s->input_.erase(0, n);
        return (int)n;
    }

    static int Write(NETEND* e, const void* data, int length)
    {
        MemStream* s = Of(e);
        if (s->output_ended_) {
            return -32;  // as a socket written after its shutdown
        }
        size_t n = std::min(s->room_, (size_t)length);
        s->received_.append(static_cast<const char*>(data), n);
        s->room_ -= s->room_ == SIZE_MAX ? 0 : n;
        s->write_calls_ += n > 0;
        return (int)n;
    }

    // A prefix of first and then second, as far as the room goes.
    static int Write2(NETEND* e, const void* first, int first_len, const void* second, int second_len)
    {
        std::string both;
        if (first_len > 0) {
            both.append(static_cast<const char*>(first), (size_t)first_len);
        }
        if (second_len > 0) {
            both.append(static_cast<const char*>(second), (size_t)second_len);
        }
        return Write(e, both.data(), (int)both.size());
    }

    static int Ctrl(NETEND* e, int op, int* arg);

    MemLoop* loop_;
    NETEND* endpoint_ = nullptr;
    std::string input_;
    bool input_ended_ = false;
    std::string received_;
    size_t room_ = SIZE_MAX;
    bool output_ended_ = false;
    int write_calls_ = 0;
    bool closed_ = false;
    bool watched_ = false;
    uint32_t interest_ = 0;
    uint32_t idle_ = 0;
    int idle_sets_ = 0;
    bool refresh_ = true;   // every event restarts the timeout
    uint64_t last_active_ = 0;
    int unsent_ = 0;
    bool half_close_ = true;
};

// The event source of a set of streams, with a clock of whole seconds that
// only the test moves.
class MemLoop {
public:
    // Delivers the events of every watched stream, by its interest, until
    // none is ready or max_events were delivered; returns their number.
    int Run(int max_events = 100000)
    {
        int delivered = 0;
        for (bool any = true; any && delivered < max_events;) {
            any = false;
            for (size_t i = 0; i < streams_.size() && delivered < max_events; i++) {
                MemStream* s = streams_[i];
                uint32_t ev = Ready(s);
                if (ev) {
                    Deliver(s, ev);
                    delivered++;
                    any = true;
                }
            }
        }
        return delivered;
    }

    // Delivers what one stream is ready for, once; false when nothing.
    bool Step(MemStream* s)
    {
        uint32_t ev = Ready(s);
        if (ev) {
            Deliver(s, ev);
        }
        return ev != 0;
    }

    // Time passes: every stream idle for longer than its timeout gets
    // EV_TIMEOUT, as a poller's scan would give it.
    void Advance(uint32_t seconds)
    {
        now_ += seconds;
        for (size_t i = 0; i < streams_.size(); i++) {
            MemStream* s = streams_[i];
            if (s->watched_ && !s->closed_ && s->idle_ && now_ - s->last_active_ > s->idle_) {
                Deliver(s, EV_TIMEOUT);
            }
        }
    }

    uint64_t Now() const { return now_; }

private:
    friend class MemStream;

    static uint32_t Ready(const MemStream* s)
    {
        if (!s->watched_ || s->closed_) {
            return 0;
        }
        uint32_t ev = 0;
        if ((s->interest_ & EV_READ) && (!s->input_.empty() || s->input_ended_)) {
            ev |= EV_READ;
        }
        if ((s->interest_ & EV_WRITE) && s->room_ > 0 && !s->output_ended_) {
            ev |= EV_WRITE;
        }
        // As a socket whose both directions are shut hangs up, whatever
        // it is watched for; one that is read sees the end as a read.
        if (s->input_ended_ && s->output_ended_ && !(s->interest_ & EV_READ)) {
            ev |= EV_HANGUP;
        }
        return ev;
    }

    void Deliver(MemStream* s, uint32_t events)
    {
        if (s->refresh_) {
            s->last_active_ = now_;
        }
        s->endpoint_->event_cb(s->endpoint_, events);  // may close the stream and free the endpoint
    }

    std::vector<MemStream*> streams_;
    uint64_t now_ = 1000;
};

inline MemStream::MemStream(MemLoop* loop) : loop_(loop) { loop_->streams_.push_back(this); }

inline MemStream::~MemStream()
{
    auto& v = loop_->streams_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

inline int MemStream::Ctrl(NETEND* e, int op, int* arg)
{
    MemStream* s = Of(e);
    switch (op) {
    case NETEND_CTRL_CLOSE:
        s->closed_ = true;
        s->endpoint_ = nullptr;
        e->handle = nullptr;
        break;
    case NETEND_CTRL_ADD:
        s->interest_ |= (uint32_t)*arg;
        break;
    case NETEND_CTRL_DEL:
        s->interest_ &= ~(uint32_t)*arg;
        break;
    case NETEND_CTRL_WATCH:
        s->watched_ = true;
        s->interest_ = (uint32_t)*arg;
        s->last_active_ = s->loop_->now_;
        break;
    case NETEND_CTRL_IDLE:
        s->idle_ = (uint32_t)*arg;
        s->idle_sets_++;
        s->refresh_ = true;
        s->last_active_ = s->loop_->now_;
        break;
    case NETEND_CTRL_DEADLINE:
        s->idle_ = (uint32_t)*arg;
        s->refresh_ = false;
        s->last_active_ = s->loop_->now_;
        break;
    case NETEND_CTRL_SHUTDOWN:
        if (!s->half_close_) {
            return ERR_NOT_SUPPORT;
        }
        s->output_ended_ = true;
        break;
    case NETEND_CTRL_UNSENT:
        *arg = s->unsent_;
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace tarn_test
