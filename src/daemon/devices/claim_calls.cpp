// The daemon's answers to what a device claim asks: the roster edit, the
// owner lists of live spaces, the book, the data keys and the delegation.
// The beacon (which needs the reflector) and the sealed seed (own rows)
// are seams until those exist; a seam fails the claim rather than pass it,
// but for the beacon, whose failure is only printed.

#include <algorithm>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/claims.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/people/people.hpp"
#include "daemon/devices/roster.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/owner.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/keeper.hpp"
#include "substrate/capability.hpp"
#include "util/encoding.hpp"
#include "util/notify.hpp"

namespace tarnwick::daemon {

namespace {

class DaemonCalls final : public ClaimCalls {
public:
    explicit DaemonCalls(Daemon& d) : d_(d) {}

    std::vector<std::string> owner_dids() override { return daemon::owner_dids(d_); }
    bool is_mine(std::string_view did) override { return d_.keeper().is_mine(did); }
    Result<std::optional<std::string>> contact_named(std::string_view did) override {
        for (const auto& contact : book(d_))
            if (contact.did == did) return std::optional<std::string>(contact.name);
        return std::optional<std::string>{};
    }
    Result<void> join_roster(std::string_view did) override {
        return edit_keeper(d_, [&](keeper::Keeper& k) {
            if (std::find(k.devices.begin(), k.devices.end(), did) == k.devices.end())
                k.devices.emplace_back(did);
        });
    }
    Result<void> leave_roster(std::string_view did) override {
        return edit_keeper(d_, [&](keeper::Keeper& k) { std::erase(k.devices, std::string(did)); });
    }
    void refresh_owner_lists() override { daemon::refresh_owner_lists(d_); }
    Result<std::optional<std::array<std::uint8_t, 32>>> data_key_for(std::string_view device_key) override {
        return daemon::data_key_for(d_, device_key);
    }
    Result<void> keep_data_key(std::string_view device_key, const std::array<std::uint8_t, 32>& key) override {
        return daemon::keep_data_key(d_, device_key, key);
    }
    Result<void> note_device_on(std::string_view did, const keeper::About& about, bool holds_account) override {
        return daemon::note_device_on(d_, did, about, holds_account, std::nullopt);
    }
    Result<void> beacon_sync() override {
        if (auto ran = daemon::beacon_sync(d_); !ran) return std::unexpected(ran.error());
        return {};
    }
    Result<bool> claim_mine(std::string_view did) override { return d_.keeper().is_mine(did); }
    Result<std::optional<ordered_json>> device_delegation(std::string_view did) override {
        const auto made = daemon::device_delegation(d_, did);
        return made ? std::optional<ordered_json>(made->to_json()) : std::nullopt;
    }
    Result<std::optional<std::string>> sealed_data_key(std::string_view did) override {
        return daemon::sealed_data_key(d_, did);
    }
    Result<std::optional<std::string>> sealed_seed_for(std::string_view did) override {
        return daemon::sealed_seed_for(d_, did);
    }
    void tell(std::string_view topic) override { tell_changed(d_, topic, std::nullopt); }

private:
    Daemon& d_;
};

}  // namespace

ClaimSlot& claim_slot(Daemon& d) { return d.caches().pending_claim; }

std::unique_ptr<ClaimCalls> daemon_claim_calls(Daemon& d) { return std::make_unique<DaemonCalls>(d); }

Result<ordered_json> claim_at_door(Daemon& d, const door::DeviceClaim& claim) {
    const ClaimAsk ask{claim.did, claim.about, claim.code, claim.peer};
    std::shared_ptr<ClaimCalls> instead;
    {
        std::lock_guard lock(claim_slot(d).mutex);
        instead = claim_slot(d).calls;
    }
    DaemonCalls own(d);
    ClaimCalls& calls = instead ? *instead : static_cast<ClaimCalls&>(own);
    ClaimDesk desk(d.caches().claim_codes, d.owner().claim_failures, claim_slot(d), d.env(), calls);
    ClaimState state = ClaimState::waiting;
    if (ask.code) {
        state = TRY(desk.open(ask));
    } else {
        state = desk.wait(ask.did);
    }
    // The daemon's own waiters (the owner's pages) hear of a change too.
    if (state == ClaimState::waiting && ask.code) d.claim_changed().notify_waiters();
    return desk.reply(ask.did, state);
}

}  // namespace tarnwick::daemon
