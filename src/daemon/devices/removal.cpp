// Removing a device, the removal rows in the home and their listing.

#include "daemon/devices/removal.hpp"

#include <map>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/devices/roster.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "store/store.hpp"

namespace tarnwick::daemon {

namespace {

std::uint64_t seconds_now(Daemon& d) { return d.env().now_ms() / 1000; }

}  // namespace

// The own-device test comes first, so this device's id is refused as a conflict even when the
// snapshot has no such record. The plan holds copies: `run_removal` walks `plan.notes` while each
// `set_roster` call erases the matching note from the keeper, which must not disturb the walk.
Result<RemovalPlan> plan_removal(const keeper::Keeper& snapshot, std::string_view this_id, std::string_view id) {
    if (id == this_id) return std::unexpected(Error{ErrorKind::conflict, std::string(k_removing_own)});
    RemovalPlan plan;
    const auto found = std::find_if(snapshot.hardware.begin(), snapshot.hardware.end(),
                                    [&](const keeper::Device& r) { return r.id == id; });
    if (found == snapshot.hardware.end())
        return std::unexpected(Error{ErrorKind::not_found, "no device " + std::string(id)});
    plan.record = *found;
    // Notes filed under no record are skipped. A record no note names gives an empty list, and
    // `run_removal` then goes straight to dropping the record.
    for (const auto& [did, note] : snapshot.notes)
        if (note.device && *note.device == id) plan.notes.emplace_back(did, note);
    return plan;
}

Result<void> run_removal(const RemovalPlan& plan, const RemovalSteps& steps) {
    // Telling comes before the roster change because `set_roster` erases the note that marks the
    // identity as running this program. If telling fails, note and record are still there, so a
    // second removal of the same id plans that identity again, without those already taken out.
    for (const auto& [did, note] : plan.notes) {
        if (note.about.daemon)
            if (auto told = steps.tell(did, note.mine); !told) return told;
        if (auto out = steps.out_of_roster(did); !out) return out;
    }
    return steps.drop_record();
}

// The stripped form is what `list_removals` hands out as `device`: "did:dht:did:dht:abc" and "abc"
// both give the key "me/removed/abc".
std::string removal_key(std::string_view did) {
    while (did.starts_with(k_did_dht)) did.remove_prefix(k_did_dht.size());
    return std::string(k_removed_prefix) + std::string(did);
}

std::string removal_row(std::uint64_t at, const keeper::Device& record, bool mine) {
    // An ordered object keeps insertion order, so the members must be set in alphabetical order
    // here for the text to come out sorted.
    ordered_json row = ordered_json::object();
    row["at"] = at;
    row["kind"] = record.kind;
    row["mine"] = mine;
    row["name"] = record.name;
    row["os"] = record.os;
    return to_compact(row);
}

std::vector<ordered_json> list_removals(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
    std::vector<ordered_json> out;
    for (const auto& [key, value] : rows) {
        if (!value || !key.starts_with(k_removed_prefix)) continue;
        auto parsed = parse_json(*value);
        if (!parsed || !parsed->is_object()) continue;
        std::map<std::string, json> members;
        // The map does the sorting: an object with `name` and `at` under "me/removed/abc" is
        // listed as at, device, name.
        for (auto it = parsed->begin(); it != parsed->end(); ++it) members[it.key()] = *it;
        // Set after the copy, so the key decides and a `device` member inside the value is
        // overwritten.
        members["device"] = key.substr(k_removed_prefix.size());
        ordered_json item = ordered_json::object();
        for (auto& [name, member] : members) item[name] = std::move(member);
        out.push_back(std::move(item));
    }
    return out;
}

Result<void> tell_removed(Daemon& d, std::string_view did, const keeper::Device& record, bool mine,
                          std::uint64_t at) {
    const auto home = home_address(d);
    // Success rather than an error, since `run_removal` stops at the first failure: without a home
    // the identities must still leave the roster.
    if (!home) return {};
    return write_row_as(d, *home, removal_key(did), std::string_view(removal_row(at, record, mine)), std::nullopt);
}

Result<void> remove_device(Daemon& d, std::string_view id) {
    const std::string this_id = this_device(d).id;
    auto plan = plan_removal(d.keeper(), this_id, id);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Read once, so the rows of one removal carry the same second.
    const std::uint64_t at = seconds_now(d);
    // The steps capture locals and `id` by reference, which holds because `run_removal` calls them
    // before this function returns.
    RemovalSteps steps;
    steps.tell = [&](const std::string& did, bool mine) { return tell_removed(d, did, plan->record, mine, at); };
    steps.out_of_roster = [&](const std::string& did) -> Result<void> {
        auto out = set_roster(d, did, false);
        if (!out) return std::unexpected(std::move(out.error().error));
        return {};
    };
    // For a record that is not primary, `set_roster` has already erased it along with its last
    // note, and this finds nothing more. It does the work for a record without notes and for the
    // primary one, which `set_roster` leaves.
    steps.drop_record = [&]() {
        return edit_keeper(d, [&](keeper::Keeper& k) {
            std::erase_if(k.hardware, [&](const keeper::Device& r) { return r.id == id; });
        });
    };
    if (auto done = run_removal(*plan, steps); !done) return done;
    tell_changed(d, "devices", std::nullopt);
    return {};
}

std::vector<ordered_json> removed_devices(Daemon& d) {
    const auto home = home_address(d);
    if (!home) return {};
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    // Keys and values are copied into strings inside the callback, so the parsing in
    // `list_removals` needs nothing from the log. A deleted row travels as an empty optional and
    // is dropped there.
    with_row_log(d, *home, [&](const store::Store& log) {
        for (const store::OpRef& op : log.list(k_removed_prefix))
            rows.emplace_back(std::string(op.key),
                              op.value ? std::optional<std::string>(std::string(*op.value)) : std::nullopt);
    });
    return list_removals(rows);
}

Result<void> forget_removed(Daemon& d, std::string_view device) {
    const auto home = home_address(d);
    if (!home) return std::unexpected(Error{ErrorKind::not_found, "no home"});
    // The prefix is joined to `device` as given, without the stripping `removal_key` does, so the
    // caller passes the bare address as listed: "abc", not "did:dht:abc". The empty value is what
    // deletes the row.
    if (auto gone = write_row_as(d, *home, std::string(k_removed_prefix) + std::string(device), std::nullopt,
                                 std::nullopt);
        !gone)
        return gone;
    tell_changed(d, "devices", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
