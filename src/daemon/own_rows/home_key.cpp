// The one key every own row of the home is keyed and sealed with.

#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/spaces/spaces.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

// Set while this thread makes the home or its keys for a writer.
thread_local bool t_making = false;

// Holds the making lock unless this thread holds it already: the home's
// raise runs the writing pass, whose steps may write own rows in turn.
class MakingTurn {
public:
    explicit MakingTurn(Daemon& d) {
        if (t_making) return;
        held_.emplace(d.own_rows().making.lock_blocking());
        t_making = true;
    }
    ~MakingTurn() {
        if (held_) t_making = false;
    }
    MakingTurn(const MakingTurn&) = delete;
    MakingTurn& operator=(const MakingTurn&) = delete;

private:
    std::optional<AsyncMutex::Guard> held_;
};

std::optional<hail::CapabilityKey> key_in(const vault::Vault& vault, std::string_view home) {
    const auto kept = vault.get(me_key_slot(home));
    if (!kept || kept->size() != 32) return std::nullopt;
    return hail::CapabilityKey(std::span<const std::uint8_t, 32>(kept->data(), 32));
}

// Minted, never derived: the key must not follow from anything a member of
// the home or a link holds.
Result<void> mint_me_key(Daemon& d, std::string_view home) {
    std::lock_guard lock(d.vault_lock());
    if (key_in(d.vault(), home)) return {};
    const hail::CapabilityKey minted = hail::CapabilityKey::generate();
    return d.vault().put(me_key_slot(home), minted.bytes().view());
}

}  // namespace

std::string me_key_slot(std::string_view home) { return "me_cap/" + std::string(home); }

std::optional<hail::CapabilityKey> me_key(Daemon& d, std::string_view home) {
    std::lock_guard lock(d.vault_lock());
    return key_in(d.vault(), home);
}

Result<std::optional<hail::CapabilityKey>> me_key_for_pass(Daemon& d, std::string_view home) {
    if (space(d, home)) TRY(mint_me_key(d, home));
    return me_key(d, home);
}

Result<hail::CapabilityKey> home_key_to_write(Daemon& d) {
    // Two first writers must make one home and one key between them.
    const MakingTurn turn(d);
    if (!home_address(d) && !home_is_elsewhere(d)) (void)TRY(ensure_home(d));
    const auto home = home_address(d);
    if (!home) return fail(ErrorKind::not_found, "no home here yet");
    const bool has_record_key = record_cap_for(d, *home).has_value();
    const bool has_me_key = me_key(d, *home).has_value();
    // Only the device that keeps the home's folder makes its keys.
    if ((!has_record_key || !has_me_key) && space(d, *home)) {
        if (!has_record_key) TRY(ensure_record_row(d, *home));
        if (!has_me_key) TRY(mint_me_key(d, *home));
    }
    if (auto key = me_key(d, *home)) return std::move(*key);
    return fail(ErrorKind::not_found, "home's key is not here yet");
}

}  // namespace tarnwick::daemon
