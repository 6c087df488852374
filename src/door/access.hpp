#pragma once
// A served space's access state, in memory only: its roster and owner
// identities, the capability key with the previous one for a grace after a
// rotation, sessions and lapsed sessions, sign-in nonces, looks, sync
// tokens, first-push marks and the rate limiters. Shared by every
// connection, stream, envelope request and bridge task of the space; any
// thread. Every field has its own lock, held only for the map work and never
// across a wait. Two nestings exist, always in this order: `sessions` then
// `synced`; `key` then `previous`.
//
// Expiry is lazy: entries are pruned when their map is next used.

#include <chrono>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "door/guarded.hpp"
#include "door/here.hpp"
#include "door/pushed_ranges.hpp"
#include "model/roles.hpp"
#include "model/space.hpp"
#include "substrate/capability.hpp"
#include "util/bytes.hpp"
#include "util/env.hpp"

namespace tarnwick::door {

inline constexpr std::chrono::seconds k_session_idle{43'200};
inline constexpr std::chrono::seconds k_lapsed_life{360};
inline constexpr std::chrono::seconds k_key_grace{600};
inline constexpr std::uint64_t k_fresh_window_ms = 300'000;
inline constexpr std::size_t k_nonces_max = 8'192;
inline constexpr std::size_t k_first_pushes_max = 8'192;
// Marks one author may hold at once, so that no one member's pushes can fill
// the table and have every other member's refused.
inline constexpr std::size_t k_first_pushes_per_author = 1'024;
// Sessions one space holds at most; the least recently used goes first, so a
// flood of sign-ins cannot grow memory without end.
inline constexpr std::size_t k_sessions_max = 16'384;
// Live sign-in nonces one peer group may hold, so that no one stranger can
// fill the nonce table and lock every other visitor out.
inline constexpr std::size_t k_nonces_per_peer = 64;
inline constexpr std::size_t k_spent_prune_above = 8'192;
inline constexpr std::chrono::seconds k_spent_idle{60};

inline constexpr std::string_view k_nonce_used = "that sign-in was already used";
inline constexpr std::string_view k_nonce_flood = "too many sign-ins from this address";

using Monotonic = std::chrono::steady_clock::time_point;

// A 43-character unpadded base64url token from 32 fresh random bytes.
std::string session_token();

// A token bucket per key.
class Spent {
public:
    explicit Spent(Env& env = Env::system()) : env_(env) {}
    // Takes one token from the key's bucket (a new key starts full).
    bool take(std::string_view key, double burst, double refill_per_second);
    std::size_t size() const;

private:
    struct Bucket {
        double tokens = 0;
        Monotonic refilled;
    };
    Env& env_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

// The sign-in nonces of one space. The door keeps one per address across a
// close and re-raise of the space, so that a nonce stays spent for its
// whole window whatever happens to the live space meanwhile.
class Nonces {
public:
    explicit Nonces(Env& env = Env::system()) : env_(env) {}
    // Success, or the refusal text: "clock <now>" for an unreadable or stale
    // nonce, `k_nonce_used` for a reused nonce or a full table,
    // `k_nonce_flood` when the peer group holds its share already.
    std::expected<void, std::string> fresh(std::string_view nonce, std::string_view peer_group);
    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t at = 0;
        std::string peer;
    };
    Env& env_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> nonces_;
    std::unordered_map<std::string, std::size_t> per_peer_;
};

// Who a session token stands for.
struct SessionOf {
    std::string person;
    std::string signer;
    std::optional<std::string> delegation;
    bool operator==(const SessionOf&) const = default;
};

// Sessions in least-recently-used order, so that expiry looks only at the
// oldest and a lookup costs a hash probe, whatever the number of sessions.
class Sessions {
public:
    // `dropped` receives the token evicted to make room, if any.
    std::string add(SessionOf who, Monotonic now, std::vector<std::string>& dropped);
    // Drops what idled too long, then finds and touches the token. `dropped`
    // receives the tokens that left the map (expired or evicted).
    std::optional<SessionOf> find(std::string_view token, Monotonic now, std::vector<std::string>& dropped);
    bool contains(std::string_view token) const { return entries_.contains(std::string(token)); }
    // The session, when it idled less than its lifetime; touches nothing.
    std::optional<SessionOf> peek(std::string_view token, Monotonic now) const;
    std::size_t size() const { return entries_.size(); }
    // Every live token with its session; for owner views.
    std::vector<std::pair<std::string, SessionOf>> list() const;

private:
    struct Entry {
        SessionOf who;
        Monotonic last_used;
        std::list<std::string>::iterator place;
    };
    void drop_oldest(std::vector<std::string>& dropped);
    std::list<std::string> order_;  // oldest first
    std::unordered_map<std::string, Entry> entries_;
};

class Access {
public:
    // `nonces` is the door's book for this space's address; none makes one
    // of its own (tests, spaces raised without a door).
    Access(space::Tier tier, roles::MemberList roster, std::optional<hail::CapabilityKey> key,
           std::shared_ptr<Nonces> nonces = nullptr, Env& env = Env::system());

    // (opened bytes, whether the current key opened them), or none.
    std::optional<std::pair<Bytes, bool>> open(ByteView sealed, ByteView associated) const;
    void rotate_to(hail::CapabilityKey next);
    // The current key, then the previous one while its grace lasts.
    std::vector<hail::CapabilityKey> hail_keys() const;
    // The current key, a copy.
    std::optional<hail::CapabilityKey> current_key() const;
    // The previous key while it is kept, whatever its grace; a copy.
    std::optional<hail::CapabilityKey> previous_key() const;
    // True when `sealed` opens with the previous key, and its grace lasts.
    bool opens_with_previous(ByteView sealed, ByteView associated) const;

    std::expected<void, std::string> fresh(std::string_view nonce, std::string_view peer_group = {});
    std::string new_device_session(std::string person, std::string signer, std::optional<std::string> delegation);
    std::string new_lapsed_session(std::string person, std::string signer);
    std::optional<SessionOf> session_for(std::string_view token);
    std::optional<SessionOf> lapsed_for(std::string_view token) const;
    // For counting a visit: the live session of a token, without sweeping
    // or touching it.
    std::optional<SessionOf> peek_session(std::string_view token) const;

    std::optional<roles::Member> role_of(std::string_view did) const;
    bool is_look(std::string_view did) const;
    void note_look(std::string did);
    // Marks a push's signature with its instant and its author. A full
    // table, or an author holding their whole share, marks nothing: such a
    // push is not taken as new, nor as already seen.
    enum class PushMark { fresh, seen, full, author_full };
    PushMark mark_push(std::string_view key, std::uint64_t at_ms, std::string_view author);
    bool first_push(std::string_view key, std::uint64_t at_ms, std::string_view author) {
        return mark_push(key, at_ms, author) == PushMark::fresh;
    }

    // Sync tokens: sessions that sent SYNC on this space.
    void note_synced(std::string_view token);
    bool has_synced(std::string_view token) const;

    Guarded<roles::MemberList> roster;
    // Who was removed, as the rows say; a table's merge is judged by it.
    Guarded<roles::Removals> removals;
    Guarded<std::vector<std::string>> owners;
    Guarded<std::string> color;
    Guarded<space::Tier> tier;
    Spent pushes;
    Spent page_errors;
    Here here;
    PushedRanges pushed;

    std::size_t session_count() const;
    Env& env() const { return env_; }

private:
    struct Previous {
        hail::CapabilityKey key;
        Monotonic deadline;
    };
    struct Lapsed {
        SessionOf who;
        Monotonic created;
    };
    Env& env_;
    std::shared_ptr<Nonces> nonces_;
    mutable std::shared_mutex key_mutex_;
    std::optional<hail::CapabilityKey> key_;
    mutable std::shared_mutex previous_mutex_;
    std::optional<Previous> previous_;
    mutable std::shared_mutex sessions_mutex_;
    Sessions sessions_;
    mutable std::shared_mutex synced_mutex_;
    std::set<std::string, std::less<>> synced_;
    mutable std::mutex lapsed_mutex_;
    std::unordered_map<std::string, Lapsed> lapsed_;
    struct PushOf {
        std::uint64_t at = 0;
        std::string author;
    };
    mutable std::mutex first_mutex_;
    std::unordered_map<std::string, PushOf> first_pushes_;
    std::unordered_map<std::string, std::size_t> pushes_by_author_;
    mutable std::shared_mutex looks_mutex_;
    std::set<std::string, std::less<>> looks_;
};

}  // namespace tarnwick::door
