/*
 * Turns rows written by the person's other devices into maps, lists and changes to the keeper
 * record. Acts, space rows and the old lists are sealed and must open under their own row key,
 * while the keeper's rows are read as plain JSON. Where an old whole-list row and a row per item
 * can name the same thing, `keys` settles it in favour of the item's own row. An unreadable value
 * is passed over and not taken for a deletion, except among the settings, where both become null.
 * The keeper steps share one KeeperTaken, whose flags are only ever raised.
 */
#include "model/own_rows_in.hpp"

#include <algorithm>

#include "model/own_rows.hpp"

namespace tarnwick::me {
namespace {

// Rows is ordered by key, so the keys sharing a prefix stand side by side: lower_bound finds the
// first, and the walk ends at the first key without the prefix. Deleted rows are visited too, with
// an empty value.
template <class F>
void each_under(const Rows& rows, std::string_view prefix, F&& f) {
    for (auto at = rows.lower_bound(prefix); at != rows.end() && at->first.starts_with(prefix); ++at)
        f(at->first, at->second);
}

// Checks for an object first, since an opened row may hold any JSON value, such as an array or a
// number.
std::optional<std::string> text_member(const json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::vector<std::string> texts_of(const json& value, std::string_view member) {
    const auto found = value.find(member);
    if (found == value.end() || !found->is_array()) return {};
    std::vector<std::string> out;
    for (const json& one : *found) {
        // One element that is no text empties the whole list: ["a", 1] gives nothing, not ["a"].
        if (!one.is_string()) return {};
        out.push_back(one.get<std::string>());
    }
    return out;
}

// Absent, deleted and unopenable rows all look the same to the caller: nothing to take.
std::optional<json> opened_changed(const Rows& changed, const hail::CapabilityKey& key, std::string_view row_key) {
    const auto found = changed.find(row_key);
    if (found == changed.end() || !found->second) return std::nullopt;
    return open_value(key, row_key, *found->second);
}

std::optional<json> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// A deleted row reads like an absent one here, so deleting "me/display" or "me/tools" leaves the
// keeper's field as it stands.
std::optional<json> parsed_at(const Rows& rows, std::string_view key) {
    const auto found = rows.find(key);
    if (found == rows.end()) return std::nullopt;
    return parsed(found->second);
}

// Passes the key without its prefix as a view into the map's key, so a callback that keeps the
// name must copy it.
template <class F>
void items_under(const Rows& rows, std::string_view prefix, F&& f) {
    each_under(rows, prefix, [&](const std::string& key, const std::optional<std::string>& value) {
        f(std::string_view(key).substr(prefix.size()), value);
    });
}

void take_display(keeper::Keeper& k, const Rows& rows, const std::string& avatar, std::uint64_t now,
                  KeeperTaken& flags) {
    const auto value = parsed_at(rows, "me/display");
    if (!value) return;
    auto display = keeper::Display::deserialize(*value);
    if (!display) return;
    display->avatar = avatar;  // an avatar travels only with the display row that follows it
    // Compared after the avatar is put in, so a new avatar alone counts as a change, and an
    // identical row leaves card_at untouched.
    if (*display == k.display) return;
    k.display = std::move(*display);
    // The time must rise at each change even when this clock runs behind: with card_at 100, a
    // `now` of 90 gives 101, and a `now` of 500 gives 500.
    k.card_at = std::max(k.card_at + 1, now);
    flags.changed = flags.display = true;
}

void take_devices(keeper::Keeper& k, const Rows& rows, KeeperTaken& flags) {
    items_under(rows, "me/device/", [&](std::string_view did_view, const std::optional<std::string>& text) {
        const std::string did(did_view);
        if (!text) {
            // A deletion for a device that has neither an entry nor a note here must not raise
            // `changed`.
            const bool known = std::ranges::find(k.devices, did) != k.devices.end() || k.notes.contains(did);
            if (!known) return;
            std::erase(k.devices, did);
            std::erase(k.remote, did);
            k.notes.erase(did);
            flags.changed = true;
            return;
        }
        const auto value = parsed(text);
        // Text that does not parse leaves the device as it was; only a missing value removes it.
        if (!value) return;
        // The row's existence is what lists the device, so any JSON value is enough here, even one
        // that is no object.
        if (std::ranges::find(k.devices, did) == k.devices.end()) {
            k.devices.push_back(did);
            flags.changed = true;
        }
        // Only the JSON value true counts. A missing member, 1 or "true" all mean not remote, and
        // take the device off the remote list if it was there.
        const bool remote = value->is_object() && value->contains("remote") && value->at("remote") == true;
        const bool listed = std::ranges::find(k.remote, did) != k.remote.end();
        if (remote && !listed) {
            k.remote.push_back(did);
            flags.changed = true;
        } else if (!remote && listed) {
            std::erase(k.remote, did);
            flags.changed = true;
        }
        // A row without a note, or with one that does not deserialize, keeps the stored note.
        if (!value->is_object() || !value->contains("note")) return;
        auto note = keeper::Note::deserialize(value->at("note"));
        if (!note) return;
        const auto stored = k.notes.find(did);
        if (stored != k.notes.end()) {
            // The seen times of a note already held are this record's own and outlast the row's.
            // They are copied in before the comparison, so a row that differs only in those times
            // changes nothing.
            note->first_seen = stored->second.first_seen;
            note->last_seen = stored->second.last_seen;
            if (stored->second == *note) return;
        }
        // A device with no note so far takes the row's note whole, seen times included.
        k.notes[did] = std::move(*note);
        flags.changed = true;
    });
}

void take_hardware(keeper::Keeper& k, const Rows& rows, KeeperTaken& flags) {
    items_under(rows, "me/hardware/", [&](std::string_view id, const std::optional<std::string>& text) {
        const auto same_id = [&](const keeper::Device& device) { return device.id == id; };
        if (!text) {
            if (std::erase_if(k.hardware, same_id) > 0) flags.changed = true;
            return;
        }
        const auto value = parsed(text);
        if (!value) return;
        auto device = keeper::Device::deserialize(*value);
        // A record under another id's row would be appended again at every
        // taking in, never found under the row's id.
        if (!device || device->id != id) return;
        const auto stood = std::ranges::find_if(k.hardware, same_id);
        // An equal record returns before the erase below, which would otherwise move it to the end
        // of the list and report a change.
        if (stood != k.hardware.end() && *stood == *device) return;
        // Erases every entry with this id before appending, so one remains, now last in the list.
        std::erase_if(k.hardware, same_id);
        k.hardware.push_back(std::move(*device));
        flags.changed = true;
    });
}

// An older writer's whole device list adds what has no row of its own yet.
void take_whole_devices(keeper::Keeper& k, const Rows& rows, const RowKeys& keys, KeeperTaken& flags) {
    const auto value = parsed_at(rows, "me/devices");
    if (!value || !value->is_object()) return;
    // Missing or misshapen notes become an empty object, so the lookup in the loop needs no case
    // of its own.
    const json notes = value->contains("notes") && value->at("notes").is_object() ? value->at("notes") : json::object();
    if (value->contains("devices") && value->at("devices").is_array()) {
        for (const json& one : value->at("devices")) {
            if (!one.is_string()) continue;
            const std::string did = one.get<std::string>();
            // `keys` covers the whole home and not just the rows new in this pass, so a device
            // whose own row came earlier is still left to that row.
            if (keys.contains("me/device/" + did) || std::ranges::find(k.devices, did) != k.devices.end()) continue;
            // The old list only fills a gap: a note already held for this device is never
            // overwritten.
            if (notes.contains(did) && !k.notes.contains(did))
                if (auto note = keeper::Note::deserialize(notes.at(did))) k.notes[did] = std::move(*note);
            k.devices.push_back(did);
            flags.changed = true;
        }
    }
    if (value->contains("hardware") && value->at("hardware").is_array()) {
        for (const json& one : value->at("hardware")) {
            auto device = keeper::Device::deserialize(one);
            if (!device || keys.contains("me/hardware/" + device->id)) continue;
            // Hardware already in the record stays as it is, even where the old list's copy
            // differs.
            if (std::ranges::any_of(k.hardware, [&](const keeper::Device& h) { return h.id == device->id; })) continue;
            k.hardware.push_back(std::move(*device));
            flags.changed = true;
        }
    }
}

// Tools, defaults and pointers are each replaced as a whole, never merged: a name missing from the
// new row disappears from the record. One malformed entry rejects its whole row.
void take_plain(keeper::Keeper& k, const Rows& rows, KeeperTaken& flags) {
    if (const auto value = parsed_at(rows, "me/tools");
        value && value->is_array() && std::ranges::all_of(*value, [](const json& t) { return t.is_string(); })) {
        auto tools = value->get<std::vector<std::string>>();
        if (k.tools != tools) {
            k.tools = std::move(tools);
            flags.changed = true;
        }
    }
    const auto text_map = [](const json& value) -> std::optional<std::map<std::string, std::string>> {
        if (!value.is_object()) return std::nullopt;
        // Each value is checked before the conversion below, which would throw on one that is no
        // string.
        for (const auto& [name, one] : value.items())
            if (!one.is_string()) return std::nullopt;
        return value.get<std::map<std::string, std::string>>();
    };
    if (const auto value = parsed_at(rows, "me/defaults")) {
        if (auto defaults = text_map(*value); defaults && *defaults != k.defaults) {
            k.defaults = std::move(*defaults);
            flags.changed = true;
        }
    }
    if (const auto value = parsed_at(rows, "me/pointers"); value && value->is_object()) {
        std::map<std::string, keeper::Pointer> pointers;
        for (const auto& [name, one] : value->items()) {
            auto pointer = keeper::Pointer::deserialize(one);
            // Leaves the function and not just the loop, so the old pointers stand. This relies on
            // pointers being the last block; anything added after them would be skipped too.
            if (!pointer) return;
            pointers.emplace(name, std::move(*pointer));
        }
        if (pointers != k.pointers) {
            k.pointers = std::move(pointers);
            flags.changed = true;
        }
    }
}

void take_settings(keeper::Keeper& k, const Rows& rows, const RowKeys& keys, KeeperTaken& flags) {
    // Holds copies, because the parsed "me/settings" value is gone by the time the pairs are
    // applied.
    std::vector<std::pair<std::string, json>> pairs;
    if (const auto whole = parsed_at(rows, "me/settings"); whole && whole->is_object())
        for (const auto& [name, value] : whole->items())
            if (!keys.contains("me/setting/" + name)) pairs.emplace_back(name, value);
    items_under(rows, "me/setting/", [&](std::string_view name, const std::optional<std::string>& text) {
        // A deletion and unreadable text both reach take_setting as null, and it decides what null
        // does to that name.
        pairs.emplace_back(std::string(name), parsed(text).value_or(json(nullptr)));
    });
    for (const auto& [name, value] : pairs)
        if (take_setting(k, name, value)) flags.changed = true;
}

}  // namespace

std::map<std::string, std::uint64_t> read_acts(const Rows& acts, std::string_view prefix,
                                               const hail::CapabilityKey& key) {
    std::map<std::string, std::uint64_t> out;
    each_under(acts, prefix, [&](const std::string& row_key, const std::optional<std::string>& value) {
        if (!value) return;
        const auto opened = open_act(key, row_key, *value);
        if (!opened) return;
        const auto address = text_member(*opened, "address");
        if (!address) return;
        // The value is known to be an object here, since text_member found an address in it.
        const auto at = opened->find("at");
        // A bad time does not cancel the act: {"address":"x","at":-5} still gives x, with 0.
        out[*address] = at != opened->end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
    });
    return out;
}

std::map<std::string, SpaceRow> read_space_rows(const Rows& changed, const RowKeys& keys,
                                                const hail::CapabilityKey& key) {
    std::map<std::string, SpaceRow> out;
    each_under(changed, "me/space/", [&](const std::string& row_key, const std::optional<std::string>& value) {
        if (!value) return;
        const auto opened = open_value(key, row_key, *value);
        if (!opened) return;
        auto address = text_member(*opened, "address");
        auto link = text_member(*opened, "link");
        // The address inside the sealed value names the space, because the row key holds only a
        // hash of it.
        if (!address || !link) return;
        out[*address] = SpaceRow{std::move(*link), text_member(*opened, "name"), text_member(*opened, "chat"),
                                 texts_of(*opened, "with")};
    });
    const auto old = opened_changed(changed, key, "me/spaces");
    if (!old || !old->is_object() || old->empty()) return out;
    // Checks every link before any is added, so one that is no text drops the whole old list while
    // the rows read above are kept.
    for (const auto& [address, link] : old->items()) {
        if (!link.is_string()) return out;
    }
    for (const auto& [address, link] : old->items()) {
        // Row keys carry hashes, so the address must be hashed the same way before it can be
        // looked up in `keys`.
        if (keys.contains(sealed_row("me/space/", key, address))) continue;
        // try_emplace keeps an entry read from a space's own row, with its name, chat and `with`,
        // which the old list cannot supply.
        out.try_emplace(address, SpaceRow{link.get<std::string>(), std::nullopt, std::nullopt, {}});
    }
    return out;
}

std::vector<ListItem> old_list_items(const Rows& changed, const RowKeys& keys, const hail::CapabilityKey& key) {
    std::vector<ListItem> items;
    if (const auto book = opened_changed(changed, key, "me/book"); book && book->is_array()) {
        // Contacts gather apart and join `items` only once all have passed. A bad book therefore
        // gives no contacts, yet does not hold back the follows.
        std::vector<ListItem> contacts;
        bool all = true;
        for (const json& one : *book) {
            const auto did = text_member(one, "did");
            const auto name = text_member(one, "name");
            if (!did || !name) {
                all = false;
                break;
            }
            // Built anew from the two members checked, so anything else in the old entry is left
            // behind.
            json value = json::object();
            value["did"] = *did;
            value["name"] = *name;
            contacts.push_back(ListItem{"me/contact/", *did, std::move(value)});
        }
        if (all) std::ranges::move(contacts, std::back_inserter(items));
    }
    if (const auto following = opened_changed(changed, key, "me/following"); following && following->is_object()) {
        std::vector<ListItem> follows;
        bool all = true;
        for (const auto& [did, since] : following->items()) {
            if (!since.is_number_unsigned()) {
                all = false;
                break;
            }
            json value = json::object();
            value["did"] = did;
            value["since"] = since.get<std::uint64_t>();
            follows.push_back(ListItem{"me/follow/", did, std::move(value)});
        }
        if (all) std::ranges::move(follows, std::back_inserter(items));
    }
    // Each item is hashed under its own prefix, so a contact row does not hide a follow of the
    // same DID.
    std::erase_if(items, [&](const ListItem& item) { return keys.contains(sealed_row(item.prefix, key, item.did)); });
    return items;
}

std::optional<std::string> acknowledged(std::string_view value, std::uint64_t now) {
    auto notice = parse_json(value);
    if (!notice || !notice->is_object()) return std::nullopt;
    (*notice)["acknowledged"] = now;
    // The other members are kept, and an earlier "acknowledged" is overwritten: {"a":1} at 50
    // gives {"a":1,"acknowledged":50}.
    return to_compact(*notice);
}

KeeperTaken take_keeper_rows(keeper::Keeper& k, const Rows& rows, const RowKeys& keys, const std::string& avatar,
                             std::uint64_t now) {
    KeeperTaken flags;
    take_display(k, rows, avatar, now, flags);
    take_devices(k, rows, flags);
    take_hardware(k, rows, flags);
    // Runs after the rows per item, so devices and hardware they brought are already in the record
    // and are not added twice.
    take_whole_devices(k, rows, keys, flags);
    take_plain(k, rows, flags);
    take_settings(k, rows, keys, flags);
    return flags;
}

}  // namespace tarnwick::me
