// The daemon's answers to what a device claim or a tap asks: the roster
// edit, the owner lists of live spaces, the book, the data keys, the
// delegation, the keeper's notes and the home's door and restarting rows.
// A call that fails fails the answer rather than pass it.

#include <algorithm>

#include "daemon/access_asks.hpp"
#include "daemon/agents.hpp"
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
#include "daemon/ways/ways.hpp"
#include "store/store.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/keeper.hpp"
#include "substrate/capability.hpp"
#include "util/encoding.hpp"
#include "util/notify.hpp"

namespace tarnwick::daemon {

namespace {

// Answers the claim desk from the daemon's present state and caches nothing, so each call sees the
// latest keeper and rows. Many members share their name with a free function; the daemon::
// qualifier is needed there, since the plain name would find the member itself.
class DaemonCalls final : public ClaimCalls {
public:
    explicit DaemonCalls(Daemon& d) : d_(d) {}

    std::vector<std::string> owner_dids() override { return daemon::owner_dids(d_); }
    bool is_mine(std::string_view did) override { return d_.keeper().is_mine(did); }
    // Someone not in the book is a success holding nothing, not an error. The did must match
    // exactly.
    Result<std::optional<std::string>> contact_named(std::string_view did) override {
        for (const auto& contact : book(d_))
            if (contact.did == did) return std::optional<std::string>(contact.name);
        return std::optional<std::string>{};
    }
    // The search runs inside the edit, on the list being changed, so joining twice leaves one
    // entry.
    Result<void> join_roster(std::string_view did) override {
        return edit_keeper(d_, [&](keeper::Keeper& k) {
            if (std::find(k.devices.begin(), k.devices.end(), did) == k.devices.end())
                k.devices.emplace_back(did);
        });
    }
    // Removes every equal entry; a did that is not on the list is no error.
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
    Result<void> note_device_on(std::string_view did, const keeper::About& about, bool mine,
                                const std::optional<std::string>& device) override {
        return daemon::note_device_on(d_, did, about, mine, device);
    }
    std::string this_device_id() override { return daemon::this_device(d_).id; }
    // Differs from note_device_on only in the final true passed to the daemon's function.
    Result<void> enrol(std::string_view did, const keeper::About& about, bool mine,
                       const std::optional<std::string>& device) override {
        return daemon::note_device_on(d_, did, about, mine, device, true);
    }
    // Drops the relay count: a run that no relay took still succeeds, and only an error is passed
    // on. The run happens on this thread and may wait for the beacon turn, so this must not be
    // called on a runtime thread.
    Result<void> beacon_sync() override {
        if (auto ran = daemon::beacon_sync(d_); !ran) return std::unexpected(ran.error());
        return {};
    }
    Result<bool> claim_mine(std::string_view did) override { return d_.keeper().is_mine(did); }
    // No delegation made is a success holding nothing; this form never answers with an error.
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
    void raised() override { d_.claim_changed().notify_waiters(); }

    Result<void> answer_access(std::string_view agent, const AccessAsk& ask, bool always) override {
        return daemon::answer_access(d_, agent, ask, always);
    }
    Result<void> allow_agent(std::string_view agent) override { return daemon::allow_agent(d_, agent); }
    // Goes from the did's note to the device it is filed under, then to that record's name.
    // Nothing comes back when the did has no note, the note names no device, or the named record
    // is no longer kept.
    std::optional<std::string> looks_like(std::string_view did) override {
        const keeper::Keeper k = d_.keeper();
        const auto note = k.notes.find(std::string(did));
        if (note == k.notes.end() || !note->second.device) return std::nullopt;
        for (const auto& record : k.hardware)
            if (record.id == *note->second.device) return record.name;
        return std::nullopt;
    }
    // No note gives nothing. The description is copied out, since the keeper it is found in is a
    // local copy that ends with the call.
    std::optional<keeper::About> noted_about(std::string_view did) override {
        const keeper::Keeper k = d_.keeper();
        const auto note = k.notes.find(std::string(did));
        if (note == k.notes.end()) return std::nullopt;
        return note->second.about;
    }
    // A did without a note counts as not automatic.
    bool auto_key(std::string_view did) override {
        const keeper::Keeper k = d_.keeper();
        const auto note = k.notes.find(std::string(did));
        return note != k.notes.end() && note->second.auto_key;
    }
    // The address is looked up as given, with no prefix stripped, so the caller passes the bare
    // key that the door map uses. The second half of the entry is the time, the first half the
    // door.
    std::optional<std::uint64_t> door_seen_at(std::string_view device_address) override {
        const auto doors = device_doors(d_);
        const auto found = doors.find(std::string(device_address));
        if (found == doors.end()) return std::nullopt;
        return found->second.second;
    }
    // Nothing comes back in three cases: no home, no row under the key, or a row that holds no
    // value.
    std::optional<std::string> restarting_row(std::string_view device_address) override {
        const auto home = home_address(d_);
        if (!home) return std::nullopt;
        const std::string key = std::string(k_restarting_prefix) + std::string(device_address);
        std::optional<std::string> value;
        with_row_log(d_, *home, [&](const store::Store& rows) {
            // Copied into a string of its own inside the callback, so nothing belonging to the
            // store is used after the log is let go.
            if (auto op = rows.get(key); op && op->value) value = std::string(*op->value);
        });
        return value;
    }
    // Writes to the same key that restarting_row reads, giving no value. Without a home this is an
    // error, while the reading side just answers nothing.
    Result<void> drop_restarting(std::string_view device_address) override {
        const auto home = home_address(d_);
        if (!home) return fail(ErrorKind::not_found, "no home");
        return write_row_as(d_, *home, std::string(k_restarting_prefix) + std::string(device_address), std::nullopt,
                            std::nullopt);
    }

private:
    Daemon& d_;
};

}  // namespace

// The slot belongs to the daemon's caches and not to a desk, which is how a claim opened by one
// request is found by the next.
ClaimSlot& claim_slot(Daemon& d) { return d.caches().pending_claim; }

std::unique_ptr<ClaimCalls> daemon_claim_calls(Daemon& d) { return std::make_unique<DaemonCalls>(d); }

namespace {

// The desk over the daemon's codes, counter and slot, with the calls a
// test put in the slot, else the daemon's own.
struct DeskHere {
    // Built anew for each request over state the daemon keeps: the codes, the failure counter and
    // the slot are passed in, so short-lived desks still act on the same claims.
    explicit DeskHere(Daemon& d) : own(d) {
        {
            // The lock covers only the copying of the pointer and is released before the desk is
            // built over the same slot.
            std::lock_guard lock(claim_slot(d).mutex);
            instead = claim_slot(d).calls;
        }
        // The copied pointer keeps a test's calls alive for this desk even if the slot is given
        // others meanwhile.
        ClaimCalls& calls = instead ? *instead : static_cast<ClaimCalls&>(own);
        desk.emplace(d.caches().claim_codes, d.owner().claim_failures, claim_slot(d), d.env(), calls);
    }
    // Declared before the desk on purpose: members are destroyed in reverse order, so the calls
    // the desk was given by reference outlive it. The desk is optional because the choice of calls
    // has to be made first, in the constructor's body.
    DaemonCalls own;
    std::shared_ptr<ClaimCalls> instead;
    std::optional<ClaimDesk> desk;
};

}  // namespace

// Two kinds of ask arrive here. One with a code opens a claim, and a refusal returns before any
// reply is made; one without a code only asks how the claim for its did stands. Both end in the
// same reply, built from the state.
Result<ordered_json> claim_at_door(Daemon& d, const door::DeviceClaim& claim) {
    const ClaimAsk ask{claim.did, claim.about, claim.code, claim.peer};
    DeskHere here(d);
    ClaimDesk& desk = *here.desk;
    const ClaimState state = ask.code ? TRY(desk.open(ask)) : desk.wait(ask.did);
    return desk.reply(ask.did, state);
}

// Acts on the shared slot, so the decision reaches a claim that another request's desk opened.
Result<std::optional<std::string>> claim_decide(Daemon& d, const DecideReq& req) {
    DeskHere here(d);
    return here.desk->decide(req);
}

ordered_json claim_shown(Daemon& d) {
    DeskHere here(d);
    return here.desk->shown();
}

bool pending_tap(Daemon& d) {
    DeskHere here(d);
    return here.desk->pending_tap();
}

// The state and key members are present in every successful answer, with the key null until the
// tap is accepted. The delegation is added only for an accepted tap with must_ask set, and only
// when one can be made, so a reader must expect it to be missing.
Result<ordered_json> tap_at_door(Daemon& d, std::string_view did, bool must_ask) {
    DeskHere here(d);
    const ClaimState state = TRY(here.desk->tap(did, must_ask));
    ordered_json out = ordered_json::object();
    out["state"] = to_string(state);
    out["key"] = nullptr;
    if (state != ClaimState::accepted) return out;
    // The same choice the desk made, so a test's calls answer for the key and delegation too.
    auto& calls = here.instead ? *here.instead : static_cast<ClaimCalls&>(here.own);
    // Two layers are tested: the call may fail, or succeed with no key. Either way the key stays
    // null while the state still says accepted.
    if (auto key = calls.sealed_data_key(did); key && *key) out["key"] = **key;
    if (must_ask) {
        // A lapsed sign-in comes back with its vouching renewed.
        if (auto delegation = calls.device_delegation(did); delegation && *delegation)
            out["delegation"] = **delegation;
    }
    return out;
}

}  // namespace tarnwick::daemon
