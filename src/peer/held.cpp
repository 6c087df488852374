/*
 * Finds or makes the connection that a request to a door runs on, and decides when a connection
 * leaves the shared map. A request enters through held_for, which reuses the connection under the
 * way's key or hails a new one and passes it to adopt; open_space then proves the requested space
 * on it if needed. adopt lets prefer settle which connection wins the key and starts the idle
 * watcher for a winner. Map entries are owning handles, so code that takes one out arranges for it
 * to be released or closed after the map's mutex is unlocked.
 */
#include "peer/held.hpp"

#include <algorithm>
#include <unordered_map>

#include "peer/flow.hpp"
#include "peer/marks.hpp"
#include "peer/race.hpp"
#include "peer/reply.hpp"
#include "peer/streams.hpp"
#include "peer/ways.hpp"

namespace tarnwick::peer::wt {
namespace {

struct HeldMap {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Held>> map;
};

HeldMap& held_map() {
    static HeldMap m;
    return m;
}

// A proof of a space on a connection, and its reply, within these.
constexpr std::chrono::milliseconds k_proof_limit{4000};

PeerError went_quiet() { return Error{ErrorKind::unavailable, "the door went quiet"}; }

void open_space(std::string way, std::string address, hail::CapabilityKey cap, bool fresh, HeldFor h,
                std::function<void(PeerResult<HeldFor>)> done);

}  // namespace

Held::Held(net::Session c, std::string a, std::string h, bool r)
    : conn(std::move(c)), address(std::move(a)), host(std::move(h)), relayed(r), last_(rt::now()) {
    // The space named when the connection was made counts as open from the start, with no proof
    // sent for it. An empty address adds nothing, so each space on such a connection has to be
    // proved.
    if (!address.empty()) opened_.insert(address);
}

Held::~Held() {
    if (!leave_open.load() && !close_asked_.load()) close("");
}

// A running exchange makes this zero however old the last use is, so a long transfer does not look
// idle to the watcher.
std::chrono::steady_clock::duration Held::idle_for() const {
    if (busy.load() != 0) return std::chrono::steady_clock::duration::zero();
    std::lock_guard lock(last_mutex_);
    return rt::now() - last_;
}

void Held::used() {
    const auto now = rt::now();
    std::lock_guard lock(last_mutex_);
    last_ = now;
}

bool Held::has_opened(std::string_view space) const {
    std::lock_guard lock(opened_mutex_);
    return opened_.find(space) != opened_.end();
}

void Held::add_opened(std::string space) {
    std::lock_guard lock(opened_mutex_);
    opened_.insert(std::move(space));
}

bool Held::keeps_warm() const {
    std::lock_guard lock(opened_mutex_);
    return std::any_of(opened_.begin(), opened_.end(), [](const std::string& s) { return is_warm(s); });
}

void Held::close(std::string_view reason) const {
    if (!conn) return;
    close_asked_.store(true);
    net::Session session = conn;
    session.close(0, std::string(reason));
}

InFlight::InFlight(std::shared_ptr<Held> held) : held_(std::move(held)) {
    if (held_) ++held_->busy;
}

// The exchange held before ends here, stamped and uncounted, before the other one is taken over.
// The moved-from object is left with a null handle, so its destructor counts nothing down a second
// time.
InFlight& InFlight::operator=(InFlight&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::move(other.held_);
    }
    return *this;
}

InFlight::~InFlight() { release(); }

void InFlight::release() {
    if (!held_) return;
    // The time of use is stamped before the count drops. The other way round, the watcher could
    // see a count of zero next to an old stamp and close a connection that was in use a moment
    // ago.
    held_->used();
    --held_->busy;
    held_.reset();
}

std::shared_ptr<Held> held_under(std::string_view key) {
    auto& m = held_map();
    std::lock_guard lock(m.mutex);
    auto it = m.map.find(std::string(key));
    return it == m.map.end() ? nullptr : it->second;
}

// The pointer is compared because another connection may have taken the key since the caller
// looked; that newer entry must stay.
void drop_held(std::string_view key, const Held* held) {
    std::shared_ptr<Held> dropped;  // released after the lock
    auto& m = held_map();
    std::lock_guard lock(m.mutex);
    auto it = m.map.find(std::string(key));
    if (it != m.map.end() && it->second.get() == held) {
        dropped = std::move(it->second);
        m.map.erase(it);
    }
}

// Gives a snapshot: the copied handles keep their connections alive for as long as the caller
// holds the list, even if the map drops them.
std::vector<std::pair<std::string, std::shared_ptr<Held>>> all_held() {
    auto& m = held_map();
    std::lock_guard lock(m.mutex);
    return {m.map.begin(), m.map.end()};
}

namespace {

// A miss for one door looks over the whole map, in place: entries whose
// connection has closed go, and so does the one under `key` (a fresh
// request drops it without closing it). What `adopt`, `prefer` or a late
// hail enter meanwhile stays.
void sweep(const std::string& key) {
    // Declared before the lock so that it is destroyed after it: releasing a last handle runs the
    // destructor, which closes the connection, and that must not happen under the map's mutex.
    std::vector<std::shared_ptr<Held>> dropped;
    auto& m = held_map();
    std::lock_guard lock(m.mutex);
    for (auto it = m.map.begin(); it != m.map.end();) {
        if (it->first == key || it->second->conn.closed()) {
            dropped.push_back(std::move(it->second));
            it = m.map.erase(it);
        } else {
            ++it;
        }
    }
}

void open_space(std::string way, std::string address, hail::CapabilityKey cap, bool fresh, HeldFor h,
                std::function<void(PeerResult<HeldFor>)> done) {
    // A connection made for space X needs no prefix for X. For space Y the prefix is "a:Y ", so
    // the proof goes out as "a:Y HELLO o:<proof>" and the caller gets the prefix back to put
    // before its own request. Once Y is in the opened set, later calls skip the proof and complete
    // at once.
    if (h.held->address != address) h.prefix = "a:" + address + " ";
    if (h.prefix.empty() || h.held->has_opened(address)) return done(std::move(h));
    auto proof = link_proof(cap, address);
    if (!proof) return done(fail_peer(proof.error()));
    Ask ask;
    ask.head = h.prefix + "HELLO o:" + *proof + "\n";
    ask.open_late = went_quiet;
    ask.reply_limit = k_proof_limit;
    ask.reply_late = went_quiet;
    const net::Session conn = h.held->conn;
    ask_on(conn, std::move(ask),
           [way = std::move(way), address = std::move(address), cap = std::move(cap), fresh, h,
            done = std::move(done)](PeerResult<Reply> reply) mutable {
               // No reply means the connection itself is in doubt, so it leaves the map and later
               // requests hail anew. The error is marked stale only when the connection was a kept
               // one.
               if (!reply) {
                   drop_held(h.key, h.held.get());
                   PeerError e = std::move(reply.error());
                   return done(fail_peer(h.reused ? std::move(e).made_stale() : std::move(e)));
               }
               if (reply->status == 200) {
                   h.held->add_opened(address);
                   return done(std::move(h));
               }
               // The door takes one space per connection: this way gets its own.
               note_single(device_of(way));
               // Starts over after the door is noted, because the key is worked out again from the
               // way and can now differ from the one this connection is held under.
               held_for(std::move(way), std::move(address), std::move(cap), fresh, std::move(done));
           });
}

}  // namespace

void held_for(std::string way, std::string address, hail::CapabilityKey cap, bool fresh,
              std::function<void(PeerResult<HeldFor>)> done) {
    std::string key = key_of(way);
    std::shared_ptr<Held> kept = fresh ? nullptr : held_under(key);
    if (kept) {
        HeldFor h{std::move(key), "", std::move(kept), true};
        return open_space(std::move(way), std::move(address), std::move(cap), fresh, std::move(h), std::move(done));
    }
    sweep(key);
    // Copies for the call: the lambda's captures move from the originals, and the order in which
    // arguments are evaluated is not fixed, so passing the originals could hand over emptied
    // strings.
    const std::string hail_way = way;
    const std::string hail_address = address;
    const hail::CapabilityKey hail_cap = cap;
    hail(hail_way, hail_address, hail_cap,
         [way = std::move(way), address = std::move(address), cap = std::move(cap), key = std::move(key), fresh,
          done = std::move(done)](PeerResult<Hailed> hailed) mutable {
             if (!hailed) return done(fail_peer(std::move(hailed.error())));
             // The flag stays false even when adopt returns a connection that another waiter
             // entered first, so a failed proof on it is not marked stale.
             HeldFor h{std::move(key), "", adopt(way, *hailed), false};
             open_space(std::move(way), std::move(address), std::move(cap), fresh, std::move(h), std::move(done));
         });
}

std::shared_ptr<Held> adopt(std::string_view way, const Hailed& hailed) {
    std::string key = key_of(way);
    // One hail can have several waiters, and the race's late attempt may
    // prefer this very connection after another waiter adopts it: a direct
    // connection displaces a relayed one here too, or it would be closed
    // here and then held, closed, there.
    if (prefer(key, hailed)) {
        // The watcher starts only for a connection that just won the key. When prefer says false
        // because this very connection is already held, no second watcher is started.
        let_go_when_idle(std::move(key), hailed);
        return hailed;
    }
    std::shared_ptr<Held> held = held_under(key);
    if (!held) return adopt(way, hailed);  // let go meanwhile: hold this one
    if (held != hailed) close_hailed(hailed);
    return held;
}

namespace {

// Each look schedules the next, and the chain ends when the connection is gone, is let go, or
// there is no runtime. With looks every 360 s, a connection last used 10 s after a look is 350 s
// and then 710 s idle at the next two, and goes at the third, with 1070 s.
void look_idle(std::string key, std::weak_ptr<Held> weak) {
    const auto runtime = rt::current();
    if (!runtime) return;
    runtime->timers->after(k_idle_look, [key = std::move(key), weak = std::move(weak)]() mutable {
        auto held = weak.lock();
        if (!held) return;
        if (std::chrono::duration_cast<std::chrono::seconds>(held->idle_for()) < k_idle_let_go || held->keeps_warm())
            return look_idle(std::move(key), std::move(weak));
        // Out of the map before closing, so that a new request does not pick up a connection that
        // is being closed.
        drop_held(key, held.get());
        held->close("idle");
    });
}

}  // namespace

void let_go_when_idle(std::string key, const std::shared_ptr<Held>& held) { look_idle(std::move(key), held); }

// Looks through all keys by identity, as the connection may have been entered by another waiter.
// The lock ends before the close.
void close_hailed(const Hailed& hailed) {
    if (!hailed) return;
    {
        auto& m = held_map();
        std::lock_guard lock(m.mutex);
        for (const auto& [key, held] : m.map)
            if (held == hailed) return;
    }
    hailed->close("another way answered");
}

// If ways 1 and 3 both have a held connection and only the one for way 3 has that way's host, the
// result is 3; if neither host matches, it is 1. Nothing held gives no value.
std::optional<std::size_t> held_way(const std::vector<std::string>& ways) {
    std::optional<std::size_t> any;
    auto& m = held_map();
    std::lock_guard lock(m.mutex);
    for (std::size_t i = 0; i < ways.size(); ++i) {
        if (!is_wt(ways[i])) continue;
        auto it = m.map.find(key_of(ways[i]));
        if (it == m.map.end()) continue;
        if (it->second->host == host_of(ways[i])) return i;
        if (!any) any = i;
    }
    return any;
}

// Ways that share a key each get an entry, so the same connection can appear more than once.
std::vector<std::pair<std::string, std::shared_ptr<Held>>> held_ways(const std::vector<std::string>& ways) {
    std::vector<std::pair<std::string, std::shared_ptr<Held>>> out;
    auto& m = held_map();
    std::lock_guard lock(m.mutex);
    for (const auto& way : ways) {
        if (!is_wt(way)) continue;
        std::string key = key_of(way);
        auto it = m.map.find(key);
        if (it != m.map.end()) out.emplace_back(std::move(key), it->second);
    }
    return out;
}

// A stale error skips the switch, so it is traced as failed with its full message even if its kind
// is refused or down. Lateness shows only for a success.
std::pair<std::string, std::string> said(const PeerResult<Ready>& outcome, bool late) {
    if (outcome) return {"ready", late ? "late" : "answered"};
    const PeerError& e = outcome.error();
    using K = PeerError::Kind;
    if (!e.stale) {
        switch (e.kind) {
            case K::refused: return {"refused", e.text};
            case K::down: return {"skipped", "down"};
            case K::unserved: return {"refused", "not-served"};
            case K::no_answer: return {"failed", "no-answer"};
            default: break;
        }
    }
    return {"failed", e.message()};
}

namespace {

// Closes a displaced connection once nothing runs on it, looking once a
// second for at most 60 s.
void close_gently(std::shared_ptr<Held> old, int looks_left) {
    const auto runtime = rt::current();
    // Without a runtime there is no timer to wait on, so it closes at once even if busy. The
    // pending timer holds a strong handle, which keeps the connection from being closed by its
    // destructor in the meantime.
    if (old->busy.load() == 0 || looks_left == 0 || !runtime) return old->close("a direct way answered");
    runtime->timers->after(std::chrono::seconds(1),
                           [old = std::move(old), looks_left] { close_gently(old, looks_left - 1); });
}

}  // namespace

bool prefer(const std::string& key, const std::shared_ptr<Held>& held) {
    std::shared_ptr<Held> replaced;
    {
        auto& m = held_map();
        std::lock_guard lock(m.mutex);
        auto it = m.map.find(key);
        if (it == m.map.end()) {
            m.map.emplace(key, held);
            return true;
        }
        if (it->second == held) return false;
        // A held connection that has closed keeps nothing: a live one takes
        // its place, or the door would stay unreachable until a miss swept it.
        const bool gone = it->second->conn.closed();
        // Between live connections only direct over relayed wins. Relayed against relayed, direct
        // against direct and relayed against direct all keep the one held, so requests do not hop
        // between equals.
        if (!gone && (!it->second->relayed || held->relayed)) return false;
        replaced = std::exchange(it->second, held);
        // A closed connection needs no gentle close; its handle is released on return, after the
        // lock.
        if (gone) return true;
    }
    close_gently(std::move(replaced), 60);
    return true;
}

namespace detail {

// Swapping the map out empties it in one step and lets the closes run without the mutex.
// Connections still in use elsewhere are closed too, without waiting for their exchanges.
void forget_held() {
    std::unordered_map<std::string, std::shared_ptr<Held>> all;
    {
        auto& m = held_map();
        std::lock_guard lock(m.mutex);
        all.swap(m.map);
    }
    for (auto& [key, held] : all) held->close("stopping");
}

}  // namespace detail
}  // namespace tarnwick::peer::wt
