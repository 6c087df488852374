/*
 * Clears away what this device no longer has a use for: people's places on cards, tools seated for
 * spaces, and abandoned staging files. The card sweep resolves each address to its kept space,
 * reads the members of each once, and gives the card store a test over that snapshot. The tool
 * sweep walks the home's sessions and weighs age, use and the left rows. All three sweeps return
 * success on every path.
 */
#include "daemon/sweeps.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "model/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/cards.hpp"
#include "model/space_folders.hpp"
#include "rows/roster.hpp"
#include "store/shelf.hpp"
#include "store/staged_room.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

// A tool not opened for this long, of a space not held here, goes at start.
constexpr std::uint64_t k_tool_unused_ms = 30ull * 24 * 60 * 60 * 1000;

}  // namespace

Result<std::vector<std::string>> member_dids(Daemon& d, std::string_view address,
                                             const std::filesystem::path& folder) {
    // A live space's row store is open and is read under its lock; any other
    // is read where it lies.
    if (auto live = live_space(d, address)) {
        // The guard lives until the return, so the roster is built from rows no writer is
        // changing.
        auto rows = live->rows->lock();
        return roles::roster_of(*rows, address).dids();
    }
    const auto paths = TRY(door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}}));
    std::error_code ec;
    if (!std::filesystem::exists(paths.log, ec)) return std::vector<std::string>{};
    // Through the log's one shared handle: a write to the space may hold it.
    const auto store = TRY(shared_log(d, paths));
    // The temporary guard lasts to the end of this statement, which covers building the whole
    // list.
    return roles::roster_of(*store->lock(), address).dids();
}

// Every address is read up front, so the returned test does no reading. If `a` has member x, `b`
// is not found and `c` fails to read, then (a, x) and (c, y) are true, while (a, y) and (b, x) are
// false.
CardTest membership_test(const std::vector<std::string>& addresses,
                         const std::function<Result<std::vector<std::string>>(std::string_view)>& members) {
    // None: the members could not be read, so every card there stays.
    auto map = std::make_shared<std::map<std::string, std::optional<std::vector<std::string>>, std::less<>>>();
    // Shared, so that copies of the returned function use one map, which outlives this call.
    for (const auto& address : addresses) {
        auto read = members(address);
        if (read) (*map)[address] = std::move(*read);
        else if (read.error().kind == ErrorKind::not_found) (*map)[address] = std::vector<std::string>{};
        else (*map)[address] = std::nullopt;
    }
    return [map](std::string_view address, std::string_view did) {
        auto it = map->find(address);
        // An address that was not in the list keeps nobody.
        if (it == map->end()) return false;
        if (!it->second) return true;
        return std::find(it->second->begin(), it->second->end(), did) != it->second->end();
    };
}

// The error of `space_any` passes through with its kind, which `membership_test` needs to tell a
// space that is gone from one it cannot read.
Result<std::vector<std::string>> members_here(Daemon& d, std::string_view address) {
    const KeptSpace kept = TRY(space_any(d, address));
    return member_dids(d, address, kept.folder);
}

Result<void> sweep_cards(Daemon& d) {
    const std::set<std::string> shown = d.cards().addresses();
    const CardTest keeps = membership_test(std::vector<std::string>(shown.begin(), shown.end()),
                                           [&d](std::string_view address) { return members_here(d, address); });
    // The card store passes the person first, the test takes the address first; both are string
    // views, so the compiler would not notice a mix-up.
    d.cards().sweep([&keeps](std::string_view did, std::string_view space) { return keeps(space, did); });
    return {};
}

Result<void> sweep_tools(Daemon& d) {
    const auto home = served_home(d);
    if (!home) return {};
    const std::uint64_t now = d.env().now_ms();
    // Unsigned, so a clock below 30 days must not wrap: the cut-off is then 0 and no session
    // counts as old.
    const std::uint64_t cut_off = now > k_tool_unused_ms ? now - k_tool_unused_ms : 0;
    const std::string chat = chat_frame(d);
    const auto home_key = home_and_key(d);
    for (const auto& session : home->record.sessions) {
        if (session.frame == chat || !session.for_ || is_in(d, *session.for_)) continue;
        // Both must hold: a tool added 10 days ago and never opened stays, and so does an old one
        // opened once lately.
        if (session.since < cut_off && usage_of(d, home->address, session.id).opens30 == 0) {
            drop_tools_for(d, *session.for_);
            continue;
        }
        // Without the home's key the name of the left row cannot be made, so only the rule on use
        // applies.
        if (!home_key) continue;
        if (row_stands(d, home_key->first, me::sealed_row("me/left/", home_key->second, *session.for_)))
            drop_tools_for(d, *session.for_);
    }
    return {};
}

Result<void> sweep_staged(Daemon& d) {
    // Each result is dropped, so one folder that fails does not stop the rest.
    for (const auto& [folder, record] : space::every(d.dir(), d.env())) (void)store::sync::sweep_staging(folder, d.env());
    return {};
}

}  // namespace tarnwick::daemon
