/*
 * Turns named keys and their uses into JSON and back, merges two copies of a key, and looks up
 * what a frame may read. Reading goes from the strict parser to the map, then to each `KeyRow` and
 * each `Use` in it, and the first bad part refuses the whole text. Writing mirrors this through
 * the `serialize` methods. The lookups take a map already read and tell a missing use, an
 * undecided one, a refusal and an unfilled key apart only as far as their callers need.
 */
#include "model/named_keys.hpp"

#include <array>
#include <cstdio>

#include "util/json_fields.hpp"

namespace tarnwick::keys {
namespace {

constexpr std::string_view k_name_rule = "a key name is 1–32 of a-z, 0-9 and _";

// The key map and the uses inside each key are maps: a later entry wins.
constexpr std::array<std::string_view, 2> k_map_fields = {"", "*.uses"};
constexpr std::array<std::string_view, 1> k_row_map_fields = {"uses"};
// Here the key sits one level down, under `row`, so the path to its uses is longer. The lists
// differ because each is matched from the root of its own text.
constexpr std::array<std::string_view, 1> k_me_row_map_fields = {"row.uses"};

// Shared by the field readers and the hand-written refusals below, which take their error kind
// from it so that both kinds of refusal agree.
const Voice& voice() {
    static const Voice v{};
    return v;
}

// One use that does not read refuses the whole set, and with it the key that holds it.
Result<std::map<std::string, Use>> read_uses(const json& value) {
    if (!value.is_object()) return fail(voice().kind, "invalid type for field `uses`: expected an object");
    std::map<std::string, Use> out;
    for (const auto& [id, item] : value.items()) {
        Use use = TRY(Use::deserialize(item));
        out.insert_or_assign(id, std::move(use));
    }
    return out;
}

// Returns a `Result` of text, though it is always a failure, so that `granted_value` can return it
// directly.
Result<std::string> key_sentence(std::string_view name, std::string_view rest) {
    return fail(ErrorKind::forbidden, "key " + quoted(name) + ": " + std::string(rest));
}

}  // namespace

// ---- Use ----

Result<Use> Use::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<Use> Use::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, voice(), "struct Use"));
    Use use;
    TRY(r.require("reason", use.reason));
    TRY(r.require("since", use.since));
    // A missing `granted` and an explicit null both leave the use undecided; only a real boolean
    // decides it, so a text such as "true" is refused.
    if (const json* g = r.find("granted"); g && !g->is_null()) {
        if (!g->is_boolean()) return fail(voice().kind, "invalid type for field `granted`: expected a boolean");
        use.granted = g->get<bool>();
    }
    return use;
}

ordered_json Use::serialize() const {
    ordered_json out = ordered_json::object();
    out["reason"] = reason;
    out["since"] = since;
    // Undecided is written as null rather than left out, and `deserialize` reads that null back as
    // undecided.
    out["granted"] = granted ? ordered_json(*granted) : ordered_json(nullptr);
    return out;
}

// The template's body is in this source file, so this instantiation gives other sources a
// definition to link to.
template Result<Use> Use::deserialize(const json&);

// ---- KeyRow ----

Result<KeyRow> KeyRow::deserialize(std::string_view text) {
    return deserialize(TRY(parse_json_strict(text, k_row_map_fields)));
}

template <std::same_as<json> J>
Result<KeyRow> KeyRow::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, voice(), "struct KeyRow"));
    KeyRow row;
    TRY(r.require("description", row.description));
    TRY(r.read("value", row.value));
    TRY(r.require("created", row.created));
    TRY(r.require("updated", row.updated));
    // `uses` goes through `read_uses`, since each member has to be read as a `Use` of its own.
    TRY(r.read_with("uses", row.uses, read_uses));
    return row;
}
template Result<KeyRow> KeyRow::deserialize(const json&);

ordered_json KeyRow::serialize() const {
    ordered_json out = ordered_json::object();
    out["description"] = description;
    // Unlike `granted`, an unfilled value has no member at all, so a row without a secret carries
    // no `value`.
    if (value) out["value"] = *value;
    out["created"] = created;
    out["updated"] = updated;
    ordered_json list = ordered_json::object();
    for (const auto& [id, use] : uses) list[id] = use.serialize();
    out["uses"] = std::move(list);
    return out;
}

// ---- the map ----

Result<void> check_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return fail(ErrorKind::invalid, std::string(k_name_rule));
    for (const char c : name) {
        // Plain byte comparisons keep the rule independent of the locale and refuse capitals and
        // each byte of a non-ASCII letter. "mail_2" passes; "Mail" and "mail-2" do not.
        const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return fail(ErrorKind::invalid, std::string(k_name_rule));
    }
    return {};
}

Result<KeyMap> read_map(std::string_view text) {
    const json value = TRY(parse_json_strict(text, k_map_fields));
    if (!value.is_object()) return fail(voice().kind, "invalid type: expected a map of keys");
    KeyMap out;
    for (const auto& [name, item] : value.items()) {
        KeyRow row = TRY(KeyRow::deserialize(item));
        out.insert_or_assign(name, std::move(row));
    }
    return out;
}

std::string write_map(const KeyMap& map) {
    ordered_json out = ordered_json::object();
    for (const auto& [name, row] : map) out[name] = row.serialize();
    return to_compact(out);
}

// A key counts as filled once it has a value, whether or not a frame may use it.
std::set<std::string> filled_names(const KeyMap& map) {
    std::set<std::string> out;
    for (const auto& [name, row] : map)
        if (row.value) out.insert(name);
    return out;
}

void take(KeyMap& map, const std::string& name, KeyRow arriving) {
    const auto found = map.find(name);
    if (found == map.end()) {
        map.emplace(name, std::move(arriving));
        return;
    }
    KeyRow& local = found->second;
    // Only a strictly later local time keeps the local row. With local 7 and arriving 5 the local
    // row stays; with 5 and 7, or 7 and 7, the arrival replaces it.
    if (local.updated > arriving.updated) {
        // `insert` keeps the local copy of a use id both sides hold.
        local.uses.insert(arriving.uses.begin(), arriving.uses.end());
        return;
    }
    // The local uses must be added before the local row is overwritten on the next line, or those
    // the arrival lacks would be lost. For a use id on both sides `insert` leaves the arrival's
    // copy, so its decision stands.
    arriving.uses.insert(local.uses.begin(), local.uses.end());
    local = std::move(arriving);
}

Result<std::pair<std::string, KeyRow>> read_me_row(std::string_view text) {
    const json value = TRY(parse_json_strict(text, k_me_row_map_fields));
    const auto r = TRY(JsonFields::of(value, voice(), "a key row"));
    std::string name;
    TRY(r.require("name", name));
    // This has to come before the row is read, because the pointer that `find` gives is
    // dereferenced there without a test.
    TRY(r.need("row"));
    KeyRow row = TRY(KeyRow::deserialize(*r.find("row")));
    return std::pair{std::move(name), std::move(row)};
}

ordered_json write_me_row(const std::string& name, const KeyRow& row) {
    ordered_json out = ordered_json::object();
    out["name"] = name;
    out["row"] = row.serialize();
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Compared as unsigned, bytes from 0x80 up are not taken for control characters where
        // `char` is signed, so UTF-8 text passes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char code[12];
            std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(byte));
            out += code;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The order of the tests picks the sentence: the use is judged before the value, so a frame
// without permission is not told whether the key is filled in. An unknown key and an unknown use
// give the same sentence as an undecided use.
Result<std::string> granted_value(const KeyMap& map, std::string_view use_id, std::string_view name) {
    const auto key = map.find(std::string(name));
    const Use* use = nullptr;
    if (key != map.end()) {
        const auto found = key->second.uses.find(std::string(use_id));
        if (found != key->second.uses.end()) use = &found->second;
    }
    if (!use || !use->granted) return key_sentence(name, "not granted yet — the owner allows it under Keys");
    if (!*use->granted) return key_sentence(name, "not allowed for this frame");
    // `key` can be dereferenced here, since `use` is set only when the key was found.
    if (!key->second.value) return key_sentence(name, "not set yet — the owner fills it in under Keys");
    return *key->second.value;
}

bool is_granted(const KeyMap& map, std::string_view use_id, std::string_view name) {
    const auto key = map.find(std::string(name));
    if (key == map.end()) return false;
    const auto use = key->second.uses.find(std::string(use_id));
    // Comparing the optional with true rejects both an undecided and a refused use. The value is
    // not looked at, so this can hold for a key that `granted_value` still reports as not set yet.
    return use != key->second.uses.end() && use->second.granted == true;
}

}  // namespace tarnwick::keys
