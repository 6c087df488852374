// Own rows written for other areas (minted invitations, invitations put
// back, restart notes), the seed sealed to a device of the person's, and
// the live spaces.

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

// Writes rows into the home for callers that hold an invite, a refused invitation or a device
// about to restart, and reads out the seed and the live spaces. An invite is sealed with the
// own-rows key, while a restart note goes in as plain seconds. The sealed seed is written to no
// row here; it is handed back to the caller as text.
constexpr std::string_view k_seed_data = "tarnwick/seed/v1";

// Strips the prefix as often as it stands there, eight characters each time: "did:dht:did:dht:abc"
// and "abc" both give "abc".
std::string_view bare_address(std::string_view identity) {
    while (identity.starts_with("did:dht:")) identity.remove_prefix(8);
    return identity;
}

}  // namespace

Result<void> put_invite(Daemon& d, std::string_view id, const std::optional<Invite>& invite) {
    const std::string row_key = "me/invite/" + std::string(id);
    // Asked for before the address, because this call may make the home that home_address then
    // finds.
    const hail::CapabilityKey key = TRY(home_key_to_write(d));
    const auto home = home_address(d);
    if (!home) return fail(ErrorKind::not_found, "no home here yet");
    std::optional<std::string> sealed;
    // Without an invite the text stays empty, and the row is written as an erasure.
    if (invite) sealed = TRY(me::seal_value(key, row_key, invite->to_text()));
    TRY(write_row_as(d, *home, row_key, sealed, std::nullopt));
    tell_changed(d, "invites", std::nullopt);
    return {};
}

// Hands back the very error it was given, whether or not the invitation was kept, so a caller can
// return the result directly. An address already among the asked rows is not written again.
Error put_back_invitation(Daemon& d, std::string_view address, const json& invitation, Error error) {
    for (const json& entry : me_entries(d, "me/asked/")) {
        const auto found = entry.find("address");
        if (found != entry.end() && found->is_string() && found->get<std::string>() == address) return error;
    }
    if (auto put = me_put(d, "me/asked/", address, invitation); !put)
        diag("invitation", std::string(address) + " could not be kept for Join: " + put.error().message);
    else
        tell_changed(d, "invitations", std::nullopt);
    return error;
}

Result<void> note_restarting_for(Daemon& d, std::string_view device) {
    const auto home = home_address(d);
    if (!home) return fail(ErrorKind::not_found, "no home");
    // The bare address makes both spellings of a device land on the same row.
    const std::string row_key = "me/restarting/" + std::string(bare_address(device));
    const std::string now = std::to_string(d.env().now_ms() / 1000);
    return write_row_as(d, *home, row_key, now, std::nullopt);
}

std::optional<std::string> sealed_seed_for(Daemon& d, std::string_view device) {
    const std::string address(bare_address(device));
    // The seed opens every door of the person's: it goes only to a device
    // the keeper holds as the person's own.
    const keeper::Keeper keeper = d.keeper();
    // Asked in both spellings, since the keeper may hold the device with or without the prefix.
    if (!keeper.is_mine("did:dht:" + address) && !keeper.is_mine(address)) return std::nullopt;
    std::optional<hail::Seed> seed;
    {
        // The lock covers only the copying of the seed; sealing happens after it is released.
        std::lock_guard lock(d.vault_lock());
        seed = d.vault().seed();
    }
    if (!seed) return std::nullopt;
    auto sealed = hail::delegation::seal_to(address, seed->bytes().view(), as_bytes(k_seed_data));
    if (!sealed) return std::nullopt;
    return base64url_encode(*sealed);
}

// Copies the shared pointers under the map's lock, so callers can work through the spaces without
// it and each space stays alive meanwhile.
std::vector<std::shared_ptr<door::LiveSpace>> live_spaces(Daemon& d) {
    std::vector<std::shared_ptr<door::LiveSpace>> all;
    d.door_here().live.with([&all](const DoorHere::LiveMap& map) {
        for (const auto& [address, live] : map) all.push_back(live);
    });
    return all;
}

}  // namespace tarnwick::daemon
