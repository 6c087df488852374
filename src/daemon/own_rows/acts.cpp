// The person's acts on a space (left, paused) written into the home as
// sealed rows the person's other devices follow.

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_paused_prefix = "me/paused/";
constexpr std::string_view k_left_prefix = "me/left/";
constexpr std::string_view k_space_prefix = "me/space/";

std::uint64_t act_seconds(Daemon& d) { return d.env().now_ms() / 1000; }

}  // namespace

void say_paused(Daemon& d, std::string_view address, bool paused) {
    const auto home = home_address(d);
    if (!home) return;
    const std::string what = (paused ? "pausing " : "resuming ") + std::string(address);
    if (paused) {
        // A writer: the home's own-rows key is made here when it is missing.
        auto key = home_key_to_write(d);
        if (!key) return diag("me", what + ": " + key.error().message);
        const auto held = d.own_rows().me_lock.lock_blocking();
        auto act = me::sealed_act(*key, k_paused_prefix, address, act_seconds(d));
        if (!act) return diag("me", what + ": " + act.error().message);
        return say_act(d, *home, what, act->key, act->value);
    }
    const auto key = me_key(d, *home);
    if (!key) return;  // without the key no act of it can stand
    const auto held = d.own_rows().me_lock.lock_blocking();
    const std::string row = me::sealed_row(k_paused_prefix, *key, address);
    if (row_stands(d, *home, row)) say_act(d, *home, what, row, std::nullopt);
}

Result<void> say_left(Daemon& d, std::string_view home, std::string_view address) {
    const auto key = me_key(d, home);
    if (!key) return fail(ErrorKind::not_found, "home's key is not here yet");
    const auto held = d.own_rows().me_lock.lock_blocking();
    const me::ActRow act = TRY(me::sealed_act(*key, k_left_prefix, address, act_seconds(d)));
    TRY(write_row_as(d, home, act.key, act.value, std::nullopt));
    for (const std::string_view prefix : {k_paused_prefix, k_space_prefix}) {
        const std::string row = me::sealed_row(prefix, *key, address);
        if (row_stands(d, home, row)) TRY(write_row_as(d, home, row, std::nullopt, std::nullopt));
    }
    return {};
}

}  // namespace tarnwick::daemon
