/*
 * Reads the door rows of a space, turns them into ways and merges them with the other sources of
 * ways into one ordered list. ways_from_rows does the filtering and rewriting from its arguments
 * alone; ways_in collects what it needs from the daemon and calls it. ways_of builds on ways_in,
 * appending source after source in order of preference, with the removal of own ways as its last
 * step. Two space names run through the code: `of` is the space whose rows are read, and `address`
 * the one the resulting ways should name. They differ when the home's rows are used to find a way
 * to another space.
 */
#include "daemon/ways/door_ways.hpp"

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/own_ways.hpp"
#include "daemon/ways/records.hpp"
#include "model/row_keys.hpp"
#include "model/row_values.hpp"
#include "peer/locators.hpp"
#include "peer/ways.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"
#include "store/sync_state.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::daemon {
namespace {

// The user part of a device id, or the whole text.
std::string_view user_of(std::string_view device_id) {
    const auto parts = space::device_parts(device_id);
    return parts ? parts->first : device_id;
}

// Being listed is enough, whatever the role. The identity is trimmed first, so it is looked up in
// the form trim_identity gives.
bool on_roster(const roles::MemberList& roster, std::string_view person) {
    return roster.role_of(roles::trim_identity(person)) != nullptr;
}

// A way of another person's row that would lead to this machine or to one
// on this device's own link.
bool leads_here(const std::string& way) {
    const std::string host = peer::host_of(way);
    return peer::reaches_this_machine(host) || peer::is_link_local(host);
}

}  // namespace

std::string mark_key(const ExchangeWay& entry) {
    return entry.device && !entry.device->empty() ? *entry.device : peer::device_key(entry.way);
}

std::vector<DoorWay> ways_from_rows(const std::vector<store::Op>& rows, std::string_view of,
                                    std::string_view address, const RowsSeen& seen) {
    // Built from `of`, not `address`, because a row's url names the space the row stands in.
    const std::string suffix = "/t/" + std::string(of);
    std::vector<DoorWay> out;
    for (const auto& row : rows) {
        if (!row.key.starts_with(space::k_door_rows) || !row.value) continue;
        const std::string_view id = std::string_view(row.key).substr(space::k_door_rows.size());
        const auto parts = space::device_parts(id);
        if (!parts) continue;
        // This device's own row is skipped, as it would lead the caller back to itself.
        if (id == seen.own_device_id) continue;
        // The person's own devices pass without a look at the roster; another person's row counts
        // only while that person is on it.
        const bool own_person = parts->first == seen.person;
        if (!own_person && !on_roster(seen.roster, parts->first)) continue;
        auto door = space::DoorRow::parse(*row.value);
        if (!door) continue;
        std::vector<std::string> ways;
        if (door->executor) {
            ways = peer::locators(*door->executor, address, seen.here);
        } else if (door->url.size() >= suffix.size() && door->url.ends_with(suffix)) {
            // Swaps the space at the end of the url: with `of` S1 and `address` S2, "<base>/t/S1"
            // becomes "<base>/t/S2". A url with another ending is taken unchanged below.
            ways.push_back(door->url.substr(0, door->url.size() - suffix.size()) + "/t/" + std::string(address));
        } else {
            ways.push_back(door->url);
        }
        for (auto& way : ways) {
            // The local-address check applies to other people's rows only, so the person's own
            // devices may be reached over loopback or link-local. It is made for each way, so a
            // row with several locators can lose some and keep the rest.
            if (way.empty() || (!own_person && !seen.others_may_be_here && leads_here(way))) continue;
            out.push_back(DoorWay{std::string(id), std::move(way)});
        }
    }
    return out;
}

std::vector<DoorWay> ways_in(Daemon& d, std::string_view of, std::string_view address) {
    auto rows = cells(d, of, space::k_door_rows);
    if (!rows) return {};
    // Filled by position, so the values must stay in the order of RowsSeen's fields.
    RowsSeen seen{device_name(d), d.user_did(), space_members(d, of), lan_ip(), vault::is_test_mode()};
    return ways_from_rows(*rows, of, address, seen);
}

std::vector<std::string> ways_to(Daemon& d, std::string_view of, std::string_view address,
                                 std::string_view device_id) {
    std::vector<std::string> out;
    for (auto& entry : ways_in(d, of, address))
        if (entry.device_id == device_id) out.push_back(std::move(entry.way));
    return out;
}

// Reads the rows through doors_in rather than ways_from_rows, which would skip this device's own
// row and give full ways instead of bases.
std::map<std::string, std::pair<std::string, std::uint64_t>> device_doors(Daemon& d) {
    std::map<std::string, std::pair<std::string, std::uint64_t>> out;
    const auto home = home_address(d);
    if (!home) return out;
    const std::string suffix = "/t/" + *home;
    const std::string person = d.user_did();
    const auto doors = from_log(d, *home, [](const store::Store& rows) { return space::doors_in(rows); });
    for (const auto& [id, door] : doors) {
        const auto parts = space::device_parts(id);
        if (!parts || parts->first != person) continue;
        // "<base>/t/<home>" is cut to "<base>"; a url that ends otherwise is kept whole.
        std::string base = door.url.ends_with(suffix) ? door.url.substr(0, door.url.size() - suffix.size()) : door.url;
        out.emplace(std::string(parts->second), std::pair{std::move(base), door.at});
    }
    return out;
}

std::map<std::string, std::vector<std::string>> doors_by_device(std::vector<DoorWay> ways) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& entry : ways) out[entry.device_id].push_back(std::move(entry.way));
    return out;
}

std::vector<DoorWay> mine(Daemon& d, std::vector<DoorWay> ways) {
    // The "#" belongs to the prefix: without it, person "p1" would also match the device id
    // "p12#x".
    const std::string prefix = d.user_did() + "#";
    std::erase_if(ways, [&](const DoorWay& entry) { return !entry.device_id.starts_with(prefix); });
    return ways;
}

std::vector<ExchangeWay> ways_of(Daemon& d, std::string_view of) {
    const std::string at(of);
    const auto owner_row = from_log(d, of, [&](const store::Store& rows) { return roles::owner_in(rows, at); });
    const std::optional<std::string> owner = owner_row ? std::optional<std::string>(owner_row->did) : std::nullopt;
    // Without an owner row this is false for every device, so no door row is then marked as the
    // owner's.
    auto owned = [&](std::string_view device_id) { return owner && user_of(device_id) == *owner; };
    auto device_part = [](std::string_view device_id) -> std::optional<std::string> {
        const auto parts = space::device_parts(device_id);
        if (!parts) return std::nullopt;
        return std::string(parts->second);
    };

    std::vector<ExchangeWay> out;
    // Read once and used twice: to recognise the record's ways below, and as the last source in
    // the list.
    const std::vector<DoorWay> rows = ways_in(d, of, of);
    const auto copy = replica_dir(d, of);

    // A copy never synced: the person's own devices may hold it already.
    if (copy && store::sync::State::synced_at_of(copy->folder, d.env()) == 0) {
        // The home's rows are asked for ways that name this space. When the space is the home
        // itself they would be the same rows as above, so the step is left out.
        if (const auto home = home_address(d); home && *home != of)
            for (auto& entry : mine(d, ways_in(d, *home, of)))
                out.push_back(ExchangeWay{entry.way, owned(entry.device_id), device_part(entry.device_id)});
    }

    // The owner's published record, unless the space is a chat.
    bool chat = false;
    // The person's own space decides first, and the copy's record only when there is none. It must
    // be known before the next step, because for a chat no record is resolved at all.
    if (const auto own = space(d, of)) chat = own->record.chat.has_value();
    else if (copy) chat = copy->record.chat.has_value();
    if (!chat) {
        if (const auto record = resolve_record(d, of)) {
            for (auto& [way, listed] : doors_in_record(d, *record, of)) {
                const DoorWay* row = nullptr;
                for (const auto& entry : rows)
                    if (!row && entry.way == way) row = &entry;
                if (row) out.push_back(ExchangeWay{way, owned(row->device_id), listed ? listed : device_part(row->device_id)});
                else out.push_back(ExchangeWay{way, true, listed});
            }
        }
    }

    // Marked as the owner's without a check against the rows. The device isn't known here, so
    // mark_key falls back to the key made from the way.
    if (copy && copy->record.replica && copy->record.replica->door)
        out.push_back(ExchangeWay{*copy->record.replica->door, true, std::nullopt});

    for (const auto& entry : rows)
        out.push_back(ExchangeWay{entry.way, owned(entry.device_id), device_part(entry.device_id)});
    // By now a way can stand in the list more than once, for example from the record and again
    // from its door row. Own ways are dropped here for all sources together, since only the door
    // rows were checked for this device's own.
    return drop_own_ways(std::move(out), own_way_prefixes_of(d));
}

std::vector<std::string> doors_of(Daemon& d, std::string_view of) {
    std::vector<std::string> out;
    for (auto& entry : ways_of(d, of)) out.push_back(std::move(entry.way));
    return out;
}

}  // namespace tarnwick::daemon
