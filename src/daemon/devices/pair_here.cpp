// A running profile pairs with a link: it claims itself at the home, turns
// into the person's own device or a shared one, and keeps a copy of the
// home. Also every start's finishing of that join.

#include <algorithm>
#include <chrono>
#include <thread>

#include "daemon/boot_pair.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/tap.hpp"
#include "door/live_space.hpp"
#include "frames/library.hpp"
#include "model/pairing_links.hpp"
#include "util/log.hpp"
#include "vault/profile_file.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_control_room = "control_room";
constexpr int k_keeper_reads = 15;
constexpr auto k_keeper_pause = std::chrono::milliseconds(200);

}  // namespace

Result<PairedHere> pair_as_device(Daemon& d, std::string_view link) {
    if (d.is_device()) return fail(ErrorKind::conflict, "this profile is a device already");
    if (!is_blank(d)) return fail(ErrorKind::conflict, "this profile keeps spaces of its own; pair a fresh one");
    const auto [home_link, code] = TRY(boot::link_parts(link));
    const boot::HomeLink home = TRY(boot::read_home_link(home_link));
    const hail::SigningKey device = device_key(d);
    keeper::About about = keeper::About::this_machine();
    about.daemon = true;
    about.shared_only = !vault::can_keep_a_vault();
    const auto here = d.lan_address() ? d.lan_address() : lan_ip();
    // Blocks for as long as the person takes to answer, on the caller's
    // thread: the start task's or the owner route's blocking one.
    boot::Accepted yes = TRY(boot::claim_at(link, d.publisher().relays(), device, about, here));
    const std::string person = "did:dht:" + yes.person;
    if (identity_key(d) && person == d.user_did()) {
        if (yes.seed) return PairedHere{person, true};
        return fail(ErrorKind::conflict,
                    "this computer is already you; the answer would make it a shared device, and nobody said yes to "
                    "that");
    }
    TRY(drop_own_spaces(d));
    const bool mine = yes.seed.has_value();
    if (mine) {
        TRY(d.become_mine(hail::Seed(yes.seed->view()), home.address, home_link));
    } else {
        std::lock_guard lock(d.vault_lock());
        TRY(d.vault().become_device(as_bytes(yes.person), as_bytes(yes.delegation)));
        TRY(d.vault().put("home", as_bytes(home.address)));
        TRY(d.vault().put("home_link", as_bytes(home_link)));
    }
    for (const auto& [index, address] : d.space_addresses()) d.forget_space_address(index);
    d.clear_own_card();
    if (auto noted = vault::note_did(d.dir(), d.user_did()); !noted)
        diag("daemon", "could not note the profile's DID: " + noted.error().message);
    TRY(join_home_as_device(d));
    (void)sync_space(d, home.address);  // the next pass catches up what this misses
    for (int read = 0; read < k_keeper_reads; ++read) {
        if (!d.keeper().display.name.empty()) break;
        if (read + 1 < k_keeper_reads) std::this_thread::sleep_for(k_keeper_pause);
    }
    for (const char* topic : {"devices", "spaces", "me"}) tell_changed(d, topic, std::nullopt);
    return PairedHere{person, mine};
}

Result<void> join_home_as_device(Daemon& d) {
    std::optional<std::string> home;
    std::optional<std::string> home_link;
    {
        std::lock_guard lock(d.vault_lock());
        home = d.vault().get_str("home");
        home_link = d.vault().get_str("home_link");
    }
    if (!home || !home_link) return {};
    if (!replica_dir(d, *home)) {
        // Paired at a way on the local network: with no relay to find the
        // home by, its first exchange goes where the claim was taken.
        const auto door = boot::lan_door_claimed(*home);
        TRY(join_as(d, *home_link, "Home", door ? std::optional<std::string_view>(*door) : std::nullopt, false,
                    std::nullopt, {}));
    }
    KeptSpace kept = TRY(replica_dir(d, *home));
    if (!kept.record.home || kept.record.tier != space::Tier::own) {
        kept.record.home = true;
        kept.record.tier = space::Tier::own;
        TRY(kept.record.save(kept.folder, d.env()));
        if (auto live = live_space(d, *home)) live->space.write([&kept](space::Space& held) { held = kept.record; });
    }
    library::settle(d.dir());
    TRY(open_replica(d, *home));
    const bool has_room = std::ranges::any_of(kept.record.sessions,
                                              [](const space::Session& s) { return s.frame == k_control_room; });
    if (!has_room) {
        // As at the home's own making: a library without the control room's
        // frame leaves the home without one, which is no failed join.
        auto added = add_session(d, *home, k_control_room, "Control room");
        if (!added && added.error().kind != ErrorKind::not_found) return std::unexpected(added.error());
        if (!added) diag("home", "the control room is not on this device: " + added.error().message);
    }
    return {};
}

}  // namespace tarnwick::daemon
