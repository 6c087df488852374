/*
 * Converts the JSON values of a space's rows to records and back. Writers fill an ordered object,
 * so members keep a fixed order; readers go through read_row, which parses strictly and hands the
 * fields to a lambda for each record. Session and seat rows first try Compact, one pass over the
 * form their writers produce, and fall back to read_row when the text does not match to its end.
 * Door rows can also be matched around their `at` number without a JSON tree, which ties
 * text_around_at to the member order of DoorRow::to_text.
 */
#include "model/row_values.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace tarnwick::space {
namespace {

// Reads one row value: a JSON object whose fields `fill` takes into the
// record. Refusals read "<row>: missing field `url`", in the words of the
// records others read.
template <class Record, class Fill>
Result<Record> read_row(std::string_view text, std::string_view row, std::string_view shape, Fill&& fill,
                        std::span<const std::string_view> map_fields = {}) {
    const json value = TRY(parse_json_strict(text, map_fields));
    Voice voice;
    voice.prefix = std::string(row) + ": ";
    const auto fields = TRY(JsonFields::of(value, std::move(voice), shape));
    Record out;
    // A refusal from `fill` returns here, so a partly filled record never leaves this function.
    TRY(fill(fields, out));
    return out;
}

Result<bool> json_bool(const json& value) {
    if (!value.is_boolean()) return fail(ErrorKind::invalid, "invalid type: expected a boolean");
    return value.get<bool>();
}

// The keeper's uptime word, as a string or as the only key of an object
// whose value is null: both forms the keeper's own reader takes.
Result<std::string> uptime_word(const json& value) {
    // Stays empty for a value of any other shape, so the one lookup below settles both a wrong
    // type and an unknown word.
    std::string text;
    // {"around":null} reads as "around". The size test comes before begin(), because an empty
    // object has no first member to look at.
    if (value.is_string()) text = value.get<std::string>();
    else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) text = value.begin().key();
    if (std::ranges::find(k_uptimes, text) != std::end(k_uptimes)) return text;
    return fail(ErrorKind::invalid, "door row: uptime is always_on, around or intermittent");
}

// Leaves out empty text, so a row does not tell an empty text from a missing one.
void put_text(ordered_json& out, const char* key, const std::string& text) {
    if (!text.empty()) out[key] = text;
}
// Unlike put_text, this writes a text that is present but empty, which keeps it apart from an
// absent one.
void put_optional(ordered_json& out, const char* key, const std::optional<std::string>& text) {
    if (text) out[key] = *text;
}

// The compact form the busiest rows are written in (`to_text`), read
// without building a JSON tree: members in the writer's order, texts of
// printable ASCII with nothing escaped, whole numbers with no sign or
// leading zero, `true` and `false`, no spaces. Such a text is valid JSON
// and means what the strict reader makes of it; any other text, valid or
// not, is left to that reader (`whole` says false), so both give the same
// record or the same refusal.
class Compact {
public:
    // Without an opening brace `ok_` is false from the start, and no later call indexes the text.
    // Reading begins at offset 1, just behind the brace.
    explicit Compact(std::string_view text) : text_(text), ok_(text.starts_with('{')) {}

    // The next member's value, when the next member is named `key`; false
    // and nothing read when it is not.
    bool field(std::string_view key, std::string& out) {
        const auto at = value_at(key);
        // An absent member leaves the position and `ok_` alone, so the caller can ask for the next
        // name at the same place. A member that is there but not in compact form ends in stop()
        // instead.
        if (!at) return false;
        std::size_t end = *at + 1;
        if (text_[*at] != '"') return stop();
        while (end < text_.size() && text_[end] != '"') {
            const auto byte = static_cast<unsigned char>(text_[end]);
            if (byte < 0x20 || byte > 0x7e || byte == '\\') return stop();
            ++end;
        }
        if (end == text_.size()) return stop();
        // The value lies between the quotes: `*at` is the opening one and `end` the closing one,
        // which took() then steps over.
        out.assign(text_.substr(*at + 1, end - *at - 1));
        return took(end + 1);
    }
    bool field(std::string_view key, std::optional<std::string>& out) {
        // Read into a local first, so that `out` is left as it was when the member is absent or
        // stops the reading.
        std::string text;
        if (!field(key, text)) return false;
        out = std::move(text);
        return true;
    }
    bool field(std::string_view key, std::uint64_t& out) {
        const auto at = value_at(key);
        if (!at) return false;
        std::size_t end = *at;
        std::uint64_t n = 0;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text_[end] - '0');
            // Tested before multiplying, since n * 10 + digit fits exactly when n is at most
            // (UINT64_MAX - digit) / 10. With n at 1844674407370955161 a next digit of 5 still
            // fits and 6 stops.
            if (n > (UINT64_MAX - digit) / 10) return stop();
            n = n * 10 + digit;
            ++end;
        }
        // Refuses a value without digits, such as -1, and one like 007, while a lone 0 passes. For
        // 1.5 the reading ends at the dot, which neither the next member nor whole() accepts.
        if (end == *at || (text_[*at] == '0' && end - *at > 1)) return stop();
        out = n;
        return took(end);
    }
    bool field(std::string_view key, bool& out) {
        const auto at = value_at(key);
        if (!at) return false;
        const std::string_view rest = text_.substr(*at);
        if (rest.starts_with("true")) out = true;
        else if (rest.starts_with("false")) out = false;
        else return stop();
        // `out` now holds the word just read and so tells its length, 4 for true and 5 for false.
        // Letters stuck to the word, as in truex, make the next member or whole() fail.
        return took(*at + (out ? 4 : 5));
    }

    // Whether every member was read and the object ends the text.
    bool whole() const { return ok_ && at_ + 1 == text_.size() && text_[at_] == '}'; }

private:
    std::optional<std::size_t> value_at(std::string_view key) const {
        if (!ok_) return std::nullopt;
        std::size_t at = at_;
        // Every member but the first needs a comma in front, and a comma before the first one
        // matches no key.
        if (!first_) {
            if (at >= text_.size() || text_[at] != ',') return std::nullopt;
            ++at;
        }
        // `at` is at most the text's length here, so substr cannot throw. The least length asked
        // for below is the key, two quotes, the colon and one character of value, which lets the
        // field readers look at the value's first character unchecked.
        const std::string_view rest = text_.substr(at);
        // A value must follow the colon.
        if (rest.size() < key.size() + 4 || rest[0] != '"' || rest.substr(1, key.size()) != key ||
            rest[key.size() + 1] != '"' || rest[key.size() + 2] != ':')
            return std::nullopt;
        // For `id` in {"id":"x"} the key's quote is at 1, so the value starts at 1 + 2 + 3 = 6.
        return at + key.size() + 3;
    }
    bool stop() {
        // This lasts: value_at refuses every later key and whole() stays false, so a text given up
        // halfway cannot pass as read.
        ok_ = false;
        return false;
    }
    bool took(std::size_t end) {
        at_ = end;
        first_ = false;
        return true;
    }

    std::string_view text_;
    bool ok_;
    std::size_t at_ = 1;
    bool first_ = true;
};

// The calls must keep the order in which SessionRow::to_json writes. Their results are ignored
// because a member may be absent: in {"id":"a","name":"n"} the calls from `by` to `open` read
// nothing and `name` matches. A member that is unknown, repeated or out of order stays unread, so
// whole() fails and the strict reader decides.
std::optional<SessionRow> compact_session(std::string_view text) {
    Compact in(text);
    SessionRow out;
    in.field("id", out.id);
    in.field("by", out.by);
    in.field("since", out.since);
    in.field("frame", out.frame);
    in.field("path", out.path);
    in.field("runtime", out.runtime);
    in.field("open", out.open);
    in.field("name", out.name);
    in.field("seat", out.seat);
    in.field("icon", out.icon);
    in.field("color", out.color);
    in.field("type", out.type);
    in.field("description", out.description);
    in.field("updated", out.updated);
    if (!in.whole()) return std::nullopt;
    return out;
}

std::optional<SeatRow> compact_seat(std::string_view text) {
    Compact in(text);
    SeatRow out;
    // The address is required here as in SeatRow::parse; without it the strict reader gets the
    // text and words the refusal.
    if (!in.field("address", out.address)) return std::nullopt;
    in.field("by", out.by);
    in.field("multi", out.multi);
    if (!in.whole()) return std::nullopt;
    return out;
}

// The one map of these values, where a repeated key's later entry wins.
constexpr std::string_view k_cap_maps[] = {"keys"};

}  // namespace

// `id`, `by`, `name`, `seat` and `type` are written even when empty; the rest are left out when
// zero, empty or absent. A member added or moved here needs the same change in compact_session, or
// rows lose the quick reading.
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
    // A space's sessions are read again whenever its rows change.
    if (auto quick = compact_session(text)) return std::move(*quick);
    // Reached by any text outside the compact form, such as one with spaces, escapes or another
    // member order, and by every faulty one.
    return read_row<SessionRow>(
        text, "session row", "struct SessionRow",
        [](const JsonFields& r, SessionRow& out) -> Result<void> {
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
            return r.read("updated", out.updated);
        });
}

// The order url, executor, at, uptime, keeps is repeated by hand in text_around_at; if the two
// differ, at_within no longer recognises rows written here.
std::string DoorRow::to_text() const {
    ordered_json out = ordered_json::object();
    out["url"] = url;
    if (executor) out["executor"] = executor->to_json();
    out["at"] = at;
    put_optional(out, "uptime", uptime);
    // Three states are kept apart: an absent `keeps` is left out, while false is written as false.
    if (keeps) out["keeps"] = *keeps;
    return to_compact(out);
}

namespace {

// A text as compact JSON: as it is in quotes when nothing in it needs an
// escape, else as the JSON writer escapes it.
std::string json_string(const std::string& text) {
    const bool plain = std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
    });
    // Bytes outside printable ASCII go to the same writer that DoorRow::to_text ends in, so both
    // give the same text for them.
    if (!plain) return to_compact(ordered_json(text));
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

}  // namespace

// Gives the row's text on both sides of the `at` number, so head, number and tail joined equal
// to_text. With url u and uptime around, the head is {"url":"u","at": and the tail is
// ,"uptime":"around"}. The record's own `at` is not looked at.
DoorRow::Around DoorRow::text_around_at(std::optional<std::string_view> executor_text) const {
    Around around;
    // The fixed parts with the url's quotes come to at most 27 characters, so 32 covers them. An
    // escaped url or an executor written below may still make the string grow.
    around.head.reserve(url.size() + (executor_text ? executor_text->size() : 0) + 32);
    around.head += "{\"url\":";
    around.head += json_string(url);
    if (executor) {
        around.head += ",\"executor\":";
        // Inserted as it stands, so it must be exactly what to_compact gives for this executor, or
        // the head matches no stored row. It is ignored when the record has no executor.
        if (executor_text) around.head += *executor_text;
        else around.head += to_compact(executor->to_json());
    }
    around.head += ",\"at\":";
    if (uptime) around.tail += ",\"uptime\":" + json_string(*uptime);
    if (keeps) around.tail += *keeps ? ",\"keeps\":true" : ",\"keeps\":false";
    around.tail += '}';
    return around;
}

// Reads the time out of a stored row that otherwise equals the record `around` was made from. None
// means that something besides `at` differs or that the text is not in the writer's form.
std::optional<std::uint64_t> DoorRow::at_within(std::string_view stored, const Around& around) {
    // Asking for more than both lengths together leaves at least one character for the number. It
    // also keeps head and tail from overlapping in a short text and the subtraction below from
    // wrapping.
    if (stored.size() <= around.head.size() + around.tail.size() || !stored.starts_with(around.head) ||
        !stored.ends_with(around.tail))
        return std::nullopt;
    const std::string_view digits =
        stored.substr(around.head.size(), stored.size() - around.head.size() - around.tail.size());
    // UINT64_MAX has 20 digits, so a longer run cannot fit. A leading zero is refused because the
    // writer puts none, though a lone 0 passes.
    if (digits.size() > 20 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::uint64_t at = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (at > (UINT64_MAX - digit) / 10) return std::nullopt;
        at = at * 10 + digit;
    }
    return at;
}

Result<DoorRow> DoorRow::parse(std::string_view text) {
    return read_row<DoorRow>(
        text, "door row", "struct DoorRow",
        [](const JsonFields& r, DoorRow& out) -> Result<void> {
            // The url is the one member a door row must have; the others are fetched with read or
            // read_with.
            TRY(r.require("url", out.url));
            TRY(r.read_with("executor", out.executor, hail::Executor::from_json));
            TRY(r.read("at", out.at));
            TRY(r.read_with("uptime", out.uptime, uptime_word));
            return r.read_with("keeps", out.keeps, json_bool);
        });
}

std::string SeatRow::to_text() const {
    ordered_json out = ordered_json::object();
    out["address"] = address;
    out["by"] = by;
    // Written only when true, and last, which is where compact_seat looks for it.
    if (multi) out["multi"] = true;
    return to_compact(out);
}

Result<SeatRow> SeatRow::parse(std::string_view text) {
    if (auto quick = compact_seat(text)) return std::move(*quick);
    return read_row<SeatRow>(
        text, "seat row", "struct SeatRow",
        [](const JsonFields& r, SeatRow& out) -> Result<void> {
            TRY(r.require("address", out.address));
            TRY(r.read("by", out.by));
            return r.read("multi", out.multi);
        });
}

std::string CapRow::to_text() const {
    ordered_json out = ordered_json::object();
    out["n"] = n;
    ordered_json sealed = ordered_json::object();
    // With no keys the row still carries "keys" as an empty object.
    for (const auto& [did, key] : keys) sealed[did] = key;
    out["keys"] = std::move(sealed);
    return to_compact(out);
}

Result<CapRow> CapRow::parse(std::string_view text) {
    return read_row<CapRow>(
        text, "capability row", "struct CapRow",
        [](const JsonFields& r, CapRow& out) -> Result<void> {
            TRY(r.require("n", out.n));
            // The inner lambda runs on each entry's value and borrows `r`, so a bad one is refused
            // through the same fields object, named as a sealed key.
            return r.read_map("keys", out.keys, [&](const json& sealed) { return r.text(sealed, "a sealed key"); });
        }, k_cap_maps);
}

std::optional<hail::CapabilityKey> RecordKey::capability_key() const {
    // A key text that cannot be read gives none and its error is dropped. RecordKey::parse takes
    // the key as plain text, so a row may parse and still have no capability key.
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
    return read_row<RecordKey>(
        text, "record key row", "struct RecordKey",
        [](const JsonFields& r, RecordKey& out) -> Result<void> {
            TRY(r.require("key", out.key));
            return r.read("gen", out.gen);
        });
}

Result<AllowRow> AllowRow::parse(std::string_view text) {
    return read_row<AllowRow>(
        text, "allow row", "struct AllowRow",
        [](const JsonFields& r, AllowRow& out) -> Result<void> {

            return r.read("remove", out.remove);
        });
}

// Only an empty `by` is left out; the other four members are written even at zero or empty.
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
    return read_row<Preview>(
        text, "preview row", "struct Preview",
        [](const JsonFields& r, Preview& out) -> Result<void> {
            TRY(r.read("frame", out.frame));
            TRY(r.read("fetched", out.fetched));
            TRY(r.read("since", out.since));
            TRY(r.read("minutes", out.minutes));
            return r.read("by", out.by);
        });
}

std::string Link::to_text() const {
    ordered_json out = ordered_json::object();
    out["dir"] = dir;
    out["bytes"] = bytes;
    return to_compact(out);
}

Result<Link> Link::parse(std::string_view text) {
    return read_row<Link>(
        text, "link row", "struct Link",
        [](const JsonFields& r, Link& out) -> Result<void> {
            // Neither member is fetched with require, so an empty object is not refused for a
            // missing field.
            TRY(r.read("dir", out.dir));
            return r.read("bytes", out.bytes);
        });
}

}  // namespace tarnwick::space
