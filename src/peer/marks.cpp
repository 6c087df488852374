/*
 * Keeps the process-wide memory about ways, hosts, doors and spaces, and derives the keys under
 * which connections are shared. Timed marks live in `Marks` maps and lasting ones in `Set`s, each
 * with its own mutex. Note functions write an entry, and the DOWN and UNSERVED checks drop expired
 * entries under the same lock before they look. There is no cleanup timer: a stale entry stays
 * until its map is next swept.
 */
#include "peer/marks.hpp"

#include <map>
#include <mutex>
#include <set>

#include "diag/trace.hpp"
#include "peer/runtime.hpp"
#include "peer/ways.hpp"

namespace tarnwick::peer {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// A map of instants with the mutex that guards it; `at` is to be touched with `mutex` held.
// `std::less<>` lets the string maps be searched by `string_view` without building a string.
template <class Key>
struct Marks {
    std::mutex mutex;
    std::map<Key, Instant, std::less<>> at;

    // Drops entries `ttl` old or older; the caller holds the mutex.
    void sweep(Instant now, std::chrono::seconds ttl) {
        std::erase_if(at, [&](const auto& entry) {
            // Callers read the clock before they lock, so an entry written meanwhile can be newer
            // than `now`; its age is then negative and it stays.
            return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= ttl;
        });
    }
};

// A function-local static is built on first use, and the language makes that safe between threads,
// so marks can be used without a setup call.
Marks<std::string>& down() {
    static Marks<std::string> m;
    return m;
}
Marks<std::pair<std::string, std::string>>& unserved() {
    static Marks<std::pair<std::string, std::string>> m;
    return m;
}
Marks<std::string>& said() {
    static Marks<std::string> m;
    return m;
}
// WARM keeps the instant until which a space is warm.
Marks<std::string>& warm() {
    static Marks<std::string> m;
    return m;
}

struct Set {
    std::mutex mutex;
    std::set<std::string, std::less<>> items;
};
Set& relays() {
    static Set s;
    return s;
}
Set& single() {
    static Set s;
    return s;
}
Set& named_lan() {
    static Set s;
    return s;
}

bool has(Set& s, std::string_view item) {
    std::lock_guard lock(s.mutex);
    return s.items.find(item) != s.items.end();
}

// Gives the trace a plain function to ask, with the lock taken inside `is_relay_host`.
bool relay_test(std::string_view host) { return wt::is_relay_host(host); }

}  // namespace

namespace wt {

void note_down(std::string_view host) {
    const Instant now = rt::now();
    auto& m = down();
    std::lock_guard lock(m.mutex);
    m.at.insert_or_assign(std::string(host), now);
}

bool is_down(std::string_view host) {
    const Instant now = rt::now();
    auto& m = down();
    std::lock_guard lock(m.mutex);
    m.sweep(now, k_down_for);
    return m.at.find(host) != m.at.end();
}

void clear_down(std::string_view host) {
    auto& m = down();
    std::lock_guard lock(m.mutex);
    if (auto it = m.at.find(host); it != m.at.end()) m.at.erase(it);
}

// Lets a user's retry reach a host before its full time is up: a mark 5.0 s old is dropped, one of
// 4.9 s counts as 4 and stays.
void try_again(const std::vector<std::string>& hosts) {
    const Instant now = rt::now();
    auto& m = down();
    std::lock_guard lock(m.mutex);
    for (const auto& host : hosts) {
        auto it = m.at.find(host);
        if (it != m.at.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->second) >= k_try_again_after)
            m.at.erase(it);
    }
}

void note_relay(std::string_view host) {
    {
        // The block ends the lock before the trace is told: the hook takes this same mutex when
        // asked, and the mutex is not recursive.
        auto& s = relays();
        std::lock_guard lock(s.mutex);
        s.items.emplace(host);
    }
    // Until a relay is noted no host is one, so the trace learns to ask now.
    trace::tell_relays(&relay_test);
}

bool is_relay_host(std::string_view host) { return has(relays(), host); }

void note_named_lan(std::string_view host) {
    auto& s = named_lan();
    std::lock_guard lock(s.mutex);
    s.items.emplace(host);
}

bool is_named_lan(std::string_view host) { return has(named_lan(), host); }

void note_unserved(std::string_view way, std::string_view address) {
    const Instant now = rt::now();
    auto& m = unserved();
    std::lock_guard lock(m.mutex);
    m.at.insert_or_assign({std::string(way), std::string(address)}, now);
}

// Matches the exact pair, so one space turned down over a way leaves other spaces on that way
// untouched.
bool is_unserved(std::string_view way, std::string_view address) {
    const Instant now = rt::now();
    auto& m = unserved();
    std::lock_guard lock(m.mutex);
    m.sweep(now, k_unserved_for);
    return m.at.contains({std::string(way), std::string(address)});
}

void note_single(std::string_view door) {
    auto& s = single();
    std::lock_guard lock(s.mutex);
    s.items.emplace(door);
}

std::string device_of(std::string_view way) {
    if (is_wt(way)) {
        const std::size_t hash = way.rfind('#');
        if (hash != std::string_view::npos && hash + 1 < way.size()) return "wt://#" + std::string(way.substr(hash + 1));
    }
    return std::string(way);
}

std::string key_of(std::string_view way) {
    std::string door = device_of(way);
    if (has(single(), door)) return std::string(way);
    return door;
}

}  // namespace wt

void try_again(const std::vector<std::string>& ways) {
    std::vector<std::string> hosts;
    hosts.reserve(ways.size());
    for (const auto& way : ways) hosts.push_back(host_of(way));
    wt::try_again(hosts);
}

void skipped_elsewhere(std::string_view way, std::string_view address) {
    const Instant now = rt::now();
    auto& m = said();
    std::lock_guard lock(m.mutex);
    m.sweep(now, k_said_for);
    // The insert reports true only when no unexpired entry was left. Each call also renews the
    // time, so a way skipped every 100 s is traced once, and again only after 600 s without a
    // skip.
    const bool fresh = m.at.insert_or_assign(std::string(way), now).second;
    if (fresh) trace::hail(trace::id(), way, address, "skipped", 0, "loopback-elsewhere");
}

void keep_always(std::string_view space) {
    const Instant now = rt::now();
    auto& m = warm();
    std::lock_guard lock(m.mutex);
    // This map holds end times in the future rather than past events, so it is cleared by
    // comparing with `now`, not by `sweep`, which measures age.
    std::erase_if(m.at, [&](const auto& entry) { return entry.second <= now; });
    m.at.insert_or_assign(std::string(space), now + std::chrono::seconds(315'360'000));
}

bool is_warm(std::string_view space) {
    const Instant now = rt::now();
    auto& m = warm();
    std::lock_guard lock(m.mutex);
    auto it = m.at.find(space);
    // Entries that have run out are not erased here, so the end time must be compared.
    return it != m.at.end() && it->second > now;
}

namespace detail {

void forget_marks() {
    for (auto* m : {&down(), &said(), &warm()}) {
        std::lock_guard lock(m->mutex);
        m->at.clear();
    }
    {
        // UNSERVED is keyed by a pair and so has another type than the maps in the loop above. The
        // locks are taken one after another, never nested.
        std::lock_guard lock(unserved().mutex);
        unserved().at.clear();
    }
    for (auto* s : {&relays(), &single()}) {
        std::lock_guard lock(s->mutex);
        s->items.clear();
    }
    trace::tell_relays(nullptr);
}

}  // namespace detail
}  // namespace tarnwick::peer
