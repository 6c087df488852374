#include "peer/race.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <variant>

#include "diag/trace.hpp"
#include "peer/envelope.hpp"
#include "peer/flow.hpp"
#include "peer/marks.hpp"
#include "peer/reply.hpp"
#include "peer/streams.hpp"
#include "peer/verbs.hpp"
#include "peer/ways.hpp"
#include "util/json.hpp"

namespace tarnwick::peer::wt {
namespace {

using Instant = std::chrono::steady_clock::time_point;
using Outcome = std::variant<std::shared_ptr<Held>, PeerError>;

std::uint64_t ms_since(Instant start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - start).count();
    // A negative span would turn into a huge number when made unsigned, so it counts as 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- HAILING: one watch per hail key, filled once by its connect step.

class Watch {
public:
    // Runs `wake` once the outcome is in (at once when it is).
    void wait(std::function<void(const Outcome*)> wake) {
        {
            std::lock_guard lock(mutex_);
            if (!value_ && !gone_) {
                // Stored under the same lock that `put` takes, so a waiter is either in the list
                // when the outcome comes or sees the outcome itself; none is lost between the two.
                wakers_.push_back(std::move(wake));
                return;
            }
        }
        // Runs without the lock. Reading `value_` is sound here because it does not change once
        // either flag of completion is set.
        wake(value_ ? &*value_ : nullptr);
    }
    // The outcome, or none when the connect step went without one.
    void put(std::optional<Outcome> value) {
        std::vector<std::function<void(const Outcome*)>> wakers;
        {
            std::lock_guard lock(mutex_);
            // The first call wins. After `forget_hails` has ended a watch, the connect step may
            // still report, and that second call does nothing.
            if (value_ || gone_) return;
            if (value) value_ = std::move(value);
            else gone_ = true;
            // The list is emptied under the lock and run after it, so each waker runs once and may
            // use this watch again without deadlock.
            wakers.swap(wakers_);
        }
        for (auto& w : wakers) w(value_ ? &*value_ : nullptr);
    }

private:
    std::mutex mutex_;
    std::optional<Outcome> value_;  // set once, then only read
    // Tells "ended without an outcome" apart from "still running"; both leave `value_` empty.
    bool gone_ = false;
    std::vector<std::function<void(const Outcome*)>> wakers_;
};

// The connect steps under way, by hail key. An entry leaves when its step finishes, so this map
// shares running work and does not cache results.
struct Hailing {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Watch>> map;
};
Hailing& hailing() {
    static Hailing h;
    return h;
}

// ---- The connect step.

struct Connect {
    std::shared_ptr<const Runtime> runtime;
    std::string host, way, address, hail_key;
    // How long the callers wait. For a relay the handshake may be allowed longer than this, which
    // is how a connection can come in late.
    std::chrono::milliseconds wait{};
    std::shared_ptr<Watch> watch;
    hail::CapabilityKey key;
    Instant start;
};

// The single end of a connect step, for success and failure alike. It sets the marks, takes the
// hail out of the map, holds a connection that came too late, and wakes the waiters last.
void finish_connect(const std::shared_ptr<Connect>& c, PeerResult<std::shared_ptr<Held>> result) {
    std::optional<Outcome> outcome;
    if (result) {
        clear_down(c->host);
        // Copied rather than moved, because the late branch below still needs the connection.
        outcome = *result;
    } else {
        PeerError e = std::move(result.error());
        using K = PeerError::Kind;
        // Only silence marks the host down and only an unserved answer marks the way and space. A
        // refusal or other error leaves no mark, so the next hail tries again.
        if (e.is(K::no_answer)) {
            note_down(c->host);
            outcome = PeerError::no_answer(c->host);
        } else if (e.is(K::unserved)) {
            note_unserved(c->way, c->address);
            outcome = PeerError::unserved(c->host, c->address);
        } else if (e.is(K::refused)) {
            outcome = std::move(e);
        } else {
            outcome = PeerError(Error{e.error_kind(), e.message()});
        }
    }
    {
        auto& h = hailing();
        std::lock_guard lock(h.mutex);
        auto it = h.map.find(c->hail_key);
        // After `forget_hails` a new hail may sit under the same key with a watch of its own;
        // comparing the watch keeps this step from erasing it. The marks were set before this, so
        // a hail that begins afterwards finds them.
        if (it != h.map.end() && it->second == c->watch) h.map.erase(it);
    }
    const bool late = rt::now() - c->start > c->wait;
    // Past `wait` the callers have been told the hail failed, so the connection is put under the
    // way's key here instead of being left to them. A late failure has nothing to keep.
    if (late && result) {
        const std::string key = key_of(c->way);
        if (prefer(key, *result)) {
            let_go_when_idle(key, *result);
        } else {
            adopt(c->way, *result);
        }
        trace::hail(trace::id(), c->way, c->address, "ready", ms_since(c->start), "late");
    }
    c->watch->put(std::move(outcome));
}

// Shows the door a proof made from the capability key and the address before the session counts as
// held. Each failing path closes the session first, since no `Held` has taken it over.
void prove(const std::shared_ptr<Connect>& c, const std::string& rest, net::Session session) {
    auto proof = link_proof(c->key, c->address);
    if (!proof) {
        session.close(0, "");
        return finish_connect(c, fail_peer(proof.error()));
    }
    Ask ask;
    ask.head = "HELLO o:" + *proof + "\n";
    ask.open_limit = k_proof_stream;
    // The two time limits fail differently on purpose of `finish_connect`: a stream that does not
    // open is `unavailable` and sets no mark, while a missing reply is `no_answer` and marks the
    // host down.
    ask.open_late = [rest] { return PeerError(Error{ErrorKind::unavailable, "no answer at " + rest}); };
    ask.reply_limit = k_proof_reply;
    ask.reply_late = [rest] { return PeerError::no_answer(rest); };
    ask_on(session, std::move(ask), [c, rest, session](PeerResult<Reply> reply) mutable {
        if (!reply) {
            session.close(0, "");
            return finish_connect(c, fail_peer(std::move(reply.error())));
        }
        if (reply->status != 200) {
            session.close(0, "");
            return finish_connect(c, fail_peer(PeerError::refused("the door at " + rest + " refused this link")));
        }
        finish_connect(c, std::make_shared<Held>(session, c->address, c->host, is_relay_host(c->host)));
    });
}

// Runs the connect step under one time limit for the session; the proof that follows has limits of
// its own. It can finish before it returns, for instance when the way cannot be read.
void connect_step(std::shared_ptr<Connect> c) {
    c->start = rt::now();
    // A relay gets at least `k_relay_handshake`, even when the callers wait for less; other hosts
    // get just the callers' wait.
    const std::chrono::milliseconds limit =
        is_relay_host(c->host) && c->wait < k_relay_handshake ? k_relay_handshake : c->wait;
    auto way = read_way(c->way);
    if (!way) return finish_connect(c, fail_peer(std::move(way.error())));
    const std::string rest = way->rest;
    // Timer and connection both settle `once`, and the first of them decides; a session that
    // arrives in time goes on to `prove`.
    auto once = flow::within<PeerResult<net::Session>>(
        *c->runtime, limit, [rest] { return PeerResult<net::Session>(fail_peer(PeerError::no_answer(rest))); },
        [c, rest](PeerResult<net::Session> s) {
            if (!s) return finish_connect(c, fail_peer(std::move(s.error())));
            prove(c, rest, std::move(*s));
        });
    net::ClientOptions options;
    options.pin = way->pin;
    options.idle_timeout = k_peer_idle;
    net::connect(*c->runtime->io, "https://" + rest, options, [once, c](Result<net::Session> s) {
        if (!s) {
            // The door answered the session with 404: it serves no such space.
            // Another refusal (503 while its spaces open) marks nothing.
            if (s.error().kind == ErrorKind::not_found)
                return void(once->settle(fail_peer(PeerError::unserved(c->host, c->address))));
            return void(once->settle(fail_peer(std::move(s.error()))));
        }
        // `settle` gives false when the time limit came first. Nobody else owns the session then,
        // so it is closed here.
        if (!once->settle(*s)) s->close(0, "the hail gave up");
    });
}

// ---- The race.

// Whether the door behind an envelope way still knows a kept session: ME
// names the session's person then, and nobody for a token it forgot. A way
// that does not answer fails as a sign-in on it would.
PeerResult<bool> still_signed_in(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                                 const Hello& kept) {
    // A token that cannot stand as one word in the request line counts as forgotten, which leads
    // to a new sign-in instead of an error.
    if (!line_word(kept.token, "a session token")) return false;
    // An error here leaves through TRY and fails the attempt; `false` further down means the door
    // answered but the session is of no use.
    const Reply reply = TRY(envelope_within(way, address, key, "ME s:" + kept.token, "", k_envelope_secs));
    if (reply.status != 200) return false;
    const auto me = parse_json(reply.body);
    if (!me || !me->is_object()) return false;
    const auto did = me->find("did");
    return did != me->end() && did->is_string() && !did->get<std::string>().empty();
}

void record(const std::string& id, const std::string& way, const std::string& address, std::string_view word,
            std::uint64_t ms, std::string_view detail) {
    trace::hail(id, way, address, word, ms, detail);
}

// State of one race. Attempts and the timer hold it through shared pointers, so it lives until the
// last of them ends, even after the caller has its answer. `mutex` guards the fields listed below
// it.
struct Race : std::enable_shared_from_this<Race> {
    std::shared_ptr<const Runtime> runtime;
    std::vector<std::string> ways;
    std::string address;
    std::vector<hail::CapabilityKey> keys;
    std::shared_ptr<const Signer> signer;
    DaemonRef daemon;
    KeptSignIns kept;
    std::function<void(PeerResult<Won>)> done;
    std::string trace_id;
    Instant start;
    // Set once the race is decided. Attempts read it without the mutex to choose their trace words
    // and whether to upgrade; `completed` checks `decided` again under the lock.
    std::shared_ptr<std::atomic<bool>> late = std::make_shared<std::atomic<bool>>(false);

    std::mutex mutex;
    // One slot per way, in the order of `ways`. An empty slot is an attempt still running or a way
    // that took no part.
    std::vector<std::optional<PeerResult<Ready>>> slots;
    // The lowest index that has answered so far; it can only move down.
    std::optional<std::size_t> pending;
    std::size_t running = 0;
    bool decided = false;
    Timers::Cancel preference;

    void attempt(std::size_t i);
    void completed(std::size_t i, PeerResult<Ready> result);
    void preference_over();
    // Called once, with the mutex held; finishes after releasing it.
    void decide(std::unique_lock<std::mutex>& lock);
};

// Starts one way and has its result reported through `settle`, which traces it and then passes it
// to `completed`.
void Race::attempt(std::size_t i) {
    const Instant attempt_start = rt::now();
    auto self = shared_from_this();
    const std::string way = ways[i];
    auto settle = [self, i, way, attempt_start](PeerResult<Ready> result) {
        const bool was_late = self->late->load();
        auto [word, detail] = said(result, was_late);
        if (was_late && result && std::holds_alternative<Hailed>(*result)) {
            const auto& conn = std::get<Hailed>(*result);
            const std::string key = key_of(way);
            if (prefer(key, conn)) {
                let_go_when_idle(key, conn);
                (void)offer(way, self->address, conn, self->daemon);  // best effort
                detail = "upgraded";
            }
        }
        record(self->trace_id, way, self->address, word, ms_since(attempt_start), detail);
        self->completed(i, std::move(result));
    };
    try {
        if (is_wt(way)) {
            if (keys.empty())
                return settle(fail_peer(Error{ErrorKind::invalid, "no capability key to prove the link with"}));
            hail(way, address, keys.front(), [settle](PeerResult<Hailed> h) mutable {
                if (!h) return settle(fail_peer(std::move(h.error())));
                settle(Ready(std::move(*h)));
            });
        } else {
            // Envelope requests block, so they run on the blocking pool and not on the thread that
            // started the race.
            runtime->blocking([self, way, settle]() mutable {
                // A kept session is checked first, with the first key, and reported with key
                // position 0. If the way does not answer, the attempt fails at once; only a
                // session the door no longer knows leads on to a full sign-in.
                if (auto kept = self->kept.find(way); kept != self->kept.end() && !self->keys.empty()) {
                    auto taken = still_signed_in(way, self->address, self->keys.front(), kept->second);
                    if (!taken) return settle(fail_peer(std::move(taken.error())));
                    if (*taken) return settle(Ready(SignIn{kept->second, 0, true}));
                }
                auto signed_in = hello_with(way, self->address, *self->signer, self->keys);
                if (!signed_in) return settle(fail_peer(std::move(signed_in.error())));
                settle(Ready(SignIn{std::move(signed_in->first), signed_in->second}));
            });
        }
    } catch (const std::exception& e) {
        settle(fail_peer(Error{ErrorKind::internal, std::string("the hail panicked: ") + e.what()}));
    }
}

// Stores one result and decides when no better way can still come. Example with three ways: way 2
// answers, so `pending` is 2 and the timer starts; way 1 answers and takes over; way 0 fails, so
// the earlier slots are full and way 1 wins without waiting for the timer.
void Race::completed(std::size_t i, PeerResult<Ready> result) {
    std::unique_lock lock(mutex);
    if (decided) {
        lock.unlock();
        // The race is over, so the result has no slot to go to. It is handed to `close_hailed`
        // after the lock is released.
        if (result && std::holds_alternative<Hailed>(*result)) close_hailed(std::get<Hailed>(*result));
        return;
    }
    const bool answered = result.has_value();
    slots[i] = std::move(result);
    --running;
    if (answered) {
        // The timer starts with the first answer only. A better way that answers later replaces
        // the winner but does not extend the wait.
        if (!pending) {
            pending = i;
            // The wait holds the race: its attempts may all be over by then.
            preference = runtime->timers->after(k_preference, [self = shared_from_this()] { self->preference_over(); });
        } else if (i < *pending) {
            pending = i;
        }
    }
    // With a winner pending, an earlier way that takes no part leaves its
    // slot empty: then only the preference timer decides.
    bool ready = running == 0 && !pending;
    if (pending) {
        bool earlier_all_in = true;
        // Only ways before the winner count: a failure there fills its slot too, and later ways
        // cannot change the result.
        for (std::size_t j = 0; j < *pending; ++j) earlier_all_in = earlier_all_in && slots[j].has_value();
        ready = *pending == 0 || earlier_all_in;
    }
    if (ready) decide(lock);
}

void Race::preference_over() {
    std::unique_lock lock(mutex);
    if (!decided) decide(lock);
}

void Race::decide(std::unique_lock<std::mutex>& lock) {
    // Set before the lock is released, so results and a timer that come later see the race as over
    // and `done` is reached by one path.
    decided = true;
    late->store(true);
    // Timer, slots and winner are moved or copied to locals, so that cancelling, closing and
    // `done` can run without the mutex.
    Timers::Cancel cancel = std::move(preference);
    auto all = std::move(slots);
    const auto p = pending;
    lock.unlock();
    if (cancel) cancel();

    if (p) {
        record(trace_id, ways[*p], address, "ready", ms_since(start), "taken");
        for (std::size_t j = 0; j < all.size(); ++j)
            if (j != *p && all[j] && *all[j] && std::holds_alternative<Hailed>(**all[j]))
                close_hailed(std::get<Hailed>(**all[j]));
        Ready& winner = **all[*p];
        if (auto* sign_in = std::get_if<SignIn>(&winner)) return done(Won{*p, std::move(*sign_in)});
        const auto held = adopt(ways[*p], std::get<Hailed>(winner));
        (void)offer(ways[*p], address, held, daemon);  // best effort
        // Adopting can leave another of the ways as the held one, so the index is looked up again,
        // with the winner's own as fallback.
        return done(Won{held_way(ways).value_or(*p), std::nullopt});
    }
    // A refusal is a real answer from a door, so it is reported ahead of the collected list of
    // failures; the first in way order is taken.
    for (const auto& slot : all)
        if (slot && !*slot && slot->error().is(PeerError::Kind::refused)) return done(fail_peer(slot->error()));
    std::vector<std::pair<std::string, std::string>> tried;
    for (std::size_t j = 0; j < all.size(); ++j)
        if (all[j] && !*all[j]) tried.emplace_back(ways[j], all[j]->error().message());
    done(fail_peer(PeerError::no_way(std::move(tried))));
}

}  // namespace

void hail(std::string way, std::string address, hail::CapabilityKey key, std::function<void(PeerResult<Hailed>)> done) {
    // Copies for the first call: the arguments may be evaluated in any order, so the lambda's
    // moves could otherwise empty the values before they are passed.
    const std::string w = way, a = address;
    const hail::CapabilityKey k = key;
    hail_joined(w, a, k, true,
                [way = std::move(way), address = std::move(address), key = std::move(key),
                 done = std::move(done)](PeerResult<Hailed> h) mutable {
                    // A joined hail shares the connect step of whoever began it, maybe for another
                    // space. If that other space was turned down, this one has not been asked
                    // about yet, so it is hailed again unshared.
                    if (!h && h.error().is(PeerError::Kind::unserved) && h.error().space != address)
                        return hail_joined(std::move(way), std::move(address), std::move(key), false, std::move(done));
                    done(std::move(h));
                });
}

void hail_joined(std::string way, std::string address, hail::CapabilityKey key, bool shared,
                 std::function<void(PeerResult<Hailed>)> done) {
    const auto runtime = rt::current();
    if (!runtime) return done(fail_peer(rt::not_running()));
    std::string host = host_of(way);
    // Marks are checked before the map, so a way known to fail costs no connection and the caller
    // hears at once.
    if (is_unserved(way, address)) return done(fail_peer(PeerError::unserved(host, address)));
    if (is_down(host)) return done(fail_peer(PeerError::down(host)));
    const std::chrono::milliseconds wait = wait_on(host);
    // A shared hail is joined by host and connection key, so two spaces behind one door use the
    // same connect step. An unshared one uses the way itself and meets only hails of that same
    // way.
    std::string hail_key = shared ? host + " " + key_of(way) : way;

    std::shared_ptr<Watch> watch;
    bool first = false;
    {
        auto& h = hailing();
        std::lock_guard lock(h.mutex);
        // Looking up and creating happen under one lock, so exactly one caller per key finds the
        // entry empty and becomes the one to connect.
        auto& entry = h.map[hail_key];
        if (!entry) {
            entry = std::make_shared<Watch>();
            first = true;
        }
        watch = entry;
    }
    if (first) {
        auto c = std::make_shared<Connect>(Connect{runtime, host, way, address, hail_key, wait, watch, key, {}});
        // Called after the map's lock is released, since a step that fails at once takes that lock
        // in `finish_connect`. The watch keeps such an early outcome for the wait below.
        connect_step(std::move(c));
    }
    // Waiting on the outcome first, then the clock: an outcome due at the
    // same instant as the wait's end is never missed.
    auto once = std::make_shared<flow::Once<PeerResult<Hailed>>>(std::move(done));
    watch->wait([once, host](const Outcome* outcome) {
        if (outcome == nullptr) return void(once->settle(fail_peer(PeerError::no_answer(host))));
        if (const auto* held = std::get_if<std::shared_ptr<Held>>(outcome)) return void(once->settle(*held));
        once->settle(fail_peer(std::get<PeerError>(*outcome)));
    });
    // Each caller has its own clock from the moment it joins. When it runs out only that caller is
    // answered; the connect step goes on.
    flow::bound<PeerResult<Hailed>>(*runtime, once, wait, [host] {
        return PeerResult<Hailed>(fail_peer(Error{ErrorKind::unavailable, "the hail to " + host + " ended unanswered"}));
    });
}

void race(std::vector<std::string> ways, std::string address, std::vector<hail::CapabilityKey> keys,
          std::shared_ptr<const Signer> signer, DaemonRef daemon, std::function<void(PeerResult<Won>)> done,
          KeptSignIns kept) {
    const auto runtime = rt::current();
    if (!runtime) return done(fail_peer(rt::not_running()));
    auto r = std::make_shared<Race>();
    r->runtime = runtime;
    r->trace_id = trace::id();
    r->start = rt::now();
    r->ways = std::move(ways);
    r->address = std::move(address);
    r->keys = std::move(keys);
    r->signer = std::move(signer);
    r->daemon = std::move(daemon);
    r->kept = std::move(kept);
    r->done = std::move(done);

    // Held connections first: one that has closed leaves HELD here.
    for (const auto& [key, held] : held_ways(r->ways))
        if (held->conn.closed()) drop_held(key, held.get());
    // A held connection wins without a race, so it is traced with 0 ms and no sign-in is made.
    if (const auto i = held_way(r->ways)) {
        record(r->trace_id, r->ways[*i], r->address, "ready", 0, "held");
        return r->done(Won{*i, std::nullopt});
    }

    std::vector<std::size_t> attempts;
    for (std::size_t i = 0; i < r->ways.size(); ++i) {
        if (is_wt(r->ways[i]) || r->signer) {
            attempts.push_back(i);
        } else {
            record(r->trace_id, r->ways[i], r->address, "skipped", 0, "unsigned");
        }
    }
    r->slots.resize(r->ways.size());
    if (attempts.empty()) return r->done(fail_peer(PeerError::no_way({})));
    // Slots and count must be complete before the first attempt, because an attempt can report
    // from inside the call: a count raised step by step could reach 0 while ways were still to
    // start.
    r->running = attempts.size();
    for (const std::size_t i : attempts) r->attempt(i);
}

PeerResult<Won> race_blocking(std::vector<std::string> ways, std::string address, std::vector<hail::CapabilityKey> keys,
                              std::shared_ptr<const Signer> signer, DaemonRef daemon, KeptSignIns kept) {
    if (!rt::current()) return fail_peer(rt::not_running());
    // Waiting here on a runtime thread would block the thread that has to deliver the result.
    if (rt::on_runtime_thread()) return fail_peer(rt::on_own_thread());
    auto promise = std::make_shared<std::promise<PeerResult<Won>>>();
    auto future = promise->get_future();
    try {
        race(std::move(ways), std::move(address), std::move(keys), std::move(signer), std::move(daemon),
             [promise](PeerResult<Won> r) { promise->set_value(std::move(r)); }, std::move(kept));
        // If the callback is destroyed without being called, the promise breaks and `get` throws
        // `future_error`, reported below as the runtime not running.
        return future.get();
    } catch (const std::future_error&) {
        return fail_peer(rt::not_running());
    } catch (const std::exception&) {
        return fail_peer(Error{ErrorKind::internal, "the hail panicked"});
    }
}

namespace detail {

// Takes the whole map in one step, then ends each watch outside the lock; waiters that have not
// yet been answered get `no_answer`.
void forget_hails() {
    std::map<std::string, std::shared_ptr<Watch>> all;
    {
        auto& h = hailing();
        std::lock_guard lock(h.mutex);
        all.swap(h.map);
    }
    for (auto& [key, watch] : all) watch->put(std::nullopt);
}

}  // namespace detail
}  // namespace tarnwick::peer::wt
