#include "daemon/take_down.hpp"

#include <chrono>
#include <iostream>
#include <system_error>

#include "daemon/closing.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/spaces.hpp"
#include "model/keeper.hpp"
#include "model/space_list.hpp"
#include "substrate/delegation.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_not_blank = "this profile keeps spaces of its own; pair a fresh one";

// The person's own rows (contacts, follows, sent requests, invitations)
// and the home's sessions and files are read by areas not built yet; until
// they are, each counts as holding something.
Result<bool> own_rows_empty(Daemon&) {
    return seam("the person's own rows are read by the own-rows area, which is not built yet");
}

}  // namespace

std::string door_closed_line(std::string_view profile, std::string_view address) {
    return std::string(profile) + ": door closed \xE2\x80\x94 " + std::string(address) + " " +
           console::ok("\xE2\x9C\x93") + "\n";
}

Result<std::pair<fs::path, space::Space>> shut(Daemon& d, std::string_view address) {
    // The space's folder and record: an own space, else a copy kept here.
    auto listed = TRY(space::all(d.dir()));
    for (auto& space : listed) {
        if (space.address != address) continue;
        // No frame runtime, live door or live space exists in this build, so
        // nothing runs to stop and no door was announced to close; the closed
        // signs of a space that is not live are none.
        auto signs = closing_signs(d, address, nullptr);
        if (signs && !signs->empty()) push_behind(d, std::move(*signs));
        return std::pair{std::move(space.folder), std::move(space.record)};
    }
    return fail(ErrorKind::not_found, "no space " + std::string(address) + " on this device");
}

bool is_blank(Daemon& d) {
    if (!d.keeper().display.name.empty()) return false;
    auto rows = own_rows_empty(d);
    if (!rows || !*rows) return false;
    auto listed = space::all(d.dir());
    if (!listed) return false;
    for (const auto& space : *listed) {
        if (!space.record.home) return false;
        for (const auto& session : space.record.sessions)
            if (session.frame != "control_room" && !session.for_) return false;
    }
    return true;
}

Result<void> remove_space_dir(Daemon& d, const fs::path& folder) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const fs::path aside = d.dir() / (".removing-" + std::to_string(ns));
    std::error_code ec;
    fs::rename(folder, aside, ec);
    if (!ec) {
        fs::remove_all(aside, ec);  // moved out of the way: what is left is only litter
        return {};
    }
    ec.clear();
    fs::remove_all(folder, ec);
    if (ec) {
        changed(d, "spaces");  // part of it may be gone
        return fail(ErrorKind::io, "removing " + folder.string() + ": " + ec.message());
    }
    return {};
}

Result<void> drop_own_spaces(Daemon& d) {
    if (!is_blank(d)) return fail(ErrorKind::conflict, std::string(k_not_blank));
    auto listed = TRY(space::all(d.dir()));
    for (const auto& space : listed) {
        (void)shut(d, space.address);
        TRY(remove_space_dir(d, space.folder));
        std::lock_guard lock(d.vault_lock());
        for (const auto& row : own_space_slots(space.record.index, space.address)) TRY(d.vault().delete_row(row));
    }
    for (const auto& [index, address] : d.space_addresses()) d.forget_space_address(index);
    changed(d, "spaces");
    return {};
}

bool delegation_lapsed(const std::optional<std::string>& delegation, std::uint64_t now) {
    if (!delegation) return false;
    auto read = hail::SignedDelegation::from_base64url(*delegation);
    if (!read) return false;
    return now > read->delegation.expires;
}

bool own_delegation_lapsed(Daemon& d) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(d.vault_lock());
        text = d.vault().get_str("delegation");
    }
    return delegation_lapsed(text, clock::now_secs());
}

}  // namespace tarnwick::daemon
