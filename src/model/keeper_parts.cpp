/*
 * Turns the keeper's small records and the backup settings into JSON and back. A text overload
 * parses strictly and hands the value to the `json` overload, which lays `JsonFields` over it,
 * fills a default-built record member by member and stops at the first failure through `TRY`. Maps
 * of notes and pointers share one template that runs the record's reader on each entry.
 * `serialize` goes the other way and may leave out unset members, which the readers then restore
 * from the defaults.
 */
#include "model/keeper_parts.hpp"

#include <array>

#include "model/keeper_read.hpp"

namespace tarnwick::keeper {
namespace {

// The order matters as well as the names: an array is matched to this list by position, so one
// whose second and third items are 100 and 200 gives `first_seen` 100 and `last_seen` 200.
constexpr std::array<std::string_view, 6> k_note_fields = {"about",  "first_seen", "last_seen",
                                                           "device", "auto_key",   "mine"};
constexpr std::array<std::string_view, 2> k_backup_fields = {"at", "spaces"};
// `public` is the JSON key; the member is `public_` because the plain word is reserved in C++.
constexpr std::array<std::string_view, 5> k_pointer_fields = {"space", "url", "title", "description", "public"};

// A whole text that is one map, where a key given twice takes its later entry.
constexpr std::array<std::string_view, 1> k_whole_map = {""};

// All or nothing: the first entry that its reader refuses ends the whole read with that error, and
// no partial map comes back. An empty object gives an empty map.
template <class T, class Read>
Result<std::map<std::string, T>> read_map_of(const json& value, std::string_view shape, Read&& read) {
    // Arrays and null are refused too: a note or pointer may come as an array, a map of them may
    // not.
    if (!value.is_object()) return fail(detail::voice().kind, "invalid type: expected " + std::string(shape));
    std::map<std::string, T> out;
    for (const auto& [key, item] : value.items()) {
        T entry = TRY(read(item));
        out.insert_or_assign(key, std::move(entry));
    }
    return out;
}

}  // namespace

// ---- Note ----

Result<Note> Note::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<Note> Note::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, detail::voice(), "struct Note", k_note_fields));
    Note n;
    // `about` is a nested record with a reader of its own, so its presence is demanded apart from
    // the read.
    TRY(r.need("about"));
    TRY(r.read_with("about", n.about, [](const json& v) { return About::deserialize(v); }));
    TRY(r.require("first_seen", n.first_seen));
    TRY(r.require("last_seen", n.last_seen));
    TRY(r.read("device", n.device));
    TRY(r.read("auto_key", n.auto_key));
    TRY(r.read("mine", n.mine));
    return n;
}
// The template's body lives in this source, so callers elsewhere link against this instantiation
// and would fail to link without it. The same holds for the instantiations below.
template Result<Note> Note::deserialize(const json&);

ordered_json Note::serialize() const {
    ordered_json out = ordered_json::object();
    out["about"] = about.serialize();
    out["first_seen"] = first_seen;
    out["last_seen"] = last_seen;
    // Leaving out an unset device and false flags loses nothing, since an absent member reads back
    // as the same default.
    if (device) out["device"] = *device;
    if (auto_key) out["auto_key"] = true;
    if (mine) out["mine"] = true;
    return out;
}

Result<std::map<std::string, Note>> read_notes(const json& value) {
    return read_map_of<Note>(value, "a map of notes", [](const json& v) { return Note::deserialize(v); });
}

// ---- Backup ----

Result<Backup> Backup::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<Backup> Backup::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, detail::voice(), "struct Backup", k_backup_fields));
    Backup b;
    TRY(r.require("at", b.at));
    TRY(r.read("spaces", b.spaces));
    return b;
}
template Result<Backup> Backup::deserialize(const json&);

ordered_json Backup::serialize() const {
    ordered_json out = ordered_json::object();
    out["at"] = at;
    if (!spaces.empty()) out["spaces"] = spaces;
    return out;
}

// ---- Pointer ----

Result<Pointer> Pointer::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<Pointer> Pointer::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, detail::voice(), "struct Pointer", k_pointer_fields));
    Pointer p;
    TRY(r.require("space", p.space));
    TRY(r.require("url", p.url));
    TRY(r.read("title", p.title));
    TRY(r.read("description", p.description));
    // Absent means public, as the member starts out true.
    TRY(r.read("public", p.public_));
    return p;
}
template Result<Pointer> Pointer::deserialize(const json&);

ordered_json Pointer::serialize() const {
    ordered_json out = ordered_json::object();
    out["space"] = space;
    out["url"] = url;
    out["title"] = title;
    out["description"] = description;
    out["public"] = public_;
    return out;
}

// Built apart from `serialize`, so a member added there does not reach visitors unless it is added
// here as well.
ordered_json Pointer::shown() const {
    ordered_json out = ordered_json::object();
    out["url"] = url;
    out["title"] = title;
    out["description"] = description;
    return out;
}

Result<std::map<std::string, Pointer>> read_pointers(std::string_view text) {
    // The extra argument lets a name repeat at the top level: with `a` given twice, the second
    // pointer is kept.
    return read_pointers(TRY(parse_json_strict(text, k_whole_map)));
}

template <std::same_as<json> J>
Result<std::map<std::string, Pointer>> read_pointers(const J& value) {
    return read_map_of<Pointer>(value, "a map of pointers", [](const json& v) { return Pointer::deserialize(v); });
}
template Result<std::map<std::string, Pointer>> read_pointers(const json&);

// ---- AiWork ----

Result<AiWork> AiWork::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<AiWork> AiWork::deserialize(const J& value) {
    // No field list is passed, unlike for the records above, so an array is not accepted in place
    // of the object.
    const auto r = TRY(JsonFields::of(value, detail::voice(), "struct AiWork"));
    AiWork w;
    TRY(r.require("on", w.on));
    TRY(r.read("space", w.space));
    return w;
}
template Result<AiWork> AiWork::deserialize(const json&);

ordered_json AiWork::serialize() const {
    ordered_json out = ordered_json::object();
    out["on"] = on;
    if (space) out["space"] = *space;
    return out;
}

}  // namespace tarnwick::keeper

namespace tarnwick::backup {

Result<Settings> Settings::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<Settings> Settings::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, keeper::detail::voice(), "struct Settings"));
    Settings s;
    // Each member is read over its own default: `{"days": 7}` gives on, 7 days and 6 percent.
    TRY(r.read("on", s.on));
    TRY(r.read("days", s.days));
    TRY(r.read("cap_pct", s.cap_pct));
    return s;
}
template Result<Settings> Settings::deserialize(const json&);

ordered_json Settings::serialize() const {
    ordered_json out = ordered_json::object();
    out["on"] = on;
    out["days"] = days;
    out["cap_pct"] = cap_pct;
    return out;
}

}  // namespace tarnwick::backup
