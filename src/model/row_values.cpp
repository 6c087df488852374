#include "model/row_values.hpp"

#include <algorithm>

#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace tarnwick::space {
namespace {

// "session row: missing field `url`", in the words records others read use.
Voice row_voice(std::string_view row) {
    Voice v;
    v.prefix = std::string(row) + ": ";
    return v;
}

Result<bool> json_bool(const json& value) {
    if (!value.is_boolean()) return fail(ErrorKind::invalid, "invalid type: expected a boolean");
    return value.get<bool>();
}

// The keeper's uptime word: a string, or the same word as the only key of
// an object whose value is null (the other form that word's reader takes).
// The keeper's uptime word, as a string or as the only key of an object
// whose value is null: both forms the keeper's own reader takes.
Result<std::string> uptime_word(const json& value) {
    std::string text;
    if (value.is_string()) text = value.get<std::string>();
    else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) text = value.begin().key();
    if (std::ranges::find(k_uptimes, text) != std::end(k_uptimes)) return text;
    return fail(ErrorKind::invalid, "door row: uptime is always_on, around or intermittent");
}

void put_text(ordered_json& out, const char* key, const std::string& text) {
    if (!text.empty()) out[key] = text;
}
void put_optional(ordered_json& out, const char* key, const std::optional<std::string>& text) {
    if (text) out[key] = *text;
}

// The one map of these values, where a repeated key's later entry wins.
constexpr std::string_view k_cap_maps[] = {"keys"};

}  // namespace

ordered_json SessionRow::to_json() const {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["by"] = by;
    if (since != 0) out["since"] = since;
    put_text(out, "frame", frame);
    put_optional(out, "path", path);
    put_optional(out, "runtime", runtime);
    put_optional(out, "open", open);
    out["name"] = name;
    out["seat"] = seat;
    put_text(out, "icon", icon);
    put_text(out, "color", color);
    out["type"] = type;
    put_text(out, "description", description);
    put_text(out, "updated", updated);
    return out;
}

std::string SessionRow::to_text() const { return to_compact(to_json()); }

Result<SessionRow> SessionRow::parse(std::string_view text) {
    static const Voice voice = row_voice("session row");
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, voice, "struct SessionRow"));
    SessionRow out;
    TRY(r.read("id", out.id));
    TRY(r.read("by", out.by));
    TRY(r.read("since", out.since));
    TRY(r.read("frame", out.frame));
    TRY(r.read("path", out.path));
    TRY(r.read("runtime", out.runtime));
    TRY(r.read("open", out.open));
    TRY(r.read("name", out.name));
    TRY(r.read("seat", out.seat));
    TRY(r.read("icon", out.icon));
    TRY(r.read("color", out.color));
    TRY(r.read("type", out.type));
    TRY(r.read("description", out.description));
    TRY(r.read("updated", out.updated));
    return out;
}

std::string DoorRow::to_text() const {
    ordered_json out = ordered_json::object();
    out["url"] = url;
    if (executor) out["executor"] = executor->to_json();
    out["at"] = at;
    put_optional(out, "uptime", uptime);
    if (keeps) out["keeps"] = *keeps;
    return to_compact(out);
}

Result<DoorRow> DoorRow::parse(std::string_view text) {
    static const Voice voice = row_voice("door row");
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, voice, "struct DoorRow"));
    DoorRow out;
    TRY(r.require("url", out.url));
    TRY(r.read_with("executor", out.executor, hail::Executor::from_json));
    TRY(r.read("at", out.at));
    TRY(r.read_with("uptime", out.uptime, uptime_word));
    TRY(r.read_with("keeps", out.keeps, json_bool));
    return out;
}

std::string SeatRow::to_text() const {
    ordered_json out = ordered_json::object();
    out["address"] = address;
    out["by"] = by;
    if (multi) out["multi"] = true;
    return to_compact(out);
}

Result<SeatRow> SeatRow::parse(std::string_view text) {
    static const Voice voice = row_voice("seat row");
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, voice, "struct SeatRow"));
    SeatRow out;
    TRY(r.require("address", out.address));
    TRY(r.read("by", out.by));
    TRY(r.read("multi", out.multi));
    return out;
}

std::string CapRow::to_text() const {
    ordered_json out = ordered_json::object();
    out["n"] = n;
    ordered_json sealed = ordered_json::object();
    for (const auto& [did, key] : keys) sealed[did] = key;
    out["keys"] = std::move(sealed);
    return to_compact(out);
}

Result<CapRow> CapRow::parse(std::string_view text) {
    static const Voice voice = row_voice("capability row");
    const json value = TRY(parse_json_strict(text, k_cap_maps));
    const auto r = TRY(JsonFields::of(value, voice, "struct CapRow"));
    CapRow out;
    TRY(r.require("n", out.n));
    TRY(r.read_map("keys", out.keys, [&](const json& sealed) { return r.text(sealed, "a sealed key"); }));
    return out;
}

std::optional<hail::CapabilityKey> RecordKey::capability_key() const {
    auto read = hail::CapabilityKey::from_fragment(key);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::string RecordKey::to_text() const {
    ordered_json out = ordered_json::object();
    out["key"] = key;
    out["gen"] = gen;
    return to_compact(out);
}

Result<RecordKey> RecordKey::parse(std::string_view text) {
    static const Voice voice = row_voice("record key row");
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, voice, "struct RecordKey"));
    RecordKey out;
    TRY(r.require("key", out.key));
    TRY(r.read("gen", out.gen));
    return out;
}

Result<AllowRow> AllowRow::parse(std::string_view text) {
    static const Voice voice = row_voice("allow row");
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, voice, "struct AllowRow"));
    AllowRow out;
    TRY(r.read("remove", out.remove));
    return out;
}

std::string Preview::to_text() const {
    ordered_json out = ordered_json::object();
    out["frame"] = frame;
    out["fetched"] = fetched;
    out["since"] = since;
    out["minutes"] = minutes;
    put_text(out, "by", by);
    return to_compact(out);
}

Result<Preview> Preview::parse(std::string_view text) {
    static const Voice voice = row_voice("preview row");
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, voice, "struct Preview"));
    Preview out;
    TRY(r.read("frame", out.frame));
    TRY(r.read("fetched", out.fetched));
    TRY(r.read("since", out.since));
    TRY(r.read("minutes", out.minutes));
    TRY(r.read("by", out.by));
    return out;
}

std::string Link::to_text() const {
    ordered_json out = ordered_json::object();
    out["dir"] = dir;
    out["bytes"] = bytes;
    return to_compact(out);
}

Result<Link> Link::parse(std::string_view text) {
    static const Voice voice = row_voice("link row");
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, voice, "struct Link"));
    Link out;
    TRY(r.read("dir", out.dir));
    TRY(r.read("bytes", out.bytes));
    return out;
}

}  // namespace tarnwick::space
