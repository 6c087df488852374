/*
 * Takes spaces out of service in a running daemon and empties a profile that holds nothing of its
 * own. Closing a space ends its frames and announcing, pushes its closed records, and only then
 * drops it from the live map; the folder stays on disk. Emptying first passes the blank test, then
 * closes each space, deletes its folder and finally its vault rows. The map of live doors and the
 * vault each have their own mutex, held here for short stretches only.
 */
#include "daemon/spaces/take_down.hpp"

#include <iostream>
#include <system_error>

#include "daemon/closing.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/announce.hpp"
#include "daemon/spaces/spaces.hpp"
#include "substrate/publisher.hpp"
#include "model/keeper.hpp"
#include "daemon/ways/ways.hpp"
#include "model/space_folders.hpp"
#include "substrate/delegation.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_not_blank = "this profile keeps spaces of its own; pair a fresh one";

// The person's own rows that make a profile someone's: contacts, follows,
// sent requests and invitations.
Result<bool> own_rows_empty(Daemon& d) {
    // One entry under any of these prefixes is enough to make the profile someone's.
    for (const std::string_view prefix : {"me/contact/", "me/follow/", "me/asked/", "me/outbox/", "me/invite/"})
        if (!me_entries(d, prefix).empty()) return false;
    return true;
}

}  // namespace

std::string door_closed_line(std::string_view profile, std::string_view address) {
    return std::string(profile) + ": door closed \xE2\x80\x94 " + std::string(address) + " " +
           console::ok("\xE2\x9C\x93") + "\n";
}

// The door is moved out and erased under one lock, so of two callers racing for an address just
// one gets it and the other gets none. The caller then aborts and signs without holding the map's
// mutex.
std::optional<LiveDoor> take_live_door(Daemon& d, std::string_view address) {
    LiveDoors& live = d.live_doors();
    std::lock_guard lock(live.mutex);
    auto it = live.doors.find(address);
    if (it == live.doors.end()) return std::nullopt;
    LiveDoor door = std::move(it->second);
    live.doors.erase(it);
    return door;
}

Result<std::pair<fs::path, space::Space>> shut(Daemon& d, std::string_view address) {
    // Looked up before anything is stopped, so an unknown address returns its error with nothing
    // changed.
    KeptSpace found = TRY(space_any(d, address));
    stop_frames(d, address, found.record);
    std::vector<hail::SignedPacket> signs;
    if (auto door = take_live_door(d, address)) {
        door->task->abort();
        // A chat's record was never published, so there is none to close.
        if (!found.record.chat) {
            // A record that cannot be signed is logged and the closing goes on, because the space
            // must still leave the live map.
            if (auto closed = d.publisher().store(*door->spec, hail::Door::closed)) signs.push_back(std::move(*closed));
            else diag("daemon", "sign for " + std::string(address) + ": " + closed.error().message);
        }
        std::cout << door_closed_line(d.profile_name(), address) << std::flush;
    }
    if (auto closing = closing_signs(d, address, nullptr))
        signs.insert(signs.end(), closing->begin(), closing->end());
    if (!signs.empty()) push_behind(d, std::move(signs));
    // Requests that hold the live space finish with it; new ones miss it.
    (void)unserve_live(d, address);
    return std::pair{std::move(found.folder), std::move(found.record)};
}

// Checks the display name and the person's rows first, then each space on disk. A single space
// that is not a home settles it as not blank.
bool is_blank(Daemon& d) {
    if (!d.keeper().display.name.empty()) return false;
    auto rows = own_rows_empty(d);
    if (!rows || !*rows) return false;
    for (const auto& [folder, record] : space::all(d.dir(), d.env())) {
        if (!record.home) return false;
        // A session counts as the person's own unless its frame is the control room or its `for_`
        // is set.
        for (const auto& session : record.sessions)
            if (session.frame != "control_room" && !session.for_) return false;
        std::error_code ec;
        // A folder that cannot be opened yields the end iterator, so `ec` is tested as well; such
        // a folder goes inside and ends as not blank.
        if (fs::directory_iterator(folder, ec) != fs::directory_iterator() || ec) {
            // Any entry at the top of the home other than its bookkeeping.
            for (const auto& entry : fs::directory_iterator(folder, ec))
                if (entry.path().filename() != "_meta") return false;
            if (ec) return false;
        }
    }
    return true;
}

Result<void> remove_space_dir(Daemon& d, const fs::path& folder) {
    if (auto removed = space::remove(d.dir(), folder, d.env()); !removed) {
        // Success is not announced here: `drop_own_spaces` does it once, after its last space.
        changed(d, "spaces");  // part of it may be gone
        return removed;
    }
    return {};
}

Result<void> drop_own_spaces(Daemon& d) {
    if (!is_blank(d)) return fail(ErrorKind::conflict, std::string(k_not_blank));
    for (const auto& [folder, record] : space::all(d.dir(), d.env())) {
        // Resolved before the rows go, since both `shut` and the row names need the address. An
        // error in this loop returns at once, leaving the spaces already handled removed.
        const std::string address = TRY(address_of_index(d, record.index));
        (void)shut(d, address);
        TRY(remove_space_dir(d, folder));
        std::lock_guard lock(d.vault_lock());
        for (const auto& row : own_space_slots(record.index, address)) TRY(d.vault().delete_row(row));
    }
    for (const auto& [index, address] : d.space_addresses()) d.forget_space_address(index);
    changed(d, "spaces");
    return {};
}

bool delegation_lapsed(const std::optional<std::string>& delegation, std::uint64_t now) {
    if (!delegation) return false;
    auto read = hail::SignedDelegation::from_base64url(*delegation);
    if (!read) return false;
    // The expiry second itself still counts as valid: with an expiry of 1000, 1000 gives false and
    // 1001 gives true.
    return now > read->delegation.expires;
}

bool own_delegation_lapsed(Daemon& d) {
    std::optional<std::string> text;
    {
        // The lock covers just the vault read; decoding happens after it is released.
        std::lock_guard lock(d.vault_lock());
        text = d.vault().get_str("delegation");
    }
    return delegation_lapsed(text, clock::now_secs());
}

}  // namespace tarnwick::daemon
