/*
 * Keeps the person's named keys, and which frames may use them, in one map stored in the vault.
 * Each change goes through `with_map`, which reads the map, lets the operation edit its own copy
 * and stores that copy under one hold of the vault lock. A use starts in `ask_keys`, is settled by
 * `decide_key` and is put back to undecided by `ask_keys_again`; its `granted` is unset while
 * undecided, then true or false. `key_granted` and the reader from `key_reader` look at the stored
 * map on each call, and `keys_view` shows it without the values.
 */
#include "daemon/named_keys.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/keys_read.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

using keys::KeyMap;

// Whether a changed map is written back.
enum class Store { no, yes };

// Reads the map, lets `change` work on it and, when it says so, stores the
// map and tells the person's devices, all under the vault lock.
template <class T, class Change>
Result<T> with_map(Daemon& d, Change&& change) {
    // Were the lock let go between reading and storing, two changes at once could start from the
    // same map, and the later store would undo the earlier one.
    std::lock_guard lock(d.vault_lock());
    KeyMap map = TRY(keys::map_of(d.vault()));
    // An error from `change` returns here, so edits it had already made to the copy are lost and
    // the vault stays as it was.
    auto [store, result] = TRY(change(map));
    if (store == Store::yes) {
        // A failed store returns before the devices are told, so they hear only of changes that
        // were kept.
        TRY(keys::store(d.vault(), map));
        tell_my_devices(d);
    }
    // A structured binding is not moved by a plain return, so the move is written out.
    return std::move(result);
}

// `with_map` pairs its result with a `Store`, and a pair cannot hold void; operations without a
// result pass a `monostate`, which is dropped here.
Result<void> done(Result<std::monostate> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

// The names of the spaces the uses name, each looked up on the disk once
// per view: many frames of one space ask alike.
using SpaceNames = std::map<std::string, std::optional<std::string>, std::less<>>;

// The id is split at its first slash: "abc/chat" gives space "abc" and frame "chat", "abc/x/y"
// gives frame "x/y", and "abc" alone an empty frame.
json use_view(Daemon& d, const std::string& id, const keys::Use& use, SpaceNames& names) {
    const auto slash = id.find('/');
    const std::string space = slash == std::string::npos ? id : id.substr(0, slash);
    const std::string frame = slash == std::string::npos ? std::string() : id.substr(slash + 1);
    auto named = names.find(space);
    if (named == names.end()) {
        // A space that is not found is remembered too, as an empty name, so it is not looked up
        // again; its uses get an empty title.
        auto kept = space_any(d, space);
        named = names.emplace(space, kept ? std::optional<std::string>(kept->record.name) : std::nullopt).first;
    }
    std::string title;
    if (named->second) title = *named->second + " · " + frame;
    json out = json::object();
    out["address"] = id;
    out["space"] = space;
    out["frame"] = frame;
    out["title"] = title;
    out["reason"] = use.reason;
    out["granted"] = use.granted ? json(*use.granted) : json(nullptr);
    out["since"] = use.since;
    return out;
}

}  // namespace

Result<bool> ask_keys(Daemon& d, std::string_view use_id, const library::Manifest& manifest, NewUses start) {
    auto declared = manifest.permissions_backend.keys;
    // Taken out before the test for emptiness, so a manifest declaring only this key returns
    // without taking the lock.
    declared.erase(std::string(keys::k_own_key));
    if (declared.empty()) return false;
    const std::uint64_t now = now_secs(d);
    return with_map<bool>(d, [&](KeyMap& map) -> Result<std::pair<Store, bool>> {
        bool changed = false;
        for (const auto& [name, reason] : declared) {
            // A key that is already there keeps its description and value; the manifest's reason
            // describes only a key added here.
            auto [key, added] = map.try_emplace(name);
            if (added) {
                key->second.description = reason;
                key->second.created = now;
                key->second.updated = now;
            }
            auto& uses = key->second.uses;
            // An earlier use stays as it is, so asking again cannot turn a refusal back into an
            // open question.
            if (uses.contains(std::string(use_id))) continue;
            keys::Use use{reason, now, std::nullopt};
            if (start == NewUses::allowed) use.granted = true;
            uses.emplace(std::string(use_id), std::move(use));
            changed = true;
        }
        // Nothing is lost by not storing: a key added above has no uses yet, so it always gets one
        // and sets `changed`.
        if (!changed) return std::pair{Store::no, false};
        // Touches each declared key, also one whose use already stood. If the frame had asked for
        // "a" and now declares "a" and "b", only "b" gains a use but both get the new time.
        for (const auto& [name, reason] : declared) map[name].updated = now;
        return std::pair{Store::yes, true};
    });
}

Result<void> ask_keys_again(Daemon& d, std::string_view use_id) {
    const std::uint64_t now = now_secs(d);
    return done(with_map<std::monostate>(d, [&](KeyMap& map) -> Result<std::pair<Store, std::monostate>> {
                for (auto& [name, row] : map) {
                    const auto use = row.uses.find(std::string(use_id));
                    if (use == row.uses.end()) continue;
                    // Only the decision is cleared; the reason and the time of first asking stay.
                    use->second.granted.reset();
                    row.updated = now;
                }
                return std::pair{Store::yes, std::monostate{}};
            }));
}

Result<void> decide_key(Daemon& d, std::string_view name, std::string_view use_id, bool granted) {
    const std::uint64_t now = now_secs(d);
    return done(with_map<std::monostate>(d, [&](KeyMap& map) -> Result<std::pair<Store, std::monostate>> {
                const auto key = map.find(std::string(name));
                // An unknown key and a key this frame never asked for get the same answer. The
                // test also keeps `at` below from throwing.
                if (key == map.end() || !key->second.uses.contains(std::string(use_id)))
                    return fail(ErrorKind::not_found, "that frame has not asked for the key " + keys::quoted(name));
                key->second.uses.at(std::string(use_id)).granted = granted;
                key->second.updated = now;
                return std::pair{Store::yes, std::monostate{}};
            }));
}

bool key_granted(Daemon& d, std::string_view name, std::string_view use_id) {
    std::lock_guard lock(d.vault_lock());
    const auto map = keys::map_of(d.vault());
    // `is_granted` takes the use before the name, the other way round from this function. A map
    // that cannot be read counts as not allowed.
    return map && keys::is_granted(*map, use_id, name);
}

Result<void> set_key(Daemon& d, std::string_view name, const std::optional<std::string>& description,
                     const std::optional<std::string>& value) {
    TRY(keys::check_name(name));
    if (name == keys::k_own_key)
        return fail(ErrorKind::invalid, "the key " + keys::quoted(name) +
                                            " is Tarnwick's own: it is signed as it is asked for and never kept");
    const std::uint64_t now = now_secs(d);
    return done(with_map<std::monostate>(d, [&](KeyMap& map) -> Result<std::pair<Store, std::monostate>> {
                // Saving an existing key leaves its uses alone, so decisions already made hold for
                // the new value too.
                auto [key, added] = map.try_emplace(std::string(name));
                keys::KeyRow& row = key->second;
                if (added) row.created = now;
                // An absent description or value leaves the stored one standing; a blank
                // description, unlike an absent one, empties it.
                if (description) row.description = std::string(trim_unicode_space(*description));
                if (value) {
                    const std::string_view kept = trim_unicode_space(*value);
                    // "  abc " is kept as "abc", while "   " removes the value but leaves the key
                    // and its uses.
                    if (kept.empty())
                        row.value.reset();
                    else
                        row.value = std::string(kept);
                }
                row.updated = now;
                return std::pair{Store::yes, std::monostate{}};
            }));
}

Result<bool> drop_key(Daemon& d, std::string_view name) {
    return with_map<bool>(d, [&](KeyMap& map) -> Result<std::pair<Store, bool>> {
        // The uses go with the row, so a key saved later under the same name starts with none and
        // frames have to ask anew.
        const bool removed = map.erase(std::string(name)) > 0;
        return std::pair{Store::yes, removed};
    });
}

KeyReader key_reader(Daemon& d) {
    auto handle = d.vault_handle();
    return std::make_shared<const std::function<Result<std::string>(std::string_view, const library::Manifest&,
                                                                    std::string_view)>>(
        [handle = std::move(handle)](std::string_view use_id, const library::Manifest& manifest,
                                     std::string_view name) -> Result<std::string> {
            // Locked for each read, not for the reader's lifetime.
            std::lock_guard lock(*handle.lock);
            return keys::read(*handle.vault, use_id, manifest, name);
        });
}

Result<json> keys_view(Daemon& d) {
    KeyMap map;
    {
        std::lock_guard lock(d.vault_lock());
        // Copied so that the slow disk lookups below do not hold up others waiting for the vault.
        map = TRY(keys::map_of(d.vault()));
    }
    json list = json::array();
    SpaceNames names;
    for (const auto& [name, row] : map) {
        json uses = json::array();
        for (const auto& [id, use] : row.uses) uses.push_back(use_view(d, id, use, names));
        json key = json::object();
        key["name"] = name;
        key["description"] = row.description;
        // Tells only whether there is a value, as the value itself must not reach the view.
        key["set"] = row.value.has_value();
        key["created"] = row.created;
        key["updated"] = row.updated;
        key["uses"] = std::move(uses);
        list.push_back(std::move(key));
    }
    json out = json::object();
    out["keys"] = std::move(list);
    return out;
}

}  // namespace tarnwick::daemon
