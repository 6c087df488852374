/*
 * Keeps the table of current visits and answers from it. A visit gets in either through open,
 * which ties it to a Held, or through note, which finds or makes one for a signed-in envelope
 * visitor by address and token. Requests refresh it through note, moved, asked_sync and watch, and
 * list turns the table into Visiting rows. Held visits leave when their Held is destroyed, the
 * others when sweep finds them idle or the index full. Methods that change what list shows call
 * tell once the mutex is released, and tell folds bursts into one notice.
 */
#include "door/visitors.hpp"

#include <algorithm>
#include <set>

namespace tarnwick::door {

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

const char* to_string(Wire wire) {
    switch (wire) {
        case Wire::door: return "door";
        case Wire::bridge: return "bridge";
        case Wire::envelope: return "envelope";
    }
    return "door";
}

const char* to_string(Tie tie) {
    switch (tie) {
        case Tie::yours: return "yours";
        case Tie::member: return "member";
        case Tie::other: return "other";
    }
    return "other";
}

// An unsigned visit writes did and device as null instead of leaving them out, so the set of keys
// is the same for each row.
ordered_json Visiting::to_json() const {
    ordered_json out;
    out["address"] = address;
    out["wire"] = to_string(wire);
    out["did"] = did ? ordered_json(*did) : ordered_json(nullptr);
    out["device"] = device ? ordered_json(*device) : ordered_json(nullptr);
    out["copy"] = copy;
    out["since"] = since;
    out["idle"] = idle;
    out["frames"] = frames;
    out["watching"] = watching;
    out["relayed"] = relayed;
    out["bytes_in"] = bytes_in;
    out["bytes_out"] = bytes_out;
    return out;
}

// The owner's own DIDs are checked before the roster, so an owner who is also listed as a member
// comes out as yours. A visit without a DID, or one looked up without a roster, falls to other.
Tie Visiting::tie(const std::vector<std::string>& own_dids, const roles::MemberList* roster) const {
    if (!did) return Tie::other;
    if (std::ranges::find(own_dids, *did) != own_dids.end()) return Tie::yours;
    if (roster && roster->role_of(*did)) return Tie::member;
    return Tie::other;
}

// The registry is held weakly, so a Held that outlives it does nothing here. Otherwise this takes
// the registry's mutex, so a Held must not be destroyed by code that already holds it.
Held::~Held() {
    if (auto registry = registry_.lock()) registry->drop_held(id_);
}

Watching::~Watching() {
    if (auto live = registry.lock()) live->drop_watching(id, frame);
}

// Idle time and the SYNC level run on the steady clock, which wall clock changes don't move; since
// is wall time in whole seconds. The visit starts with noted false, and list skips it until note
// sets that.
Visitors::Visit Visitors::fresh_visit(std::string address, Wire wire, bool relayed, bool held) {
    Visit visit;
    visit.address = std::move(address);
    visit.last = visit.level_at = env_.steady_now();
    visit.since = env_.now_ms() / 1000;
    visit.relayed = relayed;
    visit.held = held;
    visit.wire = wire;
    return visit;
}

// The id comes from an atomic counter, so it needs no lock. No notice goes out here because list
// does not show the visit before its first noted request.
std::unique_ptr<Held> Visitors::open(std::string address, Wire wire, bool relayed) {
    std::uint64_t id = next_.fetch_add(1);
    Visit visit = fresh_visit(std::move(address), wire, relayed, true);
    {
        std::lock_guard lock(mutex_);
        visits_.emplace(id, std::move(visit));
    }
    return std::make_unique<Held>(weak_from_this(), id);
}

// Records one request and tells the daemon only when something a listing shows has changed: a
// first request, another signer, a first copy or a frame that is newly active. The returned id
// matters for envelope visits, whose callers don't know it beforehand.
std::pair<bool, std::uint64_t> Visitors::note(VisitOf of, std::string_view address, const std::optional<Who>& who,
                                              bool copy, const std::optional<std::string>& frame) {
    if (of.kind == VisitOf::Kind::none) return {false, 0};
    // An envelope visit is found by its token, so a request without a signer has nothing to be
    // filed under.
    if (of.kind == VisitOf::Kind::envelope && !who) return {false, 0};
    auto now = env_.steady_now();
    bool due = false;
    std::uint64_t id = of.id;
    {
        std::lock_guard lock(mutex_);
        Visit* visit = nullptr;
        if (of.kind == VisitOf::Kind::registered) {
            auto it = visits_.find(id);
            if (it == visits_.end()) return {false, 0};
            visit = &it->second;
        } else {
            auto key = std::pair{std::string(address), who->token};
            // The index entry counts only while its visit still exists; otherwise a new visit
            // replaces it under the same key.
            if (auto found = index_.find(key); found != index_.end() && visits_.contains(found->second)) {
                id = found->second;
                visit = &visits_.at(id);
            } else {
                // The sweep runs before the new visit is added, so it can't evict the one being
                // made, and before a pointer into the map is taken.
                sweep(now);
                id = next_.fetch_add(1);
                index_[key] = id;
                Visit fresh = fresh_visit(std::string(address), Wire::envelope, false, false);
                fresh.noted = true;
                visit = &visits_.emplace(id, std::move(fresh)).first->second;
                due = true;
            }
        }
        visit->last = now;
        due = due || !visit->noted;
        visit->noted = true;
        if (who && (!visit->who || visit->who->first != who->person || visit->who->second != who->signer)) {
            visit->who = std::pair{who->person, who->signer};
            due = true;
        }
        if (copy && !visit->copy) {
            visit->copy = true;
            due = true;
        }
        if (frame) {
            auto before = visit->frames.find(*frame);
            // Staleness is read before the time is overwritten. A frame last named 61 seconds ago
            // counts as new again, one named 30 seconds ago does not, and a watched frame is
            // already shown, so it needs no notice.
            bool stale = before == visit->frames.end() || now - before->second > k_visit_idle;
            visit->frames[*frame] = now;
            if (stale && !visit->watching.contains(frame)) due = true;
        }
    }
    if (due) tell();
    return {true, id};
}

void Visitors::moved(std::uint64_t id, std::uint64_t in, std::uint64_t out) {
    std::lock_guard lock(mutex_);
    auto it = visits_.find(id);
    if (it == visits_.end()) return;
    it->second.bytes_in += in;
    it->second.bytes_out += out;
}

std::optional<std::chrono::milliseconds> Visitors::asked_sync(std::uint64_t id, bool idle) {
    auto now = env_.steady_now();
    std::lock_guard lock(mutex_);
    auto it = visits_.find(id);
    if (it == visits_.end()) return std::nullopt;
    Visit& visit = it->second;
    if (!idle) {
        visit.level = 0;
        visit.level_at = now;
        return std::nullopt;
    }
    visit.level = std::max(0.0, visit.level - k_sync_drain_per_second * seconds(now - visit.level_at)) + 1;
    visit.level_at = now;
    if (!visit.relayed || visit.level <= k_sync_free_level) return std::nullopt;
    // Each point above the free level costs 100 ms: level 45 gives 500 ms, and from level 70 on
    // the pause stays at 3,000 ms.
    auto pause = std::chrono::milliseconds(static_cast<std::int64_t>((visit.level - k_sync_free_level) * 100));
    return std::min(pause, k_sync_pause_max);
}

std::unique_ptr<Watching> Visitors::watch(std::uint64_t id, std::optional<std::string> frame) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        auto it = visits_.find(id);
        if (it == visits_.end()) return nullptr;
        // Several watches of one frame share a count, and just the first raises a notice. An empty
        // frame is a key of its own, for a watch that names no frame.
        first = it->second.watching[frame]++ == 0;
    }
    if (first) tell();
    return std::make_unique<Watching>(weak_from_this(), id, std::move(frame));
}

void Visitors::drop_watching(std::uint64_t id, const std::optional<std::string>& frame) {
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        auto it = visits_.find(id);
        if (it == visits_.end()) return;
        // The idle minute starts when a watch ends, so an envelope visit that only watched is not
        // swept the moment it stops.
        it->second.last = env_.steady_now();
        auto count = it->second.watching.find(frame);
        if (count == it->second.watching.end()) return;
        if (count->second < 2) {
            // The entry is erased instead of being left at zero, since sweep and list take a
            // present key to mean a live watch.
            it->second.watching.erase(count);
            gone = true;
        } else {
            --count->second;
        }
    }
    if (gone) tell();
}

void Visitors::drop_held(std::uint64_t id) {
    std::optional<std::pair<std::string, std::string>> who;
    std::string address;
    bool others = false;
    {
        std::lock_guard lock(mutex_);
        auto it = visits_.find(id);
        if (it == visits_.end()) return;
        // Person and address are moved out before the erase, because the hook needs them after the
        // visit is gone.
        who = std::move(it->second.who);
        address = std::move(it->second.address);
        visits_.erase(it);
        if (who) {
            // A person with two connections from the same signer to one address leaves only when
            // the last goes, so the left hook waits until no other visit matches.
            others = std::ranges::any_of(visits_, [&](const auto& entry) {
                return entry.second.address == address && entry.second.who == who;
            });
        }
    }
    tell();
    if (who && !others && hooks_.left) hooks_.left(address, who->first, who->second);
}

std::optional<std::string> Visitors::way_of(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = visits_.find(id);
    if (it == visits_.end() || it->second.wire == Wire::envelope) return std::nullopt;
    return it->second.relayed ? "relay" : "direct";
}

std::optional<std::string> Visitors::wire_of(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = visits_.find(id);
    if (it == visits_.end()) return std::nullopt;
    switch (it->second.wire) {
        case Wire::door: return "webtransport";
        case Wire::bridge: return "websocket";
        case Wire::envelope: return "http";
    }
    return std::nullopt;
}

// The caller must hold the mutex. Expired visits go first; if the index has reached its limit, up
// to 1,024 of the longest idle go too. Held or watched visits are never taken. The index is
// cleaned last, so that it drops the keys of both groups.
void Visitors::sweep(Instant now) {
    auto idle = [](const Visit& visit) { return !visit.held && visit.watching.empty(); };
    std::erase_if(visits_, [&](const auto& entry) { return idle(entry.second) && now - entry.second.last > k_visit_idle; });
    if (index_.size() >= k_envelope_visits_max) {
        std::vector<std::pair<Instant, std::uint64_t>> oldest;
        for (const auto& [id, visit] : visits_)
            if (idle(visit)) oldest.emplace_back(visit.last, id);
        std::ranges::sort(oldest);
        if (oldest.size() > k_evicted_per_sweep) oldest.resize(k_evicted_per_sweep);
        for (const auto& [last, id] : oldest) visits_.erase(id);
    }
    std::erase_if(index_, [&](const auto& entry) { return !visits_.contains(entry.second); });
}

std::vector<Visiting> Visitors::list() {
    auto now = env_.steady_now();
    std::vector<Visiting> out;
    {
        std::lock_guard lock(mutex_);
        sweep(now);
        for (const auto& [id, visit] : visits_) {
            if (!visit.noted) continue;
            Visiting shown;
            shown.address = visit.address;
            shown.wire = visit.wire;
            if (visit.who) {
                shown.did = visit.who->first;
                shown.device = visit.who->second;
            }
            shown.copy = visit.copy;
            shown.since = visit.since;
            // The clock was read before the lock was taken, so another thread may have refreshed
            // the visit since; without this check the negative difference would turn into a huge
            // unsigned number.
            shown.idle = visit.last > now ? 0
                                          : static_cast<std::uint64_t>(
                                                std::chrono::duration_cast<std::chrono::seconds>(now - visit.last).count());
            // The set merges frames named within the last minute with those being watched, so a
            // frame that is both appears once.
            std::set<std::string> frames;
            for (const auto& [frame, at] : visit.frames)
                if (now - at <= k_visit_idle || visit.watching.contains(frame)) frames.insert(frame);
            for (const auto& [frame, count] : visit.watching) {
                if (frame) frames.insert(*frame);
                shown.watching += count;
            }
            shown.frames.assign(frames.begin(), frames.end());
            shown.relayed = visit.relayed;
            shown.bytes_in = visit.bytes_in;
            shown.bytes_out = visit.bytes_out;
            out.push_back(std::move(shown));
        }
    }
    // Visits that began in the same second keep their id order, so the list does not jump between
    // calls.
    std::ranges::stable_sort(out, {}, &Visiting::since);
    return out;
}

void Visitors::tell() {
    // The flag is set while a notice is pending, so further changes within that second join it.
    if (!hooks_.after_a_second || telling_.exchange(true)) return;
    std::weak_ptr<Visitors> weak = weak_from_this();
    bool started = hooks_.after_a_second([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the announcement, so a change that arrives while it runs schedules a
        // notice of its own instead of being lost.
        self->telling_.store(false);
        if (self->hooks_.changed) self->hooks_.changed();
    });
    // With no notice on its way the flag must be cleared, or later changes would stay silent.
    if (!started) telling_.store(false);
}

std::size_t Visitors::size() const {
    std::lock_guard lock(mutex_);
    return visits_.size();
}

}  // namespace tarnwick::door
