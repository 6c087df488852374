#include "door/conn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "door/dispatch.hpp"
#include "door/peer.hpp"
#include "door/published_keys.hpp"
#include "door/request_budget.hpp"
#include "door/rows_verbs.hpp"
#include "door/signers.hpp"
#include "util/encoding.hpp"
#include "util/part_buffers.hpp"

namespace tarnwick::door {

namespace {

using Timer = boost::asio::steady_timer;

// Which link a connection proved, shared by its streams. The proof itself is
// kept, not a flag: after a rotation it still opens under the previous key
// for the grace, and then under none.
struct Proof {
    std::mutex mutex;
    std::optional<Bytes> link;
    std::optional<PublishedTarget> published;
    std::optional<std::string> keyed_session;
    std::set<std::string, std::less<>> proved_spaces;
};

struct StreamTask;

struct Conn {
    boost::asio::io_context& io;
    net::Session session;
    ConnSetup setup;
    std::function<void(Result<void>)> ended;
    bool local = false;
    bool this_machine = false;
    std::string peer;  // the peer's group, for the sign-ins it may hold
    std::unique_ptr<Held> visit;
    std::mutex notice_mutex;
    std::optional<Broadcast<std::uint8_t>::Receiver> notice;  // listened to once asked
    std::atomic<bool> listening{false};
    Proof proof;
    std::atomic<bool> asked{false};
    std::atomic<bool> closing{false};  // the door closed it itself
    Timer timer;
    RequestBudget budget;
    std::atomic<std::uint64_t> streams{0};
    // Whole replies answered on the blocking threads wait here and leave
    // together in one turn on the connection's strand: one hand-over and
    // one batch of packets for many answers, not one each.
    std::mutex replies_mutex;
    std::vector<std::pair<std::shared_ptr<StreamTask>, Bytes>> replies;
    // Whole requests waiting for a blocking thread, and whether a turn on
    // one is on its way: each turn takes one request and, before it runs
    // it, asks for the next turn while more wait. The network thread hands
    // over a request with a push, not a hand-over of its own, and requests
    // still run side by side on as many threads as are free.
    std::mutex asks_mutex;
    std::deque<std::pair<std::shared_ptr<StreamTask>, std::string>> asks;
    bool turn_asked = false;
    // Whole requests handed over and not yet answered: while one is and the
    // budget holds streams back, those streams' unread bytes may fill the
    // transport's connection window, so that no stream's bytes can come.
    std::atomic<std::size_t> answering{0};
    // Request streams still reading, by number: one timer for the
    // connection answers those whose read waited past its time, so that a
    // request costs no timer of its own. Held here, since a stream waiting
    // for room in the budget has no read pending to hold it; let go when it
    // stops reading, or all at once when the connection ends.
    std::mutex reading_mutex;
    std::map<std::uint64_t, std::shared_ptr<StreamTask>> reading;
    Timer read_timer;
    bool sweeping = false;

    Conn(boost::asio::io_context& context, net::Session s, ConnSetup given, std::function<void(Result<void>)> done)
        : io(context),
          session(std::move(s)),
          setup(std::move(given)),
          ended(std::move(done)),
          timer(context),
          budget(setup.request_budget, setup.held),
          read_timer(context) {}

    VisitOf visit_of() const { return visit ? VisitOf::registered(visit->id()) : VisitOf::none(); }
};

bool opens_to_open(const std::optional<std::pair<Bytes, bool>>& opened) {
    return opened && as_text(opened->first) == "open";
}

// The request's context on the connection's own space, after any HELLO proof.
Ctx own_context(Conn& c, const std::optional<Bytes>& hello) {
    const LiveSpace& live = *c.setup.space;
    const ByteView address = as_bytes(live.address);
    std::lock_guard lock(c.proof.mutex);
    if (hello) {
        auto opened = live.access->open(*hello, address);
        const bool linked_now = opens_to_open(opened) && opened->second;
        std::optional<PublishedTarget> published_now;
        std::optional<std::string> keyed_now;
        if (!linked_now) {
            published_now = published_open(live, *hello);
            if (!published_now) {
                if (auto session = session_key_open(live, *hello); session && as_text(session->second) == "open")
                    keyed_now = std::move(session->first);
            }
        }
        c.proof.link = linked_now ? hello : std::nullopt;
        c.proof.published = std::move(published_now);
        c.proof.keyed_session = std::move(keyed_now);
    }
    bool linked = !live.access->current_key().has_value();
    bool rotated = false;
    if (!linked && c.proof.link) {
        auto opened = live.access->open(*c.proof.link, address);
        linked = opens_to_open(opened) && opened->second;
        rotated = opens_to_open(opened) && !opened->second;
    }
    linked = linked || c.proof.published || c.proof.keyed_session;
    Ctx ctx = Ctx::wire(linked, c.proof.published, c.proof.keyed_session, c.setup.door_hash, c.local, c.this_machine,
                        c.visit_of());
    ctx.rotated = rotated && !linked;
    ctx.peer = c.peer;
    return ctx;
}

// A request for another space served on this door: (space, context) or the refusal.
std::variant<std::pair<std::shared_ptr<const LiveSpace>, Ctx>, Reply> other_space(Conn& c, std::string_view address,
                                                                                    std::string_view line) {
    auto link = c.setup.space->daemon.lock();
    auto live = link ? link->live_space(address) : nullptr;
    if (!live) return Reply::text(404, "no space at that address here");
    std::lock_guard lock(c.proof.mutex);
    if (auto proof = hello_proof(line)) {
        auto opened = live->access->open(*proof, as_bytes(live->address));
        if (!(opens_to_open(opened) && opened->second)) return Reply::text(403, "this link does not open that space");
        c.proof.proved_spaces.emplace(address);
    }
    if (!c.proof.proved_spaces.contains(address) && live->access->current_key())
        return Reply::text(403, "that space was not proved on this connection");
    Ctx ctx = Ctx::wire(true, std::nullopt, std::nullopt, c.setup.door_hash, c.local, c.this_machine, c.visit_of());
    ctx.peer = c.peer;
    return std::pair{std::move(live), std::move(ctx)};
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void watch_reading(const std::shared_ptr<Conn>& c, std::uint64_t number, std::shared_ptr<StreamTask> task);
void ask(const std::shared_ptr<Conn>& c, std::shared_ptr<StreamTask> task, std::string request);

struct StreamTask : std::enable_shared_from_this<StreamTask> {
    std::shared_ptr<Conn> conn;
    net::Stream stream;
    RequestReader reader;
    std::size_t counted = 0;  // bytes of this request held against the budget
    const std::uint64_t number = ++conn->streams;
    // When the read waiting now must have had data, in steady nanoseconds;
    // the connection's sweep reads it.
    std::atomic<std::int64_t> read_by{0};
    bool watched = false;
    std::atomic<bool> done_reading{false};
    // The watch being written, on its own strand; made only for a watch,
    // since most streams answer once and a strand costs a lock to make.
    std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand;
    std::optional<Reply::Watch> watch;
    bool writing = false;
    bool stopped = false;

    StreamTask(std::shared_ptr<Conn> c, net::Stream s) : conn(std::move(c)), stream(std::move(s)) {}

    void read() {
        read_by = steady_ns() + std::chrono::nanoseconds(conn->setup.read_within).count();
        if (!watched) {
            watched = true;
            watch_reading(conn, number, shared_from_this());
        }
        pull();
    }

    // Ends the reading once: false when it had ended already (the sweep
    // and the last read may meet).
    bool finish_reading() {
        if (done_reading.exchange(true)) return false;
        std::lock_guard lock(conn->reading_mutex);
        conn->reading.erase(number);
        return true;
    }

    // The read waited past its time: answered with 408.
    void read_timed_out() {
        if (!finish_reading()) return;
        let_go();
        write_reply(RequestReader::timed_out());
    }

    // Reads on while the connection's budget has room; a request past its
    // limit keeps only its first bytes and reads on regardless. Pieces
    // already received are taken one after another in this turn; a read
    // waits only when none is left.
    void pull() {
        for (;;) {
            if (done_reading) return;
            const bool room = reader.too_large() || conn->budget.room_or_wait(number, [weak = weak_from_this()] {
                if (auto task = weak.lock()) boost::asio::post(task->conn->io, [task] { task->read(); });
            });
            if (!room) {
                // Held back by this connection's own budget, not by the
                // peer: the wait does not count against the peer's read
                // time, which starts again when the budget lets it go on.
                read_by = std::numeric_limits<std::int64_t>::max();
                return;
            }
            if (auto ready = stream.read_ready(k_read_piece)) {
                if (!took(std::move(*ready))) return;
                read_by = steady_ns() + std::chrono::nanoseconds(conn->setup.read_within).count();
                continue;
            }
            stream.read(k_read_piece, [self = shared_from_this()](Result<net::Chunk> chunk) {
                if (self->took(std::move(chunk))) self->read();
            });
            return;
        }
    }

    // One piece of the request, or the read's failure: true while the
    // request goes on.
    bool took(Result<net::Chunk> chunk) {
        if (done_reading) return false;
        if (!chunk) {
            if (finish_reading()) let_go();  // a reset stream: nothing to answer
            return false;
        }
        feed(as_text(chunk->data));
        if (!chunk->fin) return true;
        if (!finish_reading()) return false;
        auto request = std::move(reader).finish();
        if (auto* refused = std::get_if<Reply>(&request)) {
            let_go();
            write_reply(std::move(*refused));
            return false;
        }
        ask(conn, shared_from_this(), std::move(std::get<std::string>(request)));
        return false;
    }

    // Counts what the reader keeps against the connection's budget.
    void feed(std::string_view data) {
        const std::size_t before = reader.held();
        reader.feed(data);
        const std::size_t after = reader.held();
        if (after > before) {
            conn->budget.take(number, after - before);
        } else if (before > after) {
            conn->budget.let_go(number, before - after, false);
        }
        counted = after;
    }

    void let_go() {
        conn->budget.let_go(number, counted, true);
        counted = 0;
    }

    void answer(const std::string& bytes) {
        Request request = split_request(bytes);
        std::string_view line = request.line;
        if (auto prefixed = space_prefix(line); prefixed && prefixed->first != conn->setup.space->address) {
            auto target = other_space(*conn, prefixed->first, prefixed->second);
            if (auto* refused = std::get_if<Reply>(&target)) return write_reply(std::move(*refused));
            auto& [live, ctx] = std::get<0>(target);
            ctx.conn = std::make_shared<net::Session>(conn->session);
            return write_reply(dispatch(*live, prefixed->second, request.body, ctx));
        } else if (prefixed) {
            line = prefixed->second;
        }
        Ctx ctx = own_context(*conn, hello_proof(line));
        ctx.conn = std::make_shared<net::Session>(conn->session);
        write_reply(dispatch(*conn->setup.space, line, request.body, ctx));
    }

    void write_reply(Reply reply) {
        auto self = shared_from_this();
        std::string head = reply.header();
        if (auto* bytes = std::get_if<Reply::Bytes>(&reply.form)) {
            // A part's reply goes out of a kept buffer, and its body's
            // buffer is kept for the next part (util/part_buffers.hpp).
            const std::size_t whole = head.size() + bytes->body.size();
            Bytes out = whole >= parts::k_kept_from ? parts::take_bytes(whole) : Bytes();
            out.reserve(whole);
            out.insert(out.end(), head.begin(), head.end());
            out.insert(out.end(), bytes->body.begin(), bytes->body.end());
            parts::give(std::move(bytes->body));
            send_whole(std::move(out));
        } else if (auto* file = std::get_if<Reply::File>(&reply.form)) {
            stream.write(to_bytes(head), [self, file = *file](Result<void>) {
                self->conn->setup.run_blocking([self, file] {
                    auto in = std::make_shared<std::ifstream>(file.path, std::ios::binary);
                    if (!*in) return self->stream.finish();
                    self->copy_file(in, file.length);
                });
            });
        } else {
            watch.emplace(std::move(std::get<Reply::Watch>(reply.form)));
            strand.emplace(conn->io.get_executor());
            std::string lines = head;
            for (const auto& op : watch->backlog) lines += ndjson(present(op, watch->shown_prefix));
            watch->backlog.clear();
            boost::asio::post(*strand, [self, lines = std::move(lines)]() mutable { self->start_watch(std::move(lines)); });
        }
    }

    // Queues a whole reply; the first one queued takes the batch to the strand.
    void send_whole(Bytes bytes) {
        bool first = false;
        {
            std::lock_guard lock(conn->replies_mutex);
            first = conn->replies.empty();
            conn->replies.emplace_back(shared_from_this(), std::move(bytes));
        }
        if (!first) return;
        conn->session.later([c = conn] {
            std::vector<std::pair<std::shared_ptr<StreamTask>, Bytes>> batch;
            {
                std::lock_guard lock(c->replies_mutex);
                batch.swap(c->replies);
            }
            for (auto& [task, reply] : batch) {
                task->stream.write(std::move(reply), [task](Result<void>) { task->stream.finish(); });
            }
        });
    }

    // On the strand: the header and backlog, then the feed as it comes.
    void start_watch(std::string lines) {
        auto self = shared_from_this();
        stream.on_stopped([self] { boost::asio::post(*self->strand, [self] { self->stop(); }); });
        watch->feed.on_ready([weak = weak_from_this()] {
            if (auto task = weak.lock()) boost::asio::post(*task->strand, [task] { task->pump(); });
        });
        writing = true;
        stream.write(to_bytes(lines), [self](Result<void> wrote) {
            boost::asio::post(*self->strand, [self, ok = wrote.has_value()] { self->wrote(ok); });
        });
    }

    // Copies the file's first `left` bytes in 8192-byte pieces.
    void copy_file(std::shared_ptr<std::ifstream> in, std::uint64_t left) {
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(8192, left)), '\0');
        if (piece.empty() || !in->read(piece.data(), static_cast<std::streamsize>(piece.size())))
            return stream.finish();
        auto self = shared_from_this();
        stream.write(to_bytes(piece), [self, in, left, n = piece.size()](Result<void> wrote) {
            if (!wrote) return self->stream.finish();
            self->conn->setup.run_blocking([self, in, left, n] { self->copy_file(in, left - n); });
        });
    }

    // On the strand: one write at a time; a failed write ends the watch.
    void wrote(bool ok) {
        writing = false;
        if (!ok) return stop();
        pump();
    }

    void pump() {
        if (writing || stopped || !watch) return;
        for (;;) {
            auto next = watch->feed.try_receive();
            if (auto* op = std::get_if<store::Op>(&next)) {
                if (!delivered(*op, watch->match_prefix, watch->push_frame)) continue;
                writing = true;
                auto self = shared_from_this();
                stream.write(to_bytes(ndjson(present(*op, watch->shown_prefix))), [self](Result<void> wrote) {
                    boost::asio::post(*self->strand, [self, ok = wrote.has_value()] { self->wrote(ok); });
                });
                return;
            }
            if (std::holds_alternative<tarnwick::Lagged>(next)) continue;
            if (std::holds_alternative<tarnwick::Closed>(next)) {
                stream.finish();
                return stop();
            }
            return;  // Empty: the feed's waker brings us back
        }
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        watch.reset();  // lets the feed and the visit's watch registration go
    }
};

// Looks at the reading streams a few times per read time: a read that
// waited past its time is answered within a quarter of that time more.
void sweep_reading(const std::shared_ptr<Conn>& c) {
    const auto period = std::max<std::chrono::milliseconds>(c->setup.read_within / 4, std::chrono::milliseconds(1));
    c->read_timer.expires_after(period);
    c->read_timer.async_wait([weak = std::weak_ptr<Conn>(c)](const boost::system::error_code& ec) {
        auto c = weak.lock();
        if (ec || !c) return;
        const std::int64_t now = steady_ns();
        // A wait the door made is not the peer's: while the door answers
        // and the budget holds streams back, each read's time starts again,
        // so it has the whole of it once the answers let bytes go.
        const bool door_holds = c->answering > 0 && c->budget.holding_back();
        const std::int64_t again = now + std::chrono::nanoseconds(c->setup.read_within).count();
        std::vector<std::shared_ptr<StreamTask>> late;
        {
            std::lock_guard lock(c->reading_mutex);
            for (const auto& [number, task] : c->reading) {
                if (door_holds) {
                    std::int64_t by = task->read_by;
                    while (by < again && !task->read_by.compare_exchange_weak(by, again)) {
                    }
                } else if (task->read_by <= now) {
                    late.push_back(task);
                }
            }
            c->sweeping = !c->reading.empty();
            if (c->sweeping) sweep_reading(c);
        }
        for (auto& task : late) task->read_timed_out();
    });
}

void watch_reading(const std::shared_ptr<Conn>& c, std::uint64_t number, std::shared_ptr<StreamTask> task) {
    std::lock_guard lock(c->reading_mutex);
    c->reading.emplace(number, std::move(task));
    if (c->sweeping) return;
    c->sweeping = true;
    sweep_reading(c);
}

// One turn on a blocking thread: the oldest waiting request.
void take_turn(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<StreamTask> task;
    std::string request;
    bool more = false;
    {
        std::lock_guard lock(c->asks_mutex);
        if (c->asks.empty()) {
            c->turn_asked = false;
            return;
        }
        task = std::move(c->asks.front().first);
        request = std::move(c->asks.front().second);
        c->asks.pop_front();
        more = c->turn_asked = !c->asks.empty();
    }
    if (more) c->setup.run_blocking([c] { take_turn(c); });
    task->answer(request);
    // A part's joined body is kept for the next part (util/part_buffers.hpp).
    parts::give(std::move(request));
    --c->answering;
    task->let_go();
}

void ask(const std::shared_ptr<Conn>& c, std::shared_ptr<StreamTask> task, std::string request) {
    ++c->answering;
    {
        std::lock_guard lock(c->asks_mutex);
        c->asks.emplace_back(std::move(task), std::move(request));
        if (c->turn_asked) return;
        c->turn_asked = true;
    }
    c->setup.run_blocking([c] { take_turn(c); });
}

void accept_next(const std::shared_ptr<Conn>& c);

bool still_served(const Conn& c) {
    return c.setup.still_served ? c.setup.still_served() : c.setup.space->answers_at(c.setup.asked);
}

// On the change notice: a connection to an address no longer served closes.
void noticed(const std::shared_ptr<Conn>& c) {
    {
        std::lock_guard lock(c->notice_mutex);
        if (!c->notice || c->closing) return;
        bool closed = false;
        for (;;) {
            auto next = c->notice->try_receive();
            if (std::holds_alternative<tarnwick::Empty>(next)) break;
            if (std::holds_alternative<tarnwick::Closed>(next)) {
                closed = true;
                break;
            }
        }
        if (!closed && still_served(*c)) return;
        c->notice.reset();
    }
    c->closing = true;
    c->session.close(0, "not served here");
}

void listen_for_changes(const std::shared_ptr<Conn>& c) {
    if (c->listening.exchange(true)) return;
    {
        std::lock_guard lock(c->notice_mutex);
        c->notice.emplace(c->setup.space->changed.subscribe());
        c->notice->on_ready([weak = std::weak_ptr<Conn>(c)] {
            if (auto conn = weak.lock()) boost::asio::post(conn->io, [conn] { noticed(conn); });
        });
    }
    // A notice fired before the listening began is not missed.
    if (!still_served(*c)) boost::asio::post(c->io, [c] { noticed(c); });
}

void start_stream(const std::shared_ptr<Conn>& c, net::Stream stream) {
    c->asked = true;
    listen_for_changes(c);
    if (c->setup.callback) c->setup.callback();
    std::make_shared<StreamTask>(c, std::move(stream))->read();
}

void accept_next(const std::shared_ptr<Conn>& c) {
    c->session.accept_stream([c](Result<net::Stream> stream) {
        if (!stream) {
            c->timer.cancel();
            std::map<std::uint64_t, std::shared_ptr<StreamTask>> reading;  // let go outside the lock
            {
                // Streams still reading end with the connection.
                std::lock_guard lock(c->reading_mutex);
                reading.swap(c->reading);
                c->read_timer.cancel();
            }
            if (c->ended) c->ended(c->closing ? Result<void>{} : std::unexpected(stream.error()));
            c->visit.reset();
            std::lock_guard lock(c->notice_mutex);
            c->notice.reset();
            return;
        }
        c->timer.cancel();
        start_stream(c, std::move(*stream));
        accept_next(c);
    });
}

}  // namespace

std::optional<Bytes> hello_proof(std::string_view line) {
    if (!line.starts_with("HELLO ")) return std::nullopt;
    std::string_view rest = line.substr(6);
    while (!rest.empty()) {
        const std::size_t blank = std::min(rest.find(' '), rest.size());
        std::string_view piece = rest.substr(0, blank);
        rest.remove_prefix(std::min(blank + 1, rest.size()));
        if (!piece.starts_with("o:")) continue;
        piece.remove_prefix(2);
        while (!piece.empty() && is_white_space(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        while (!piece.empty() && is_white_space(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
        if (piece.find('=') != std::string_view::npos) return Bytes{};
        return base64url_decode(piece).value_or(Bytes{});
    }
    return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> space_prefix(std::string_view line) {
    if (!line.starts_with("a:")) return std::nullopt;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    return std::pair{line.substr(2, blank - 2), line.substr(blank + 1)};
}

void serve_conn(boost::asio::io_context& io, net::Session session, ConnSetup setup,
                std::function<void(Result<void>)> ended) {
    auto c = std::make_shared<Conn>(io, std::move(session), std::move(setup), std::move(ended));
    const std::string peer = c->session.remote_ip();
    c->peer = peer_group(peer);
    auto link = c->setup.space->daemon.lock();
    if (!c->setup.callback && !c->setup.relayed) {
        std::vector<std::string> near = link ? link->near_addresses() : std::vector<std::string>{};
        c->local = from_this_machine(peer, near);
        std::vector<std::string> own = link ? link->own_addresses() : std::vector<std::string>{};
        c->this_machine = from_this_machine(peer, own);
    }
    if (link) {
        if (auto visitors = link->visitors())
            c->visit = visitors->open(c->setup.space->address, Wire::door, c->setup.relayed);
    }
    link.reset();
    c->asked = static_cast<bool>(c->setup.callback);
    if (!c->asked) {
        c->timer.expires_after(c->setup.ask_within);
        c->timer.async_wait([c](const boost::system::error_code& ec) {
            if (ec || c->asked) return;
            said_nothing(c->setup.relayed, c->this_machine, c->session.remote_ip());
            c->closing = true;
            c->session.close(0, "asked nothing");
        });
    }
    accept_next(c);
}

}  // namespace tarnwick::door
