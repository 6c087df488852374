#include "peer/streams.hpp"

#include <future>

#include "peer/flow.hpp"

namespace tarnwick::peer::wt {
namespace {

// The application code a stream is abandoned with when its reply runs past
// its bound (HTTP/3's request cancelled).
constexpr std::uint64_t k_cancelled = 0x10c;
constexpr std::size_t k_read_piece = 65'536;

PeerError streams_went_quiet() { return Error{ErrorKind::unavailable, "the door went quiet"}; }

struct Reading {
    net::Stream stream;
    ReplyReader reader;
    Done<Reply> done;
};

void read_more(std::shared_ptr<Reading> r) {
    net::Stream s = r->stream;
    s.read(k_read_piece, [r = std::move(r)](Result<net::Chunk> chunk) mutable {
        if (!chunk) return r->done(fail_peer(std::move(chunk.error())));
        if (!r->reader.add(chunk->data)) {
            r->stream.abort(k_cancelled);
            return r->done(std::move(r->reader).finish());
        }
        if (chunk->fin) return r->done(std::move(r->reader).finish());
        read_more(std::move(r));
    });
}

// Writes the head, then the body, then finishes; `done` once both writes
// are taken.
void write_request(net::Stream s, std::string head, Bytes body, std::function<void(Result<void>)> done) {
    s.write(to_bytes(head), [s, body = std::move(body), done = std::move(done)](Result<void> wrote) mutable {
        if (!wrote) return done(wrote);
        if (body.empty()) {
            s.finish();
            return done({});
        }
        s.write(std::move(body), [s, done = std::move(done)](Result<void> wrote) mutable {
            if (wrote) s.finish();
            done(wrote);
        });
    });
}

}  // namespace

void open_on(const net::Session& conn, Done<net::Stream> done) {
    const auto runtime = rt::current();
    if (!runtime) return done(fail_peer(rt::not_running()));
    auto once = flow::within<PeerResult<net::Stream>>(
        *runtime, k_stream_open, [] { return PeerResult<net::Stream>(fail_peer(streams_went_quiet())); }, std::move(done));
    net::Session session = conn;
    session.open_stream([once](Result<net::Stream> s) {
        if (!s) {
            once->settle(fail_peer(std::move(s.error())));
        } else if (!once->settle(std::move(*s))) {
            // Too late: abandoned when this handle goes.
        }
    });
}

void answer(net::Stream stream, std::size_t limit, Done<Reply> done) {
    auto r = std::make_shared<Reading>(Reading{std::move(stream), ReplyReader(limit), std::move(done)});
    read_more(std::move(r));
}

void ask_on(const net::Session& conn, Ask ask, Done<Reply> done) {
    const auto runtime = rt::current();
    if (!runtime) return done(fail_peer(rt::not_running()));
    // The open and the writes are bounded together, then the reply.
    auto opening = flow::within<PeerResult<net::Stream>>(
        *runtime, ask.open_limit, [late = ask.open_late] { return PeerResult<net::Stream>(fail_peer(late())); },
        [runtime, bound = ask.reply_bound, limit = ask.reply_limit, late = ask.reply_late,
         done = std::move(done)](PeerResult<net::Stream> s) mutable {
            if (!s) return done(fail_peer(std::move(s.error())));
            auto replying = flow::within<PeerResult<Reply>>(
                *runtime, limit, [late] { return PeerResult<Reply>(fail_peer(late())); }, std::move(done));
            answer(*s, bound, [replying](PeerResult<Reply> r) { replying->settle(std::move(r)); });
        });
    net::Session session = conn;
    session.open_stream([opening, head = std::move(ask.head), body = std::move(ask.body)](Result<net::Stream> s) mutable {
        if (!s) return void(opening->settle(fail_peer(std::move(s.error()))));
        if (opening->settled()) return;
        net::Stream stream = *s;
        write_request(stream, std::move(head), std::move(body), [opening, stream](Result<void> wrote) {
            if (!wrote) return void(opening->settle(fail_peer(wrote.error())));
            opening->settle(stream);
        });
    });
}

void stream(std::string way, std::string address, hail::CapabilityKey cap, bool fresh, Done<RequestStream> done) {
    held_for(std::move(way), std::move(address), std::move(cap), fresh,
             [done = std::move(done)](PeerResult<HeldFor> h) mutable {
                 if (!h) return done(fail_peer(std::move(h.error())));
                 auto guard = std::make_shared<InFlight>(h->held);
                 const net::Session conn = h->held->conn;
                 open_on(conn, [h = std::move(*h), guard, done = std::move(done)](
                                            PeerResult<net::Stream> s) mutable {
                     if (!s) {
                         // Not used after all: let go of the connection
                         // before the caller tries again, not when this
                         // callback is thrown away later.
                         guard.reset();
                         drop_held(h.key, h.held.get());
                         PeerError e = std::move(s.error());
                         return done(fail_peer(h.reused ? std::move(e).made_stale() : std::move(e)));
                     }
                     done(RequestStream{std::move(*guard), std::move(*s), std::move(h.prefix)});
                 });
             });
}

namespace {

void exchange(const Runtime& runtime, RequestStream rs, std::string line, Bytes body, Done<Reply> done) {
    auto guard = std::make_shared<InFlight>(std::move(rs.guard));
    const std::size_t bound = reply_limit(line);
    auto once = flow::within<PeerResult<Reply>>(
        runtime, k_exchange,
        [] { return PeerResult<Reply>(fail_peer(Error{ErrorKind::unavailable, "the door did not answer in time"})); },
        [guard, done = std::move(done)](PeerResult<Reply> r) mutable {
            guard.reset();  // the connection's last use is now
            done(std::move(r));
        });
    net::Stream s = rs.stream;
    write_request(s, rs.prefix + line + "\n", std::move(body), [once, s, bound](Result<void> wrote) {
        if (!wrote) return void(once->settle(fail_peer(wrote.error())));
        answer(s, bound, [once](PeerResult<Reply> r) { once->settle(std::move(r)); });
    });
}

}  // namespace

namespace {

void send_on(std::shared_ptr<const Runtime> runtime, std::string way, std::string address, hail::CapabilityKey cap,
             std::string line, Bytes body, Done<Reply> done) {
    auto go = [runtime, line = std::move(line), body = std::move(body),
               done = std::move(done)](PeerResult<RequestStream> s) mutable {
        if (!s) return done(fail_peer(std::move(s.error())));
        exchange(*runtime, std::move(*s), std::move(line), std::move(body), std::move(done));
    };
    const std::string w = way, a = address;
    const hail::CapabilityKey c = cap;
    stream(w, a, c, false,
           [way = std::move(way), address = std::move(address), cap = std::move(cap),
            go = std::move(go)](PeerResult<RequestStream> s) mutable {
               if (s || !s.error().stale) return go(std::move(s));
               stream(std::move(way), std::move(address), std::move(cap), true, std::move(go));
           });
}

}  // namespace

void send(std::string way, std::string address, hail::CapabilityKey cap, std::string line, std::string body,
          Done<Reply> done) {
    auto runtime = rt::current();
    if (!runtime) return done(fail_peer(rt::not_running()));
    send_on(std::move(runtime), std::move(way), std::move(address), std::move(cap), std::move(line), to_bytes(body),
            std::move(done));
}

PeerResult<Reply> request(const std::string& way, const std::string& address, const hail::CapabilityKey& cap,
                          const std::string& line, std::string_view body) {
    return request(way, address, cap, line, to_bytes(body));
}

PeerResult<Reply> request(const std::string& way, const std::string& address, const hail::CapabilityKey& cap,
                          const std::string& line, Bytes body) {
    auto runtime = rt::current();
    if (!runtime) return fail_peer(rt::not_running());
    if (rt::on_thread_of(*runtime)) return fail_peer(rt::on_own_thread());
    auto promise = std::make_shared<std::promise<PeerResult<Reply>>>();
    auto future = promise->get_future();
    send_on(std::move(runtime), way, address, cap, line, std::move(body),
            [promise](PeerResult<Reply> r) { promise->set_value(std::move(r)); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail_peer(rt::not_running());  // the runtime went with the request in flight
    }
}

void Line::say(std::string line, std::string body, Done<Reply> done) const {
    auto guard = std::make_shared<InFlight>(held_);
    Ask ask;
    ask.head = std::move(line) + "\n";
    ask.body = to_bytes(body);
    ask.open_late = streams_went_quiet;
    ask.reply_limit = k_line_reply;
    ask.reply_late = streams_went_quiet;
    ask_on(held_->conn, std::move(ask), [guard, done = std::move(done)](PeerResult<Reply> r) mutable {
        guard.reset();
        done(std::move(r));
    });
}

std::function<void()> Line::used() const {
    return [held = held_] { held->used(); };
}

}  // namespace tarnwick::peer::wt
