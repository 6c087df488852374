// The exchange of a copy over its ways: the devices one at a time, the
// level path or the full exchange with the first that answers, and what the
// copy's state keeps of it.

#include "daemon/sync/ways.hpp"

#include <iostream>
#include <utility>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/door_here.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/kept_sign_ins.hpp"
#include "daemon/sync/level_mark.hpp"
#include "daemon/sync/turns.hpp"
#include "door/sign_in.hpp"
#include "peer/locators.hpp"
#include "peer/marks.hpp"
#include "peer/reach.hpp"
#include "peer/ways.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;
namespace ss = store::sync;

namespace {

std::string named(std::string_view sentence, std::string_view address) {
    std::string out(sentence);
    const auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, address);
    return out;
}

bool owner_door_of(const std::vector<ExchangeWay>& list, std::string_view way) {
    for (const auto& entry : list)
        if (entry.way == way && entry.owner_door) return true;
    return false;
}

std::optional<std::string> device_of_way(const std::vector<ExchangeWay>& list, std::string_view way) {
    for (const auto& entry : list)
        if (entry.way == way) return entry.device;
    return std::nullopt;
}

WayFailed failed(const std::vector<ExchangeWay>& list, std::string way, std::string text, bool member_refused) {
    const bool owner = owner_door_of(list, way);
    const bool refused = member_refused || says_not_a_member(text);
    return WayFailed{std::move(way), owner, std::move(text), refused};
}

// The failures a device that could not be reached leaves: one per way tried
// when the race says how each went, else one on the group's first way.
void add_unreached(std::vector<WayFailed>& failures, const std::vector<ExchangeWay>& list,
                   const std::vector<std::string>& group, const peer::PeerError& e) {
    if (e.is(peer::PeerError::Kind::no_way) && !e.ways.empty()) {
        for (const auto& [way, why] : e.ways) failures.push_back(failed(list, way, why, false));
        return;
    }
    failures.push_back(failed(list, group.front(), e.message(), e.is(peer::PeerError::Kind::not_a_member)));
}

void log_sync(std::string_view address, std::string_view what) {
    std::cerr << "sync " << address << ": " << what << '\n';
}

// After something came in: the home's own rows, then the person's other
// devices.
void after_merge(Daemon& d, std::string_view address, WayDoors& doors) {
    if (const auto home = home_address(d); home && *home == address) {
        if (auto applied = apply_me_rows(d, address); !applied)
            log_sync(address, applied.error().message);
    }
    doors.nudge_own(d, address);
}

Result<ss::Status> succeeded(Daemon& d, std::string_view address, const fs::path& folder,
                             const std::vector<WayFailed>& failures, const std::string& way, ss::Status status,
                             std::uint64_t merged, WayDoors& doors) {
    auto map = failed_ways(failures);
    const bool changed = TRY(change_sync_state(d, address, folder, [&](ss::State& state) {
        if (state.ways == map && state.via == way) return false;
        state.ways = map;
        state.via = way;
        return true;
    }));
    if (changed) tell_changed(d, "joined", std::nullopt);
    status.ways = std::move(map);
    status.via = way;
    set_lapsed(d, folder, address, false);
    if (merged >= 1) after_merge(d, address, doors);
    return status;
}

Result<ss::Status> none_answered(Daemon& d, std::string_view address, const fs::path& folder,
                                 const std::vector<WayFailed>& failures) {
    const std::string text =
        failures.empty() ? named("no door for {} answered", address) : failure_lines(failures);
    const bool lapsed = lapse_of(failures) && !own_delegation_lapsed(d);
    const auto map = failed_ways(failures);
    TRY(change_sync_state(d, address, folder, [&](ss::State& state) {
        if (state.error == text && state.ways == map && state.via.empty()) return false;
        state.error = text;
        state.ways = map;
        state.via.clear();
        return true;
    }));
    if (lapsed) set_lapsed(d, folder, address, true);
    return fail(ErrorKind::unavailable, text);
}

// The level path after the door confirmed it: the synced time, the ways
// and the answering way in one save, the lapse cleared. Pending is 0: the
// quiet check's walk, in this same exchange, found nothing to send.
Result<ss::Status> level_kept(Daemon& d, std::string_view address, const fs::path& folder,
                              const std::vector<WayFailed>& failures, const std::string& way) {
    const std::uint64_t now = now_secs(d);
    auto map = failed_ways(failures);
    bool moved = false;
    ss::Status status;
    {
        // Under the turn and the lock `change_sync_state` takes. Mostly
        // only the time moves: it is saved apart, unflushed, and the state
        // file is left as it is, read where it is kept rather than copied.
        auto turn = filing_turn(d.turns(), address)->lock_blocking();
        auto held = ss::lock_state(folder);
        const auto shared = ss::State::shared(folder, d.env());
        moved = shared->ways != map || shared->via != way;
        if (moved) {
            ss::State kept = *shared;
            kept.synced_at = now;
            kept.ways = map;
            kept.via = way;
            TRY(kept.save(folder, d.env()));
        } else {
            TRY(ss::save_synced_at(folder, now, d.env()));
        }
        status = ss::summary_of(*shared);
    }
    if (moved) tell_changed(d, "joined", std::nullopt);
    status.synced_at = now;
    status.ways = std::move(map);
    status.via = way;
    if (status.lapsed != 0) set_lapsed(d, folder, address, false);
    return status;
}

class ProgramWays : public WayDoors {
public:
    std::vector<ExchangeWay> ways(Daemon& d, std::string_view address) override { return ways_of(d, address); }
    peer::PeerResult<std::string> reach(Daemon& d, const std::vector<std::string>& group,
                                        std::string_view address) override {
        auto keys = hail_caps(d, address);
        if (!keys) return peer::fail_peer(peer::PeerError(keys.error()));
        const Signer who = signer(d);
        auto peer_signer = std::make_shared<const peer::Signer>(peer::Signer{who.did, who.delegation, who.key});
        return reach_keeping(d.caches().sign_ins, group, std::string(address), std::move(*keys),
                             std::move(peer_signer), daemon_link(d));
    }
    std::optional<DoorLevel> ask_level(Daemon& d, std::string_view address, const std::string& way,
                                       std::string_view mark) override {
        return daemon::ask_level(d, address, way, mark);
    }
    Result<Exchanged> full(Daemon& d, std::string_view address, const std::string& way,
                           const std::optional<std::string>& device) override {
        return sync_from(d, address, way, device);
    }
    std::string mark(Daemon& d, std::string_view address, const fs::path& folder) override {
        return level_mark(d, address, folder, OwnStores::yes);
    }
    std::string mark_with(Daemon& d, std::string_view address, const fs::path& folder,
                          const std::set<std::string>& tables) override {
        return level_mark(d, address, folder, OwnStores::yes, &tables);
    }
    void nudge_own(Daemon& d, std::string_view address) override { nudge_own_doors(d, address); }
};

}  // namespace

WayDoors& program_ways() {
    static ProgramWays doors;
    return doors;
}

bool says_not_a_member(std::string_view text) {
    // A door answers a link it no longer takes from someone off its roster
    // with "this link was rotated"; one that cannot open the seal at all
    // (the old key is gone there too) refuses the envelope with a 403. Both
    // say the same as "members only": this person is out.
    static const std::string members_only = peer::PeerError::not_a_member().message();
    for (const std::string_view refusal :
         {std::string_view(members_only), door::k_link_rotated, std::string_view("peer refused the envelope: HTTP 403")})
        if (text.find(refusal) != std::string_view::npos) return true;
    return false;
}

std::map<std::string, std::string> failed_ways(const std::vector<WayFailed>& failures) {
    std::map<std::string, std::string> out;
    for (const auto& f : failures) out[f.way] = peer::way_failure(f.text);
    return out;
}

std::string failure_lines(const std::vector<WayFailed>& failures) {
    std::string out;
    for (const auto& f : failures) {
        if (!out.empty()) out += "; ";
        out += f.way + ": " + peer::way_failure(f.text);
    }
    return out;
}

bool lapse_of(const std::vector<WayFailed>& failures) {
    std::size_t others = 0;
    for (const auto& f : failures) {
        if (!f.not_a_member) continue;
        if (f.owner_door) return true;
        ++others;
    }
    return others >= 2;
}

Result<bool> change_sync_state(Daemon& d, std::string_view address, const fs::path& folder,
                               const std::function<bool(ss::State&)>& change) {
    // The filing turn is the one the file placements and the door's file
    // requests write under: a save outside it could drop their `seen`.
    auto turn = filing_turn(d.turns(), address)->lock_blocking();
    // Every writer of the file loads, changes and saves under the state
    // lock (or merges with the file under it), so one load under it is the
    // file as it stands.
    auto held = ss::lock_state(folder);
    ss::State state = ss::State::load(folder, d.env());
    if (!change(state)) return false;
    TRY(state.save(folder, d.env()));
    return true;
}

Result<ss::Status> exchange_ways(Daemon& d, std::string_view address, const fs::path& folder,
                                 const space::Space& record, bool quiet) {
    return exchange_ways(d, address, folder, record, quiet, program_ways());
}

Result<ss::Status> exchange_ways(Daemon& d, std::string_view address, const fs::path& folder,
                                 const space::Space& record, bool quiet, WayDoors& doors, const ss::State* read) {
    if (!record.replica) return fail(ErrorKind::not_found, named("{} is not a replica here", address));
    if (record.replica->paused) return fail(ErrorKind::conflict, named("{} is paused", address));

    std::optional<QuietNote> note;
    if (quiet) note = read ? quiet_with(d, address, folder, doors, *read) : quiet_with(d, address, folder, doors);
    const std::vector<ExchangeWay> list = doors.ways(d, address);
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const auto& entry : list) texts.push_back(entry.way);
    std::vector<WayFailed> failures;

    for (const auto& group : peer::by_device(texts)) {
        if (group.empty()) continue;
        auto reached = doors.reach(d, group, address);
        if (!reached) {
            add_unreached(failures, list, group, reached.error());
            continue;
        }
        const std::string way = std::move(*reached);
        const auto device = device_of_way(list, way);

        if (note && peer::wt::device_of(way) == note->door) {
            if (confirms_level(doors.ask_level(d, address, way, note->theirs))) {
                auto done = level_kept(d, address, folder, failures, way);
                if (done) return std::move(*done);
                failures.push_back(failed(list, way, done.error().message, false));
                continue;
            }
        }

        auto full = doors.full(d, address, way, device);
        if (!full) {
            failures.push_back(failed(list, way, full.error().message, false));
            continue;
        }
        note_level(d, address, folder, way, doors);
        return succeeded(d, address, folder, failures, way, std::move(full->status), full->merged, doors);
    }
    return none_answered(d, address, folder, failures);
}

OnceDone exchange_once(Daemon& d, std::string_view address, bool quiet) {
    return exchange_once(d, address, quiet, program_ways());
}

namespace {

// The exchange proper; the caller holds the turn.
OnceDone exchange_held(Daemon& d, std::string_view address, bool quiet, WayDoors& doors) {
    auto copy = replica_dir(d, address);
    if (!copy) return {{}, std::unexpected(copy.error())};
    if (d.stopping.load()) return {{}, fail(ErrorKind::unavailable, std::string(k_shut_down))};
    OnceDone done;
    // Read once for both: the outcome before, and the quiet check.
    const auto before = ss::State::shared(copy->folder, d.env());
    done.previous = before->error;
    done.outcome = exchange_ways(d, address, copy->folder, copy->record, quiet, doors, before.get());
    if (!done.outcome && on_demand(d, address)) tell_pages(d, address, "tables");
    return done;
}

}  // namespace

OnceDone exchange_once(Daemon& d, std::string_view address, bool quiet, WayDoors& doors) {
    auto turn = exchange_turn(d.turns(), address)->lock_blocking();
    return exchange_held(d, address, quiet, doors);
}

std::optional<OnceDone> exchange_if_free(Daemon& d, std::string_view address, bool quiet) {
    return exchange_if_free(d, address, quiet, program_ways());
}

std::optional<OnceDone> exchange_if_free(Daemon& d, std::string_view address, bool quiet, WayDoors& doors) {
    auto turn = exchange_turn(d.turns(), address)->try_lock();
    if (!turn) return std::nullopt;
    return exchange_held(d, address, quiet, doors);
}

Result<ss::Status> sync_space(Daemon& d, std::string_view address) {
    return exchange_once(d, address, false).outcome;
}

}  // namespace tarnwick::daemon
