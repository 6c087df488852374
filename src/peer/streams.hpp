#pragma once
// Request streams: one door request over WebTransport, on its own
// bidirectional stream of the connection held for the door. This device
// writes the head ("a:<address> " when the connection was opened for
// another space, the request line, a newline), then the body, finishes its
// side, and reads the reply to the end of the stream. A kept connection
// that turns out to be gone is retried once on a fresh one.
//
// `request` blocks its caller (never a thread of the runtime: refused) on
// work it starts on the runtime; everything else is asynchronous: callbacks
// run on the runtime's threads, each exactly once. The only shared state
// touched is HELD (a removal) and a connection's busy count and last use.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "net/transport.hpp"
#include "peer/errors.hpp"
#include "peer/held.hpp"
#include "peer/reply.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::peer::wt {

// Opening a stream waits this long at most ("the door went quiet"); an
// exchange, from the stream open to the end of its reply, this long.
inline constexpr std::chrono::milliseconds k_stream_open{4000};
inline constexpr std::chrono::milliseconds k_exchange{60'000};
// A line's reply (connection reversal) must come whole within this.
inline constexpr std::chrono::milliseconds k_line_reply{4000};

template <class T>
using Done = std::function<void(PeerResult<T>)>;

// A new bidirectional stream on the connection within 4 s, else "the door
// went quiet"; the connection's own errors pass through.
void open_on(const net::Session& conn, Done<net::Stream> done);

// Reads a reply to the end of the stream, at most `limit` bytes ("the
// door's answer is longer than ..." past it, and the stream is abandoned).
// Unbounded in time: callers bound it.
void answer(net::Stream stream, std::size_t limit, Done<Reply> done);

// One request on a connection: open a stream within `open_limit` (else
// `open_late`), write the head and the body and finish, read the reply
// within `reply_limit` of the writes (else `reply_late`).
struct Ask {
    std::string head;  // with its newline
    Bytes body;
    std::size_t reply_bound = k_max_reply;
    std::chrono::milliseconds open_limit = k_stream_open;
    std::function<PeerError()> open_late;
    std::chrono::milliseconds reply_limit = k_stream_open;
    std::function<PeerError()> reply_late;
};
void ask_on(const net::Session& conn, Ask ask, Done<Reply> done);

// A stream for a request: the held connection counted busy while the
// request runs, the stream, and the prefix of its head line.
struct RequestStream {
    InFlight guard;
    net::Stream stream;
    std::string prefix;
};
void stream(std::string way, std::string address, hail::CapabilityKey cap, bool fresh, Done<RequestStream> done);

// The whole exchange for a wt:// way: one retry on a fresh connection when
// the kept one had gone; 60 s from the stream's open ("the door did not
// answer in time").
void send(std::string way, std::string address, hail::CapabilityKey cap, std::string line, std::string body,
          Done<Reply> done);

// `send`, waited for on the calling thread.
PeerResult<Reply> request(const std::string& way, const std::string& address, const hail::CapabilityKey& cap,
                          const std::string& line, std::string_view body);
// The same with a body the transport takes over as it is (a file part), not
// a copy of it.
PeerResult<Reply> request(const std::string& way, const std::string& address, const hail::CapabilityKey& cap,
                          const std::string& line, Bytes body);

// A held connection over which requests are spoken as they are, with no
// prefix (the connection reversal's line).
class Line {
public:
    explicit Line(std::shared_ptr<Held> held) : held_(std::move(held)) {}
    // One request: a stream within 4 s and the whole reply within 4 s more,
    // else "the door went quiet". A failure does not touch HELD.
    void say(std::string line, std::string body, Done<Reply> done) const;
    // Marks the connection used now, for requests served over it.
    std::function<void()> used() const;
    const std::shared_ptr<Held>& held() const { return held_; }

private:
    std::shared_ptr<Held> held_;
};

}  // namespace tarnwick::peer::wt
