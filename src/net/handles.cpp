// The public handles: each call is carried to the endpoint's strand, where
// the connection's state lives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>

#include "net/endpoint.hpp"

namespace tarnwick::net {

namespace {

// The connection's own error wins, because it says why all its streams went; a reset is reported
// only while the connection lives.
Error stream_gone(const ConnEntry& entry) {
    if (entry.ended) return entry.end_error;
    return Error{ErrorKind::unavailable, "the stream was reset"};
}

// At once when called from the strand (from a callback of ours), else posted to it.
template <class F>
void on_strand(const std::shared_ptr<ConnEntry>& entry, F&& f) {
    // On the strand, f runs before this returns, so a call made inside a callback can complete,
    // and run its own callback, before that call returns to the caller.
    asio::dispatch(entry->strand, std::forward<F>(f));
}

// Sends what the connection has queued, soon.
void flush_soon(const std::shared_ptr<ConnEntry>& entry) {
    // The entry holds its endpoint weakly; once the endpoint is gone there is no socket to send on
    // and the call does nothing.
    if (auto endpoint = entry->endpoint.lock()) endpoint->post_flush(entry);
}

void watch_stream(const std::shared_ptr<ConnEntry>& entry, std::int64_t id) {
    Conn::Stream* s = entry->conn ? entry->conn->stream(id) : nullptr;
    if (s == nullptr) return;
    // Called for every packet of data, on the strand, by the connection the
    // entry owns (so the entry outlives every call): a wake-up is posted
    // only when someone waits on the stream and none is on its way already.
    ConnEntry* raw = entry.get();
    // A shared pointer captured here would form a cycle, since the entry owns the connection that
    // holds these callbacks. The posted wake-up does take a shared one, because it runs after the
    // connection's call has returned.
    auto wake = [raw, id] {
        if (raw->wakes.contains(id)) return;
        if (!raw->reads.contains(id) && !raw->writes.contains(id) && !raw->stops.contains(id)) return;
        raw->wakes.insert(id);
        asio::post(raw->strand, [e = raw->shared_from_this(), id] {
            // Cleared before waking, so that an event raised while the waiters run can post a
            // fresh wake-up and is not lost.
            e->wakes.erase(id);
            wake_stream(e, id);
        });
    };
    s->on_readable = wake;
    s->on_writable = wake;
    s->on_stopped = wake;
}

Stream make_stream(const std::shared_ptr<ConnEntry>& entry, std::int64_t id) {
    auto ref = std::make_shared<StreamRef>();
    ref->entry = entry;
    ref->id = id;
    watch_stream(entry, id);
    return Stream(ref);
}

}  // namespace

// The last handle may go on any thread, or inside a callback that wake_stream is running, so the
// cleanup is posted and never done in place. The members are copied first because this object is
// gone by then. Waiters still pending are dropped without being called: a caller must keep the
// Stream until its callback has run.
StreamRef::~StreamRef() {
    auto e = entry;
    const std::int64_t stream_id = id;
    asio::post(e->strand, [e, stream_id] {
        e->reads.erase(stream_id);
        e->writes.erase(stream_id);
        e->stops.erase(stream_id);
        if (e->conn && !e->ended) {
            e->conn->release(stream_id);
            flush_soon(e);
        }
    });
}

// Must run on the strand. It is called both by posted wake-ups and directly after a waiter is
// stored, so finding nothing to complete is normal. Reads, writes and the stop callback are each
// looked up by id and completed independently.
void wake_stream(const std::shared_ptr<ConnEntry>& entry, std::int64_t id) {
    Conn::Stream* s = entry->conn ? entry->conn->stream(id) : nullptr;
    const bool gone = s == nullptr || entry->ended;
    if (auto it = entry->reads.find(id); it != entry->reads.end()) {
        // A placeholder: every branch that leaves `ready` true replaces it.
        Result<Chunk> result = fail(ErrorKind::internal, "");
        bool ready = true;
        if (!gone && s->inbox_bytes > 0) {
            Chunk chunk;
            chunk.data = entry->conn->read(id, it->second.max);
            // Evaluated after the read above has taken its bytes. If 10 bytes wait with the end
            // already in, and reads take 4, 4 and 2, only the last chunk carries fin. Buffered
            // data also comes before a reset is reported, though not once the connection has
            // ended.
            chunk.fin = s->inbox_bytes == 0 && s->fin_in;
            result = std::move(chunk);
            flush_soon(entry);  // the credit given back
        } else if (!gone && s->fin_in) {
            // The end came without further bytes, so the reader gets an empty chunk with fin set.
            result = Chunk{{}, true};
        } else if (gone || s->reset_in) {
            result = std::unexpected(stream_gone(*entry));
        } else {
            ready = false;
        }
        if (ready) {
            // The waiter leaves the map before it is called. The callback often reads again, which
            // runs at once on the strand and would otherwise be refused as a second read.
            auto done = std::move(it->second.done);
            entry->reads.erase(it);
            done(std::move(result));
        }
    }
    if (auto it = entry->writes.find(id); it != entry->writes.end()) {
        if (gone || s->stopped_out || s->closed) {
            auto done = std::move(it->second);
            entry->writes.erase(it);
            done(std::unexpected(gone ? stream_gone(*entry) : Error{ErrorKind::unavailable, "the peer stopped the stream"}));
        } else if (s->unacked() < k_send_high_water) {
            auto done = std::move(it->second);
            entry->writes.erase(it);
            done({});
        }
    }
    // A lost stream counts as stopped, so the callback also runs when the connection ends.
    if (auto it = entry->stops.find(id); it != entry->stops.end() && (gone || s->stopped_out)) {
        auto stopped = std::move(it->second);
        entry->stops.erase(it);
        stopped();
    }
}

// Runs on the strand. Streams the peer already opened are handed out before an ended connection or
// closed session is reported, so an accept fails only once `incoming` is empty.
void wake_session(const std::shared_ptr<ConnEntry>& entry) {
    Conn* conn = entry->conn.get();
    if (entry->accept_waiter) {
        if (!entry->incoming.empty()) {
            const std::int64_t id = entry->incoming.front();
            entry->incoming.pop_front();
            auto done = std::move(entry->accept_waiter);
            // A moved-from std::function may still test as set, so it is cleared explicitly. This
            // comes before the callback, which may accept again at once.
            entry->accept_waiter = nullptr;
            done(make_stream(entry, id));
        } else if (entry->ended || (conn != nullptr && conn->session_closed())) {
            auto done = std::move(entry->accept_waiter);
            entry->accept_waiter = nullptr;
            done(std::unexpected(entry->ended ? entry->end_error
                                              : Error{ErrorKind::unavailable, "the session was closed"}));
        }
    }
    while (!entry->open_waiters.empty()) {
        // Tested anew for each waiter, because a callback run by this loop may have closed the
        // session.
        if (entry->ended || conn == nullptr || !conn->session_open()) {
            auto done = std::move(entry->open_waiters.front());
            entry->open_waiters.pop_front();
            done(std::unexpected(entry->ended ? entry->end_error : Error{ErrorKind::unavailable, "the session is not open"}));
            continue;
        }
        const auto id = conn->open_stream();
        if (!id) break;  // the peer's limit: wait until it grants more
        auto done = std::move(entry->open_waiters.front());
        // Popped before the callback runs: a nested open_stream enters this function again and
        // must not find the same waiter at the front.
        entry->open_waiters.pop_front();
        flush_soon(entry);
        done(make_stream(entry, *id));
    }
}

// Needs `ended` and `end_error` set beforehand, since the functions called here decide by them
// whether to fail a waiter. The closed callbacks come last, after the session and stream waiters
// have heard.
void wake_all(const std::shared_ptr<ConnEntry>& entry) {
    if (entry->request_waiter) {
        auto done = std::move(entry->request_waiter);
        entry->request_waiter = nullptr;
        done(std::unexpected(entry->end_error));
    }
    if (entry->connect_waiter) {
        auto done = std::move(entry->connect_waiter);
        entry->connect_waiter = nullptr;
        done(std::unexpected(entry->end_error));
    }
    wake_session(entry);
    // The ids are gathered first because wake_stream erases from these maps and its callbacks may
    // change them. An id listed twice does no harm: the second wake finds no waiter left.
    std::vector<std::int64_t> ids;
    for (const auto& [id, r] : entry->reads) ids.push_back(id);
    for (const auto& [id, w] : entry->writes) ids.push_back(id);
    for (const auto& [id, s] : entry->stops) ids.push_back(id);
    for (const auto id : ids) wake_stream(entry, id);
    auto closed = std::move(entry->closed_waiters);
    entry->closed_waiters.clear();
    for (auto& f : closed) f(entry->end_error);
}

// ---- Stream

std::int64_t Stream::id() const { return ref_->id; }

// The lambda holds the reference, so the stream is not released before the call reaches the
// strand. From then on only `done` is stored.
void Stream::read(std::size_t max, std::function<void(Result<Chunk>)> done) {
    auto ref = ref_;
    on_strand(ref->entry, [ref, max, done = std::move(done)]() mutable {
        auto& e = ref->entry;
        if (e->reads.contains(ref->id)) {
            done(fail(ErrorKind::internal, "one read at a time"));
            return;
        }
        // A max of 0 becomes 1, so that a read completed by waiting data asks for at least one
        // byte.
        e->reads[ref->id] = PendingRead{max == 0 ? 1 : max, std::move(done)};
        // Data may have arrived before anyone was reading, when the readable event posted nothing,
        // so look now instead of waiting for the next packet.
        wake_stream(e, ref->id);
    });
}

// The way to drain a stream without a callback, for code already on the strand. An empty result
// does not tell why: wrong thread, a read already pending, nothing buffered, an ended connection.
// An end that comes without bytes is not seen here either, so the caller must go back to read to
// learn of it.
std::optional<Chunk> Stream::read_ready(std::size_t max) {
    auto& e = ref_->entry;
    if (!e->strand.running_in_this_thread() || e->reads.contains(ref_->id)) return std::nullopt;
    Conn::Stream* s = e->conn && !e->ended ? e->conn->stream(ref_->id) : nullptr;
    if (s == nullptr || s->inbox_bytes == 0) return std::nullopt;
    Chunk chunk;
    chunk.data = e->conn->read(ref_->id, max == 0 ? 1 : max);
    chunk.fin = s->inbox_bytes == 0 && s->fin_in;
    flush_soon(e);  // the credit given back
    return chunk;
}

// The data is queued whatever the amount already waiting; holding back is up to the caller, who
// should wait for `done` before writing more.
void Stream::write(Bytes data, std::function<void(Result<void>)> done) {
    auto ref = ref_;
    on_strand(ref->entry, [ref, data = std::move(data), done = std::move(done)]() mutable {
        auto& e = ref->entry;
        Conn::Stream* s = e->conn && !e->ended ? e->conn->stream(ref->id) : nullptr;
        if (s == nullptr || s->stopped_out || s->closed || s->fin_queued) {
            done(std::unexpected(s == nullptr ? stream_gone(*e)
                                              : Error{ErrorKind::unavailable, "the stream can take no more"}));
            return;
        }
        e->conn->write(ref->id, std::move(data), false);
        flush_soon(e);
        if (e->writes.contains(ref->id)) {
            done(fail(ErrorKind::internal, "one write at a time"));
            return;
        }
        e->writes[ref->id] = std::move(done);
        // Completes at once when the stream is still below the high-water mark, since no later
        // event need come to do it.
        wake_stream(e, ref->id);
    });
}

// Queues an empty write that carries the end mark, in strand order behind the writes made before
// it. It has no callback, so on an ended connection it quietly does nothing.
void Stream::finish() {
    auto ref = ref_;
    on_strand(ref->entry, [ref] {
        auto& e = ref->entry;
        if (!e->conn || e->ended) return;
        e->conn->write(ref->id, {}, true);
        flush_soon(e);
    });
}

// One callback per stream: a later call replaces the earlier one. If the stream is already stopped
// or gone, it runs straight away.
void Stream::on_stopped(std::function<void()> stopped) {
    auto ref = ref_;
    on_strand(ref->entry, [ref, stopped = std::move(stopped)]() mutable {
        ref->entry->stops[ref->id] = std::move(stopped);
        wake_stream(ref->entry, ref->id);
    });
}

void Stream::abort(std::uint64_t code) {
    auto ref = ref_;
    on_strand(ref->entry, [ref, code] {
        auto& e = ref->entry;
        if (!e->conn || e->ended) return;
        e->conn->abort_stream(ref->id, code);
        flush_soon(e);
    });
}

// ---- Session

void Session::accept_stream(std::function<void(Result<Stream>)> done) {
    auto e = conn_;
    on_strand(e, [e, done = std::move(done)]() mutable {
        if (e->accept_waiter) {
            done(fail(ErrorKind::internal, "one accept at a time"));
            return;
        }
        e->accept_waiter = std::move(done);
        // Streams that came in before anyone was accepting wait in `incoming`, and the first is
        // taken here.
        wake_session(e);
    });
}

void Session::open_stream(std::function<void(Result<Stream>)> done) {
    auto e = conn_;
    on_strand(e, [e, done = std::move(done)]() mutable {
        // Unlike accepts, opens may pile up; they are served in order as the peer's limit allows.
        e->open_waiters.push_back(std::move(done));
        wake_session(e);
    });
}

namespace {

// Shared by Session and Incoming. It goes through after_io directly, where the stream calls only
// post a flush. With the endpoint gone, the connection is still closed but nothing is sent.
void close_conn(const std::shared_ptr<ConnEntry>& e, std::uint64_t code, std::string reason) {
    on_strand(e, [e, code, reason = std::move(reason)]() mutable {
        if (!e->conn || e->ended) return;
        e->conn->close(code, std::move(reason), steady_now());
        if (auto endpoint = e->endpoint.lock()) endpoint->after_io(e);
    });
}

}  // namespace

void Session::close(std::uint64_t code, std::string reason) { close_conn(conn_, code, std::move(reason)); }

// Closes the session through the connection and leaves sending to a posted flush, where close()
// shuts the whole connection.
void Session::close_session(std::uint32_t code, std::string reason) {
    auto e = conn_;
    on_strand(e, [e, code, reason = std::move(reason)]() mutable {
        if (!e->conn || e->ended) return;
        e->conn->close_session(code, std::move(reason));
        flush_soon(e);
    });
}

void Session::on_closed(std::function<void(Error)> closed) {
    auto e = conn_;
    on_strand(e, [e, closed = std::move(closed)]() mutable {
        // Late callers are told at once, because wake_all has already taken the list or will not
        // look at it again for them.
        if (e->ended) {
            closed(e->end_error);
        } else {
            e->closed_waiters.push_back(std::move(closed));
        }
    });
}

// May be called from any thread, which is why it reads the atomic and not `ended`. A false answer
// can be out of date by the time it is used.
bool Session::closed() const { return conn_->gone.load(); }
// Posted even when called on the strand, so the work starts only after the current callback has
// returned. It does not hold the entry; the work must keep what it uses.
void Session::later(std::function<void()> work) { asio::post(conn_->strand, std::move(work)); }

std::string Session::remote_address() const { return address_text(conn_->remote); }
std::string Session::remote_ip() const { return conn_->ip; }

// ---- Incoming and its session request

std::string Incoming::remote_address() const { return address_text(conn_->remote); }
std::string Incoming::remote_ip() const { return conn_->ip; }

void Incoming::session_request(std::function<void(Result<SessionRequest>)> done) {
    auto e = conn_;
    on_strand(e, [e, done = std::move(done)]() mutable {
        // Tested before `ended`, so a request that arrived before the connection ended is still
        // given. The flag keeps a second call from getting the same request again.
        if (e->request_path && !e->request_given) {
            e->request_given = true;
            done(SessionRequest(e, *e->request_path));
        } else if (e->ended) {
            done(std::unexpected(e->end_error));
        } else {
            e->request_waiter = std::move(done);
        }
    });
}

void Incoming::close(std::uint64_t code, std::string reason) { close_conn(conn_, code, std::move(reason)); }

// The temporary Session may go at once, as the call copies the shared entry before it returns.
void Incoming::on_closed(std::function<void(Error)> closed) { Session(conn_).on_closed(std::move(closed)); }

// The Session is returned without waiting for the answer to be queued. Calls the same thread then
// makes on it reach the strand behind the answer, so an open finds it already given. On an ended
// connection a Session is returned all the same, and its opens and accepts report the error.
Session SessionRequest::accept() {
    auto e = conn_;
    on_strand(e, [e] {
        if (!e->conn || e->ended) return;
        e->conn->answer_session(200);
        flush_soon(e);
    });
    return Session(e);
}

void SessionRequest::refuse(std::uint16_t status) {
    auto e = conn_;
    on_strand(e, [e, status] {
        if (!e->conn || e->ended) return;
        e->conn->answer_session(status);
        flush_soon(e);
    });
}

}  // namespace tarnwick::net
