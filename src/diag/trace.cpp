/*
 * Builds connection records, keeps the latest in one process-wide ring and gives them back as
 * copies or JSON lines. `hail`, `refresh` and `access` fill a record on the heap and `put` wraps a
 * ready one; all four end in `put_held`, which stamps, trims and stores it. `records` copies under
 * the mutex that storing takes, and `jsonl` formats those copies with no lock held. The relay test
 * sits apart in an atomic that `tell_relays` sets and `hail` reads.
 */
#include "diag/trace.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "util/encoding.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace tarnwick::trace {
namespace {

// A double-ended queue of held records over one block that grows to the
// bound and is then written round. The records are built and freed outside
// the lock, which moves only a pointer: moving whole records (and the
// standard deque's block per record) under it made four threads' hails
// queue up behind one another.
struct Ring {
    std::mutex mutex;
    // Grows by push_back up to `k_capacity`; after that records are swapped in place, so the size
    // stays put until `clear`.
    std::vector<std::unique_ptr<Record>> slots;
    std::size_t oldest = 0;  // once full, the slot the next record replaces
};

Ring& ring() {
    // Built on the first call, which the language makes thread-safe, so no start-up order matters.
    static Ring r;
    return r;
}

std::atomic<RelayTest> relay_test{nullptr};

std::uint64_t wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time;
    // zero is stored instead.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Whole characters only, and never bytes a JSON writer would refuse.
void cut(std::string& text, std::size_t chars) {
    // The repair comes first because it can change the length and because the prefix is counted in
    // characters of valid text.
    if (!utf8_valid(text)) text = utf8_replace_bad_runs(text);
    if (text.size() > chars) text.resize(utf8_prefix(text, chars).size());  // fewer bytes, fewer characters
}

void put_held(std::unique_ptr<Record> held) {
    // Stamping and cutting need no lock, as no other thread can reach the record yet. Ring order
    // is therefore the order of taking the lock, which may differ slightly from the order of `at`.
    held->at = wall_ms();
    cut(held->reason, k_max_reason);
    if (held->line) cut(*held->line, k_max_line);
    Ring& g = ring();
    std::lock_guard lock(g.mutex);
    if (g.slots.size() < k_capacity) {
        g.slots.push_back(std::move(held));
        return;
    }
    // The dropped record leaves in `held`, freed once the lock is let go.
    std::swap(g.slots[g.oldest], held);
    // With 2000 slots, record 2001 replaces slot 0 and `oldest` becomes 1; after slot 1999 it
    // returns to 0.
    g.oldest = (g.oldest + 1) % k_capacity;
}

template <class T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json Record::to_json() const {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["kind"] = kind;
    out["at"] = at;
    out["way"] = or_null(way);
    out["wire"] = or_null(wire);
    out["host"] = or_null(host);
    out["address"] = or_null(address);
    out["outcome"] = outcome;
    out["ms"] = ms;
    out["reason"] = reason;
    out["article"] = or_null(article);
    out["line"] = or_null(line);
    out["status"] = or_null(status);
    return out;
}

std::string id() {
    std::array<std::uint8_t, 4> bytes{};
    random_fill(bytes);
    return hex_encode(bytes);
}

void put(Record r) { put_held(std::make_unique<Record>(std::move(r))); }

void tell_relays(RelayTest test) { relay_test.store(test); }

std::string host_of(std::string_view url) {
    const std::size_t sep = url.find("://");
    std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
    std::size_t end = rest.find_first_of("/#");
    end = std::min(end, rest.find("://"));
    return std::string(rest.substr(0, end));
}

void hail(std::string_view id, std::string_view url, std::string_view address, std::string_view outcome,
          std::uint64_t ms, std::string_view reason) {
    auto held = std::make_unique<Record>();
    Record& r = *held;
    r.id = id;
    r.kind = "hail";
    r.host = host_of(url);
    if (url.starts_with("wt://")) {
        // Loaded once, so the null check and the call use the same pointer even if `tell_relays`
        // runs meanwhile. The test is called before `put_held`, hence outside the ring's lock.
        const RelayTest relay = relay_test.load();
        r.way = relay != nullptr && relay(*r.host) ? "relay" : "direct";
        r.wire = "webtransport";
    } else {
        r.way = "envelope";
        r.wire = "http";
    }
    r.address = std::string(address);
    r.outcome = outcome;
    r.ms = ms;
    r.reason = reason;
    r.article = "OPEN-7";
    put_held(std::move(held));
}

void refresh(std::string_view id, std::optional<std::string_view> relay, std::string_view address,
             std::string_view outcome, std::uint64_t ms, std::string_view reason) {
    auto held = std::make_unique<Record>();
    Record& r = *held;
    r.id = id;
    r.kind = "refresh";
    r.way = "relay";
    r.wire = "http";
    if (relay) r.host = host_of(*relay);
    r.address = std::string(address);
    r.outcome = outcome;
    r.ms = ms;
    r.reason = reason;
    put_held(std::move(held));
}

void access(std::string_view id, std::optional<std::string_view> way, std::optional<std::string_view> wire,
            std::optional<std::string_view> host, std::string_view address, std::optional<std::string_view> line,
            std::uint16_t status, std::uint64_t ms, std::string_view reason) {
    auto held = std::make_unique<Record>();
    Record& r = *held;
    r.id = id;
    r.kind = "access";
    if (way) r.way = std::string(*way);
    if (wire) r.wire = std::string(*wire);
    if (host) r.host = std::string(*host);
    r.address = std::string(address);
    // For example 302 is "ready", 403 "refused" and 404 "failed".
    r.outcome = status < 400 ? "ready" : (status == 401 || status == 403) ? "refused" : "failed";
    r.ms = ms;
    r.reason = reason;
    r.article = "REQ-2";
    if (line) r.line = std::string(*line);
    r.status = status;
    put_held(std::move(held));
}

std::vector<Record> records() {
    Ring& g = ring();
    std::lock_guard lock(g.mutex);
    std::vector<Record> out;
    out.reserve(g.slots.size());
    // Starts at the oldest slot and wraps: with `oldest` 1 in a full ring it reads 1 to 1999, then
    // 0. While the ring is still filling `oldest` is 0 and this is plain order; an empty ring
    // never reaches the modulo.
    for (std::size_t i = 0; i < g.slots.size(); ++i) out.push_back(*g.slots[(g.oldest + i) % g.slots.size()]);
    return out;
}

std::string jsonl() {
    std::string out;
    for (const Record& r : records()) {
        out += to_compact(r.to_json());
        out += '\n';
    }
    return out;
}

void clear() {
    Ring& g = ring();
    std::lock_guard lock(g.mutex);
    g.slots.clear();
    // The ring fills from slot 0 again, and a leftover index would make `records` start in the
    // middle of it.
    g.oldest = 0;
}

}  // namespace tarnwick::trace
