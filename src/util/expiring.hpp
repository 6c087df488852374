#pragma once
// Things remembered only for a while: an expiring map whose entries live
// for the map's one time to live, and event windows that count events in a
// sliding period so that guessing can be refused.
//
// Neither runs a timer: expiry is settled on every access, under the
// container's own std::mutex, which each operation holds for its whole run
// (sweep included) and never across a wait. Any thread may call; nothing
// blocks beyond that mutex. Time is the Env's steady clock, so tests move it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/env.hpp"

namespace tarnwick {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The value of an expiring set's entries.
using Unit = std::monostate;

template <class K, class V, class Hash = std::hash<K>>
class Expiring {
public:
    explicit Expiring(Duration ttl, Env& env = Env::system()) : ttl_(ttl), env_(&env) {}
    Expiring(const Expiring&) = delete;
    Expiring& operator=(const Expiring&) = delete;

    Duration ttl() const { return ttl_; }

    // Inserts with the time now; an entry for the key is replaced and its age reset.
    void put(K key, V value) {
        auto lock = live();
        entries_.insert_or_assign(std::move(key), Entry{std::move(value), now_});
    }
    // An expiring set's put.
    void put(K key)
        requires std::is_same_v<V, Unit>
    {
        put(std::move(key), Unit{});
    }

    std::optional<V> get(const K& key) {
        auto lock = live();
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second.value;
    }

    // Removes the entry; gives its value and the time since it was put or last touched.
    std::optional<std::pair<V, Duration>> take(const K& key) {
        auto lock = live();
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        std::pair<V, Duration> out{std::move(it->second.value), now_ - it->second.at};
        entries_.erase(it);
        return out;
    }

    // `get`, with the entry's time reset to now first (sliding renewal).
    std::optional<V> touch(const K& key) {
        auto lock = live();
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        it->second.at = now_;
        return it->second.value;
    }

    bool contains(const K& key) {
        auto lock = live();
        return entries_.contains(key);
    }

    // Puts the key unless it is alive already, in one hold of the lock;
    // whether it was put. An entry found keeps its time.
    bool put_new(K key, V value) {
        auto lock = live();
        return entries_.try_emplace(std::move(key), Entry{std::move(value), now_}).second;
    }
    bool put_new(K key)
        requires std::is_same_v<V, Unit>
    {
        return put_new(std::move(key), Unit{});
    }

    // A live entry's copy, with the time since it was put or last touched.
    struct Live {
        K key;
        V value;
        Duration age;
    };
    std::vector<Live> entries() {
        auto lock = live();
        std::vector<Live> out;
        out.reserve(entries_.size());
        for (const auto& [key, entry] : entries_) out.push_back(Live{key, entry.value, now_ - entry.at});
        return out;
    }

    // The first key, in iteration order, whose value passes the test.
    std::optional<K> find(const std::function<bool(const V&)>& test) {
        auto lock = live();
        for (const auto& [key, entry] : entries_)
            if (test(entry.value)) return key;
        return std::nullopt;
    }

    // Removes every entry the test rejects.
    void retain(const std::function<bool(const K&, const V&)>& test) {
        auto lock = live();
        std::erase_if(entries_, [&](const auto& item) { return !test(item.first, item.second.value); });
    }

    // How many entries are alive now.
    std::size_t size() {
        auto lock = live();
        return entries_.size();
    }

private:
    struct Entry {
        V value;
        Instant at;
    };

    // Locks, reads the clock once and sweeps what has expired.
    std::unique_lock<std::mutex> live() {
        std::unique_lock lock(mutex_);
        now_ = env_->steady_now();
        std::erase_if(entries_, [&](const auto& item) { return now_ - item.second.at >= ttl_; });
        return lock;
    }

    const Duration ttl_;
    Env* const env_;
    std::mutex mutex_;
    std::unordered_map<K, Entry, Hash> entries_;
    Instant now_{};  // of the operation holding the lock
};

template <class K, class Hash = std::hash<K>>
using ExpiringSet = Expiring<K, Unit, Hash>;

// Counts events in a sliding window.
class Recent {
public:
    explicit Recent(Duration window, Env& env = Env::system()) : window_(window), env_(&env) {}
    Recent(const Recent&) = delete;
    Recent& operator=(const Recent&) = delete;

    void note() {
        std::lock_guard lock(mutex_);
        events_.push_back(env_->steady_now());
    }

    // Forgets the events as old as the window or older, and counts the rest.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        const Instant now = env_->steady_now();
        while (!events_.empty() && now - events_.front() >= window_) events_.pop_front();
        return events_.size();
    }

private:
    const Duration window_;
    Env* const env_;
    std::mutex mutex_;
    std::deque<Instant> events_;
};

// One event window per key (a peer's address), so that one peer's failures
// never count against another. A key whose events have all aged out is
// forgotten on the next access, so the map holds only peers heard from
// within the window.
template <class K, class Hash = std::hash<K>>
class RecentBy {
public:
    explicit RecentBy(Duration window, Env& env = Env::system()) : window_(window), env_(&env) {}
    RecentBy(const RecentBy&) = delete;
    RecentBy& operator=(const RecentBy&) = delete;

    void note(const K& key) {
        std::lock_guard lock(mutex_);
        sweep();
        events_[key].push_back(now_);
    }

    std::size_t count(const K& key) {
        std::lock_guard lock(mutex_);
        sweep();
        const auto it = events_.find(key);
        return it == events_.end() ? 0 : it->second.size();
    }

private:
    void sweep() {
        now_ = env_->steady_now();
        for (auto it = events_.begin(); it != events_.end();) {
            auto& times = it->second;
            while (!times.empty() && now_ - times.front() >= window_) times.pop_front();
            it = times.empty() ? events_.erase(it) : std::next(it);
        }
    }

    const Duration window_;
    Env* const env_;
    std::mutex mutex_;
    std::unordered_map<K, std::deque<Instant>, Hash> events_;
    Instant now_{};
};

}  // namespace tarnwick
