// The daemon's answers to what a device claim asks: the roster edit, the
// owner lists of live spaces and the data-key row are built here; the
// calls into pairing, the book and the own rows are seams until those
// areas exist, and a seam fails the claim rather than pass it.

#include <algorithm>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/claims.hpp"
#include "daemon/devices/identity.hpp"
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
    Result<std::optional<std::string>> contact_named(std::string_view) override {
        return seam("the person's book is not built yet");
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
    void refresh_owner_lists() override {
        const auto owners = daemon::owner_dids(d_);
        d_.door_here().live.with([&](const DoorHere::LiveMap& live) {
            for (const auto& [address, space] : live) {
                const bool own = space->space.read([](const space::Space& r) { return !r.replica.has_value(); });
                if (own) space->access->owners.set(owners);
            }
        });
    }
    Result<std::optional<std::array<std::uint8_t, 32>>> data_key_for(std::string_view) override {
        return seam("devices and pairing are not built yet");
    }
    Result<void> keep_data_key(std::string_view device_key, const std::array<std::uint8_t, 32>& key) override {
        auto home = home_address(d_);
        if (!home) return fail(ErrorKind::not_found, "no home to keep a device's key in");
        auto cap = record_cap_for(d_, *home);
        if (!cap) return fail(ErrorKind::not_found, "no record key for home");
        const std::string row = "me/datakey/" + std::string(device_key);
        auto sealed = cap->seal(ByteView(key.data(), key.size()),
                                ByteView(reinterpret_cast<const std::uint8_t*>(row.data()), row.size()));
        if (!sealed) return fail(ErrorKind::internal, "the device's key could not be sealed");
        const std::string text = base64url_encode(*sealed);
        return write_row_as(d_, *home, row, text, std::nullopt);
    }
    Result<void> note_device_on(std::string_view, const keeper::About&, bool) override {
        return seam("devices and pairing are not built yet");
    }
    Result<void> beacon_sync() override { return seam("devices and pairing are not built yet"); }
    Result<bool> claim_mine(std::string_view) override { return seam("devices and pairing are not built yet"); }
    Result<std::optional<ordered_json>> device_delegation(std::string_view) override {
        return seam("devices and pairing are not built yet");
    }
    Result<std::optional<std::string>> sealed_data_key(std::string_view) override {
        return seam("devices and pairing are not built yet");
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
