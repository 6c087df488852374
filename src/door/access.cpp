/*
 * Holds the in-memory tables that a served space consults about tokens, nonces, sealed bytes,
 * identities and rates. `Spent` and `Nonces` lock themselves, while `Sessions` has no lock and
 * relies on `Access` calling it under `sessions_mutex_`. Tokens that `Sessions` drops are handed
 * back so that `Access` can remove them from the synced set in the same step. Opening tries the
 * current key and then the previous one until its deadline. No timer runs here: expired entries
 * are swept or passed over when a call uses their table.
 */
#include "door/access.hpp"

#include <algorithm>
#include <limits>

#include "util/encoding.hpp"

namespace tarnwick::door {

namespace {

// Subtracts the smaller from the larger, since an unsigned difference would wrap. Times ahead of
// the clock are thus measured like times behind it.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The time part of a nonce: the text before its first '-', an unsigned
// decimal with at most one leading '+'.
std::optional<std::uint64_t> nonce_time(std::string_view nonce) {
    // Without a '-' find gives npos and the whole nonce is taken as the time. "+1700-ab" reads as
    // 1700; "-ab" and "+-ab" leave nothing and are refused.
    std::string_view part = nonce.substr(0, nonce.find('-'));
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because afterwards the value would already have wrapped. It
        // passes exactly when value * 10 + digit still fits in 64 bits.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string session_token() {
    // The key's bytes are wiped when it goes out of scope.
    auto key = hail::CapabilityKey::generate();
    return base64url_encode(key.bytes().view());
}

// ---- Spent ----

bool Spent::take(std::string_view key, double burst, double refill_per_second) {
    auto now = env_.steady_now();
    std::lock_guard lock(mutex_);
    // The sweep walks the whole map, so it runs only above the threshold. A key dropped here
    // starts again with a full burst on its next call.
    if (buckets_.size() > k_spent_prune_above)
        std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.refilled >= k_spent_idle; });
    auto [it, fresh] = buckets_.try_emplace(std::string(key), Bucket{burst, now});
    Bucket& bucket = it->second;
    if (!fresh) {
        double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
        // `now` was read before the lock, so another thread may have stored a later instant; the
        // clamp keeps that from taking tokens away. With burst 5 and 0.5 a second, a bucket at 0.4
        // holds 1.4 after two seconds, and taking one leaves 0.4.
        bucket.tokens = std::min(burst, bucket.tokens + refill_per_second * std::max(0.0, elapsed));
    }
    // Moves on a refusal too: the elapsed time has been credited above and would otherwise be
    // credited again on the next call.
    bucket.refilled = now;
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return true;
    }
    return false;
}

std::size_t Spent::size() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

// ---- Nonces ----

std::expected<void, std::string> Nonces::fresh(std::string_view nonce, std::string_view peer_group) {
    std::uint64_t now = env_.now_ms();
    auto at = nonce_time(nonce);
    // The window reaches both ways: a nonce timed 1,000,000 passes while the clock reads 700,000
    // to 1,300,000. A refusal here touches no table and takes no lock.
    if (!at || distance(*at, now) > k_fresh_window_ms) return std::unexpected("clock " + std::to_string(now));
    std::lock_guard lock(mutex_);
    for (auto it = nonces_.begin(); it != nonces_.end();) {
        if (distance(it->second.at, now) <= k_fresh_window_ms) {
            ++it;
            continue;
        }
        // The group's count falls with each nonce swept, and the decrement happens inside this
        // condition. Erasing it at zero keeps `per_peer_` to groups that still hold a nonce.
        if (auto peer = per_peer_.find(it->second.peer); peer != per_peer_.end() && --peer->second == 0)
            per_peer_.erase(peer);
        it = nonces_.erase(it);
    }
    std::string key(nonce);
    if (auto seen = nonces_.find(key); seen != nonces_.end()) {
        seen->second.at = now;  // stays spent for a whole window from its last use
        return std::unexpected(std::string(k_nonce_used));
    }
    // Comes before the group's count is looked up, since that lookup inserts and a full table
    // would otherwise leave a zero count behind.
    if (nonces_.size() >= k_nonces_max) return std::unexpected(std::string(k_nonce_used));
    // A group not yet known starts at zero, which is below the share, so an inserted count is
    // always raised just below. The empty default group is counted like any other.
    std::size_t& held = per_peer_[std::string(peer_group)];
    if (held >= k_nonces_per_peer) return std::unexpected(std::string(k_nonce_flood));
    ++held;
    nonces_.emplace(std::move(key), Entry{now, std::string(peer_group)});
    return {};
}

std::size_t Nonces::size() const {
    std::lock_guard lock(mutex_);
    return nonces_.size();
}

// ---- Sessions ----

void Sessions::drop_oldest(std::vector<std::string>& dropped) {
    // The list must not be empty. The token is moved out before the pop because it is still needed
    // to erase the map entry and to report the drop.
    std::string token = std::move(order_.front());
    order_.pop_front();
    entries_.erase(token);
    dropped.push_back(std::move(token));
}

std::string Sessions::add(SessionOf who, Monotonic now, std::vector<std::string>& dropped) {
    std::string token = session_token();
    if (auto same = entries_.find(token); same != entries_.end()) {
        // The list node goes first, as the iterator to it lives in the map entry erased next. The
        // replaced token is not reported as dropped, since it is about to be live again.
        order_.erase(same->second.place);
        entries_.erase(same);
    }
    while (entries_.size() >= k_sessions_max) drop_oldest(dropped);
    order_.push_back(token);
    // Keeps the iterator to the node just appended. List iterators survive changes to other nodes,
    // so a later touch or removal needs no search.
    entries_.emplace(token, Entry{std::move(who), now, std::prev(order_.end())});
    return token;
}

std::optional<SessionOf> Sessions::find(std::string_view token, Monotonic now, std::vector<std::string>& dropped) {
    // Touching moves an entry to the back, so the idle ones are all in front.
    while (!order_.empty() && now - entries_.at(order_.front()).last_used >= k_session_idle) drop_oldest(dropped);
    auto it = entries_.find(std::string(token));
    if (it == entries_.end()) return std::nullopt;
    it->second.last_used = now;
    // Relinks the node at the back without copying it, so the stored `place` stays valid. It must
    // go with the new `last_used`, or the sweep from the front could stop before an idle entry.
    order_.splice(order_.end(), order_, it->second.place);
    return it->second.who;
}

std::optional<SessionOf> Sessions::peek(std::string_view token, Monotonic now) const {
    auto it = entries_.find(std::string(token));
    // Checks the idle time itself, because an expired entry stays in the map until `find` sweeps
    // it.
    if (it == entries_.end() || now - it->second.last_used >= k_session_idle) return std::nullopt;
    return it->second.who;
}

std::vector<std::pair<std::string, SessionOf>> Sessions::list() const {
    std::vector<std::pair<std::string, SessionOf>> out;
    out.reserve(entries_.size());
    for (const auto& token : order_) out.emplace_back(token, entries_.at(token).who);
    return out;
}

// ---- Access ----

Access::Access(space::Tier tier_value, roles::MemberList roster_value, std::optional<hail::CapabilityKey> key,
               std::shared_ptr<Nonces> nonces, Env& env)
    : roster(std::move(roster_value)),
      tier(tier_value),
      pushes(env),
      page_errors(env),
      here(env),
      env_(env),
      nonces_(nonces ? std::move(nonces) : std::make_shared<Nonces>(env)),
      key_(std::move(key)) {}

std::optional<std::pair<Bytes, bool>> Access::open(ByteView sealed, ByteView associated) const {
    {
        // The key lock is released before the previous key's is taken, so a slow opening under one
        // does not hold the other.
        std::shared_lock lock(key_mutex_);
        if (key_) {
            if (auto opened = key_->open(sealed, associated)) return std::pair{std::move(*opened), true};
        }
    }
    std::shared_lock lock(previous_mutex_);
    if (previous_ && env_.steady_now() < previous_->deadline) {
        if (auto opened = previous_->key.open(sealed, associated)) return std::pair{std::move(*opened), false};
    }
    return std::nullopt;
}

bool Access::opens_with_previous(ByteView sealed, ByteView associated) const {
    std::shared_lock lock(previous_mutex_);
    return previous_ && env_.steady_now() < previous_->deadline &&
           previous_->key.open(sealed, associated).has_value();
}

void Access::rotate_to(hail::CapabilityKey next) {
    std::unique_lock lock(key_mutex_);
    // The first key has nothing to replace, so no previous key and no grace arise.
    if (!key_) {
        key_.emplace(std::move(next));
        return;
    }
    // Without this, a repeated rotation would put the current key in the previous slot and push
    // out the one still in its grace.
    if (*key_ == next) return;
    hail::CapabilityKey old = std::move(*key_);
    key_.emplace(std::move(next));
    // Taken while the key lock is still held, so another rotation cannot slip in between the two
    // writes.
    std::unique_lock previous_lock(previous_mutex_);
    // One previous key is kept: going from A to B to C leaves B here, and A stops opening even if
    // its 600 seconds are not over.
    previous_.emplace(Previous{std::move(old), env_.steady_now() + k_key_grace});
}

std::vector<hail::CapabilityKey> Access::hail_keys() const {
    std::vector<hail::CapabilityKey> out;
    {
        std::shared_lock lock(key_mutex_);
        if (key_) out.push_back(*key_);
    }
    std::shared_lock lock(previous_mutex_);
    if (previous_ && env_.steady_now() < previous_->deadline) out.push_back(previous_->key);
    return out;
}

std::optional<hail::CapabilityKey> Access::previous_key() const {
    std::shared_lock lock(previous_mutex_);
    if (!previous_) return std::nullopt;
    return previous_->key;
}

std::optional<hail::CapabilityKey> Access::current_key() const {
    std::shared_lock lock(key_mutex_);
    return key_;
}

std::expected<void, std::string> Access::fresh(std::string_view nonce, std::string_view peer_group) {
    return nonces_->fresh(nonce, peer_group);
}

std::string Access::new_device_session(std::string person, std::string signer,
                                       std::optional<std::string> delegation) {
    std::vector<std::string> dropped;
    std::unique_lock lock(sessions_mutex_);
    // The clock is read with the lock held, so `last_used` does not fall along the list. The sweep
    // in `find` depends on that when it stops at the first entry still in use.
    std::string token = sessions_.add(SessionOf{std::move(person), std::move(signer), std::move(delegation)},
                                      env_.steady_now(), dropped);
    // Done before the sessions lock is let go: `note_synced` holds that lock while it inserts, so
    // it cannot add a token whose session has just gone.
    if (!dropped.empty()) {
        std::unique_lock synced_lock(synced_mutex_);
        for (const auto& gone : dropped) synced_.erase(gone);
    }
    return token;
}

std::string Access::new_lapsed_session(std::string person, std::string signer) {
    std::string token = session_token();
    auto now = env_.steady_now();
    std::lock_guard lock(lapsed_mutex_);
    // Lapsed sessions are removed only here, when another is added; `lapsed_for` merely passes
    // over the expired ones. Their life runs from creation and is not extended by use.
    std::erase_if(lapsed_, [&](const auto& entry) { return now - entry.second.created >= k_lapsed_life; });
    lapsed_.insert_or_assign(token, Lapsed{SessionOf{std::move(person), std::move(signer), std::nullopt}, now});
    return token;
}

std::optional<SessionOf> Access::session_for(std::string_view token) {
    std::vector<std::string> dropped;
    // Exclusive even though this is a lookup, because `find` drops idle entries and moves the one
    // it finds.
    std::unique_lock lock(sessions_mutex_);
    auto found = sessions_.find(token, env_.steady_now(), dropped);
    if (!dropped.empty()) {
        std::unique_lock synced_lock(synced_mutex_);
        for (const auto& gone : dropped) synced_.erase(gone);
    }
    return found;
}

std::optional<SessionOf> Access::peek_session(std::string_view token) const {
    auto now = env_.steady_now();
    // A shared lock is enough, as `peek` changes neither the order nor the last use.
    std::shared_lock lock(sessions_mutex_);
    return sessions_.peek(token, now);
}

std::optional<SessionOf> Access::lapsed_for(std::string_view token) const {
    auto now = env_.steady_now();
    std::lock_guard lock(lapsed_mutex_);
    auto it = lapsed_.find(std::string(token));
    if (it == lapsed_.end() || now - it->second.created >= k_lapsed_life) return std::nullopt;
    return it->second.who;
}

std::optional<roles::Member> Access::role_of(std::string_view did) const {
    // The order decides when an identity is in several places: owner first, then the roster's
    // role, and a look only when neither knows it.
    bool owner = owners.read([&](const auto& list) { return std::ranges::find(list, did) != list.end(); });
    if (owner) return roles::Member::make(std::string(did), roles::Role::owner);
    auto member = roster.read([&](const roles::MemberList& list) -> std::optional<roles::Member> {
        // Copied inside the read, so the pointer into the list is not used after it ends.
        if (const auto* found = list.role_of(did)) return *found;
        return std::nullopt;
    });
    if (member) return member;
    if (is_look(did)) return roles::Member::make(std::string(did), roles::Role::collaborator);
    return std::nullopt;
}

bool Access::is_look(std::string_view did) const {
    std::shared_lock lock(looks_mutex_);
    return looks_.contains(did);
}

void Access::note_look(std::string did) {
    std::unique_lock lock(looks_mutex_);
    looks_.insert(std::move(did));
}

Access::PushMark Access::mark_push(std::string_view key, std::uint64_t at_ms, std::string_view author) {
    std::uint64_t now = env_.now_ms();
    std::lock_guard lock(first_mutex_);
    for (auto it = first_pushes_.begin(); it != first_pushes_.end();) {
        // Measured from the push's own instant as passed in, not from when it was marked. A mark
        // at 1,000,000 is swept once the clock passes 1,300,000.
        if (distance(it->second.at, now) <= k_fresh_window_ms) {
            ++it;
            continue;
        }
        if (auto held = pushes_by_author_.find(it->second.author); held != pushes_by_author_.end() && --held->second == 0)
            pushes_by_author_.erase(held);
        it = first_pushes_.erase(it);
    }
    std::string mark(key);
    // Comes before the limits, so a known push is answered `seen` even when the table or its
    // author's share is full. The mark takes the new instant and the author's count is unchanged.
    if (auto found = first_pushes_.find(mark); found != first_pushes_.end()) {
        found->second.at = at_ms;
        return PushMark::seen;
    }
    // As with the nonces, a full table returns before the author's count can be inserted, so no
    // zero count is left behind.
    if (first_pushes_.size() >= k_first_pushes_max) return PushMark::full;
    std::size_t& held = pushes_by_author_[std::string(author)];
    if (held >= k_first_pushes_per_author) return PushMark::author_full;
    ++held;
    first_pushes_.emplace(std::move(mark), PushOf{at_ms, std::string(author)});
    return PushMark::fresh;
}

void Access::note_synced(std::string_view token) {
    // Only a live session's token is kept: the set never outgrows the sessions.
    std::shared_lock lock(sessions_mutex_);
    // The shared lock stays held through the insertion below, which keeps the session from being
    // dropped between this check and that line.
    if (!sessions_.contains(token)) return;
    std::unique_lock synced_lock(synced_mutex_);
    synced_.emplace(token);
}

bool Access::has_synced(std::string_view token) const {
    std::shared_lock lock(synced_mutex_);
    return synced_.contains(token);
}

std::size_t Access::session_count() const {
    std::shared_lock lock(sessions_mutex_);
    return sessions_.size();
}

}  // namespace tarnwick::door
