// The invitations a home keeps among the person's own rows: reading them
// (all, or one row by its hash), minting, spending under the own-rows
// lock, and the remembered marks.

#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/own_rows.hpp"
#include "store/store.hpp"
#include "substrate/text.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

std::uint64_t kept_now_s(Daemon& d) { return d.env().now_ms() / 1000; }

// Seven days; in test mode `TARNWICK1_TEST_INVITE_SECS` when set, so that a
// program test sees a code lapse without waiting a week.
std::uint64_t invite_life_s() {
    const auto short_life = test_seconds(vault::is_test_mode(), env_text("TARNWICK1_TEST_INVITE_SECS"));
    return short_life ? static_cast<std::uint64_t>(short_life->count()) : k_invite_life_s;
}

// The opened value of exactly one own row of the home; none when it is
// deleted, missing, or does not open. Reads the one key, not the prefix.
std::optional<json> me_row(Daemon& d, std::string_view row_key) {
    const auto home = home_address(d);
    if (!home) return std::nullopt;
    const auto key = me_key(d, *home);
    if (!key) return std::nullopt;
    std::optional<std::string> sealed;
    // The value is copied out while the store is lent and opened afterwards. A winning op without
    // a value is a deletion and leaves `sealed` unset.
    with_row_log(d, *home, [&](const store::Store& rows) {
        const auto op = rows.winner(row_key);
        if (op && op->value) sealed = std::string(*op->value);
    });
    if (!sealed) return std::nullopt;
    return me::open_value(*key, row_key, *sealed);
}

}  // namespace

std::map<std::string, Invite> invites(Daemon& d) {
    std::map<std::string, Invite> out;
    for (const MeRow& row : me_rows(d, k_invite_prefix)) {
        // The `substr` below cuts the prefix off by its length to leave the hash as the map's key,
        // so a key without the prefix must not get there.
        if (!row.key.starts_with(k_invite_prefix)) continue;
        if (auto invite = read_invite(row.value)) out.emplace(row.key.substr(k_invite_prefix.size()), *invite);
    }
    return out;
}

std::optional<Invite> invite_row(Daemon& d, std::string_view hash) {
    const auto value = me_row(d, invite_row_key(hash));
    if (!value) return std::nullopt;
    return read_invite(*value);
}

// The row is stored under the code's hash and does not hold the code, so the returned text is
// where the caller has to get it from.
Result<std::string> mint_code(Daemon& d, std::string_view address, std::string_view to, bool home,
                              roles::Role role) {
    std::string code = hail::random_hex(k_code_bytes);
    const std::uint64_t now = kept_now_s(d);
    // Lapsed invitations are deleted on the way; a failed delete ends the call before a new code
    // is stored.
    for (const auto& [hash, invite] : invites(d))
        if (invite.expires <= now) TRY(put_invite(d, hash, std::nullopt));
    Invite fresh;
    fresh.home = home;
    fresh.space = std::string(address);
    fresh.to = std::string(to);
    fresh.role = role;
    fresh.minted = now;
    // With `now` 1000 and a life of 60 this is 1060: the invitation still counts at 1059 but not
    // at 1060, as both the sweep above and `home_invite` take the end itself for lapsed.
    fresh.expires = now + invite_life_s();
    TRY(put_invite(d, invite_hash(code), fresh));
    return code;
}

Result<std::string> mint_at_home(Daemon& d, std::string_view address, roles::Role role) {
    // Asked first, so that no code is minted and stored when there is no home to name in the link.
    const auto link = home_link(d);
    if (!link)
        return fail(ErrorKind::not_found, "an invitation is spent at your home, and this profile has none");
    const std::string code = TRY(mint_code(d, address, "", true, role));
    return invitation_link(link->first, link->second, code);
}

std::optional<Invite> home_invite(Daemon& d, std::string_view code) {
    const std::uint64_t now = kept_now_s(d);
    auto invite = invite_row(d, invite_hash(code));
    // The end is checked here too, since a lapsed row can stay until the next minting sweeps it.
    if (!invite || !invite->home || now >= invite->expires) return std::nullopt;
    return invite;
}

Result<std::optional<Invite>> take_invite_row(Daemon& d, std::string_view hash) {
    // One hold over the read and the delete: of two callers with the same hash, the second finds
    // no row and gets none.
    const auto held = d.own_rows().me_lock.lock_blocking();
    auto invite = invite_row(d, hash);
    if (!invite) return std::optional<Invite>();
    // A failed delete returns its error and not the invitation, so it is not handed out while its
    // row still stands.
    TRY(put_invite(d, hash, std::nullopt));
    return invite;
}

Result<void> remember(Daemon& d, std::string_view prefix, std::string_view code, std::uint64_t until,
                      const json& value) {
    const std::uint64_t now = kept_now_s(d);
    // Marks that no longer count are deleted first, so they do not pile up under the prefix; a
    // failed delete ends the call with the new mark unwritten.
    for (const MeRow& row : me_rows(d, prefix))
        if (!mark_counts(row.value, now)) TRY(me_write(d, row.key, std::nullopt));
    return me_write(d, mark_row_key(prefix, code), mark_value(until, value));
}

std::optional<json> remembered(Daemon& d, std::string_view prefix, std::string_view code) {
    const std::uint64_t now = kept_now_s(d);
    const auto mark = me_row(d, mark_row_key(prefix, code));
    if (!mark) return std::nullopt;
    // A row whose mark no longer counts gives none, just as a missing row does.
    return mark_counts(*mark, now);
}

bool invite_spent(Daemon& d, std::string_view code) { return remembered(d, k_spent_prefix, code).has_value(); }

bool keeps_home(Daemon& d) { return home(d).has_value(); }

}  // namespace tarnwick::daemon
