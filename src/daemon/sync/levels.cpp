// Level notes: what the last full exchange of a copy left for the next one
// to tell whether anything is new on either side, and the door's answer
// to the level question.

#include <iostream>
#include <set>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/turns.hpp"
#include "daemon/sync/ways.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "peer/marks.hpp"
#include "peer/verbs.hpp"
#include "rows/row_readers.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;
namespace ss = store::sync;

bool levels_noted(Daemon& d, std::string_view address) {
    return d.turns().levels_noted.with([&](auto& set) { return set.contains(std::string(address)); });
}

void forget_levels(Daemon& d) {
    d.turns().levels_noted.with([](auto& set) { set.clear(); });
}

std::optional<QuietNote> quiet_with(Daemon& d, std::string_view address, const fs::path& folder) {
    return quiet_with(d, address, folder, program_ways());
}

std::optional<QuietNote> quiet_with(Daemon& d, std::string_view address, const fs::path& folder, WayDoors& doors) {
    if (!levels_noted(d, address)) return std::nullopt;
    // Read where it is kept: the check changes nothing, and a copy of a
    // large folder's entries would cost as much as its walk.
    return quiet_with(d, address, folder, doors, *ss::State::shared(folder, d.env()));
}

std::optional<QuietNote> quiet_with(Daemon& d, std::string_view address, const fs::path& folder, WayDoors& doors,
                                    const ss::State& state) {
    if (!levels_noted(d, address)) return std::nullopt;
    if (!may_be_quiet(state, d.env().now_ms() / 1000)) return std::nullopt;
    // The row log read once, for the links here and the mark's sessions,
    // and held meanwhile; a copy that is not served keeps its log open for
    // the next pass, which would otherwise open and read it all again.
    std::shared_ptr<door::RowStore> rows;
    if (auto live = live_space(d, address)) rows = live->rows;
    else if (auto opened = kept_log_at(d, address, folder)) rows = std::move(*opened);
    space::Links links;
    if (rows) {
        auto held = rows->lock();
        links = space::links_in(*held);
    }
    // One walk of the folder: the files for what changed, the tables for
    // the mark.
    std::set<std::string> tables;
    if (!ss::changes_as_walked(folder, links, state, d.env(), nullptr, &tables).empty()) return std::nullopt;
    if (doors.mark_with(d, address, folder, tables) != state.level.ours) return std::nullopt;
    return QuietNote{state.level.door, state.level.theirs};
}

void note_level(Daemon& d, std::string_view address, const fs::path& folder, const std::string& way) {
    note_level(d, address, folder, way, program_ways());
}

void note_level(Daemon& d, std::string_view address, const fs::path& folder, const std::string& way,
                WayDoors& doors) {
    const auto theirs = doors.ask_level(d, address, way, "-");
    const std::string ours = doors.mark(d, address, folder);
    ss::Level level;
    if (theirs && !theirs->mark.empty())
        level = ss::Level{peer::wt::device_of(way), theirs->mark, ours, d.env().now_ms() / 1000};
    auto saved = change_sync_state(d, address, folder, [&](ss::State& state) {
        if (state.level == level) return false;
        state.level = level;
        return true;
    });
    if (!saved) std::cerr << "sync " << address << ": " << saved.error().message << '\n';
    d.turns().levels_noted.with([&](auto& set) { set.insert(std::string(address)); });
}

std::optional<DoorLevel> ask_level(Daemon& d, std::string_view address, const std::string& way, std::string_view mark) {
    auto keys = hail_caps(d, address);
    if (!keys || keys->empty()) return std::nullopt;
    const auto held = d.arc();  // the daemon outlives the question
    if (!held) return std::nullopt;
    const Signer who = signer(d);
    const std::string space(address);
    auto answer = at_device<DoorLevel>(*held, {way}, space, *keys, who, [&](const AtDoor& at) -> Result<DoorLevel> {
        const peer::Door door{at.way, at.address, at.key, at.token};
        auto level = peer::sync_level(door, mark);
        if (!level) return std::unexpected(Error(level.error()));
        return DoorLevel{level->level, level->mark};
    });
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

}  // namespace tarnwick::daemon
